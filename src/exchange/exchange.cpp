#include "exchange/exchange.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "link/peer_gone.h"
#include "link/send_room.h"
#include "link/trace.h"
#include "loop/wait.h"

namespace {

// While a reply is awaited and the firmware watched: how often the service
// thread's word on its endpoint is looked at, unless its news wakes the
// wait (see exchange_watch_service). A wait with a time limit costs the
// kernel a timer on every reply.
constexpr int LOSS_LOOK_MS = 200;

bool on_service_news(int fd, short /*revents*/) {
    eventfd_t told = 0;
    eventfd_read(fd, &told);
    return true;  // the waits' callers look at what changed
}

// A send or receive that failed because the firmware went away. A peer
// that hung up is told as such, as the wait would have seen it: the look
// costs a system call only on this way out.
void gone_by_error(const Exchange& x, FirmwareLoss* loss, int err) {
    *loss = FirmwareLoss{PD_REMOTE_EPT, ept_fd_hung_up(pd_channel_fd(x.channel)) ? 0 : err};
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Two clock readings an exchange, and only with hooks: the hooks' times
// (the round trip, the time of the reply) all come from them.
void show_hooks(const Exchange& x, int64_t sent_ns) {
    const int64_t received_ns = monotonic_ns();
    const ExchangeSnapshot snapshot{x.count, received_ns, received_ns - sent_ns, &x.request,
                                    &x.reply};
    for (size_t i = 0; i < x.hook_count; ++i)
        x.hooks[i].hook(x.hooks[i].context, snapshot);
}

// Waits for `events` on the channel through the front end's wait:
// REPLY_ARRIVED when ready, REPLY_HUNG_UP when the poll saw a hang-up or an
// error, EXCHANGE_LEFT, or EXCHANGE_GONE (only when watched).
int wait_for(Exchange* exchange, ReplyWait wait, short events, FirmwareLoss* loss) {
    const Exchange& x = *exchange;
    const int fd = pd_channel_fd(x.channel);
    if (fd < 0)
        return REPLY_ARRIVED;  // the send or receive reports the closed channel
    for (;;) {
        int look_ms = loss != nullptr && !x.service_news_watched ? LOSS_LOOK_MS : -1;
        int event = wait(exchange, fd, events, look_ms);
        if (event == REPLY_ARRIVED || event == REPLY_HUNG_UP)
            return event;
        if (event == EXCHANGE_LEFT)
            return EXCHANGE_LEFT;
        // Only when watched: the time is up, or the service has news. A
        // firmware that closed the service endpoint will not answer here
        // either.
        if (loss != nullptr && exchange_service_lost(x, loss))
            return EXCHANGE_GONE;
    }
}

// Sends the request; one that finds no room (EAGAIN) waits SEND_RETRY_MS
// through the front end's wait, which its input and the stop end, and is
// tried again. pd_request_send's result, EXCHANGE_LEFT, or EXCHANGE_GONE
// (only when watched: the channel hung up or the service lost its
// endpoint meanwhile).
int send_request(Exchange* x, ReplyWait wait, FirmwareLoss* loss) {
    for (;;) {
        int result = pd_request_send(&x->channel, &x->request);
        if (result >= 0 || errno != EAGAIN)
            return result;
        const int fd = pd_channel_fd(x->channel);
        int event = wait(x, fd, 0, SEND_RETRY_MS);
        if (event == EXCHANGE_LEFT)
            return EXCHANGE_LEFT;
        if (loss != nullptr && event == REPLY_HUNG_UP && ept_fd_hung_up(fd)) {
            trace_hung_up(fd);
            *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
            return EXCHANGE_GONE;
        }
        if (loss != nullptr && exchange_service_lost(*x, loss))
            return EXCHANGE_GONE;
    }
}

}  // namespace

bool exchange_hook_add(Exchange* exchange, ExchangeHook hook, void* context) {
    if (hook == nullptr || exchange->hook_count == exchange->hooks.size())
        return false;
    exchange->hooks[exchange->hook_count++] = ExchangeHookEntry{hook, context};
    return true;
}

void exchange_hook_remove(Exchange* exchange, ExchangeHook hook, void* context) {
    for (size_t i = 0; i < exchange->hook_count; ++i) {
        if (exchange->hooks[i].hook != hook || exchange->hooks[i].context != context)
            continue;
        // The hooks keep their order: each sees the exchange in turn.
        for (size_t j = i + 1; j < exchange->hook_count; ++j)
            exchange->hooks[j - 1] = exchange->hooks[j];
        --exchange->hook_count;
        return;
    }
}

bool exchange_service_lost(const Exchange& exchange, FirmwareLoss* loss) {
    if (exchange.service == nullptr)
        return false;
    int service_loss = exchange.service->loss.load();
    if (service_loss == SERVICE_NOT_LOST)
        return false;
    *loss = FirmwareLoss{SERVICE_REMOTE_EPT, service_loss};
    return true;
}

void exchange_watch_service(Exchange* exchange, bool watch) {
    ServiceView* view = exchange->service;
    if (watch && !exchange->service_news_watched && view != nullptr)
        exchange->service_news_watched =
            service_news_open(view) && wait_watch_add(view->news_fd, POLLIN, on_service_news);
    if (!watch && exchange->service_news_watched) {
        wait_watch_remove(view->news_fd);
        exchange->service_news_watched = false;
    }
}

namespace {

int exchange_attempt(Exchange* x, ReplyWait wait, FirmwareLoss* loss) {
    // The service's endpoint is the service thread's to watch; a hang-up of
    // this one shows in the send that follows, or in the wait's own poll.
    if (loss != nullptr && exchange_service_lost(*x, loss))
        return EXCHANGE_GONE;
    const int64_t sent_ns = x->hook_count != 0 ? monotonic_ns() : 0;
    // The send waits for room where the front end can end the wait: a
    // firmware that stops reading must not block the program in its write.
    // A socket tells of its room, and only the program writes to it, so
    // room seen stays: one look vouches for several requests (see
    // ept_sends_per_look). A device may never tell of room (the kernel's
    // endpoint devices report no POLLOUT): it is written at once, without
    // blocking, and a write that finds no room is tried again shortly.
    if (pd_channel_fd(x->channel) != x->room_fd) {
        x->room_fd = pd_channel_fd(x->channel);
        x->requests_vouched = 0;
        x->sends_per_look = x->room_fd < 0 ? 0 : ept_sends_per_look(x->room_fd);
        if (x->room_fd >= 0)
            ept_set_nonblocking(x->room_fd);
    }
    if (x->requests_vouched > 0) {
        --x->requests_vouched;
    } else if (x->sends_per_look > 0) {
        int room = wait_for(x, wait, POLLOUT, loss);
        if (room < 0)
            return room;
        x->requests_vouched = x->sends_per_look - 1;
    }
    int result = send_request(x, wait, loss);
    if (result == EXCHANGE_LEFT || result == EXCHANGE_GONE)
        return result;
    if (result != 0) {
        if (loss != nullptr && result < 0 && ept_error_is_gone(errno)) {
            gone_by_error(*x, loss, errno);
            return EXCHANGE_GONE;
        }
        return result;
    }
    PdResponse reply{};
    result = x->takes_early_replies ? pd_reply_take(&x->channel, &reply) : PD_NO_REPLY_YET;
    if (result == PD_NO_REPLY_YET) {
        int arrived = wait_for(x, wait, POLLIN, loss);
        if (arrived < 0)
            return arrived;
        // A hang-up is looked into before the read, so that it is not taken
        // for an empty reply; a reply that came before it is still read.
        const int fd = pd_channel_fd(x->channel);
        if (loss != nullptr && arrived == REPLY_HUNG_UP && ept_fd_hung_up(fd)) {
            trace_hung_up(fd);
            *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
            return EXCHANGE_GONE;
        }
        result = pd_reply_receive(&x->channel, &reply);
    }
    if (loss != nullptr && result < 0 && ept_error_is_gone(errno)) {
        gone_by_error(*x, loss, errno);
        return EXCHANGE_GONE;
    }
    if (result != 0)
        return result;
    x->reply = reply;
    ++x->count;
    if (x->hook_count != 0)
        show_hooks(*x, sent_ns);
    return 0;
}

}  // namespace

int exchange_once(Exchange* exchange, ReplyWait wait, FirmwareLoss* loss) {
    int result = exchange_attempt(exchange, wait, loss);
    if (result != 0 && result != EXCHANGE_LEFT)
        ++exchange->failures;
    return result;
}
