#include "loop/exchange.h"

#include <poll.h>

#include <cerrno>

#include "dashboard/pd_exchange.h"
#include "link/peer_gone.h"
#include "link/send_room.h"
#include "link/trace.h"
#include "loop/wait.h"
#include "service/service.h"

PdRequest g_pd_request{};
PdResponse g_pd_reply{};
uint64_t g_exchange_failures = 0;
int g_period_ms = PACE_MS;
ExchangeHook g_exchange_hook = nullptr;
bool g_exchange_takes_early_replies = false;

namespace {

// While a reply is awaited and the firmware watched: how often the service
// thread's word on its endpoint is looked at, unless its news wakes the
// wait (see exchange_watch_service). A wait with a time limit costs the
// kernel a timer on every reply.
constexpr int LOSS_LOOK_MS = 200;
bool g_service_news_watched = false;

bool on_service_news(int /*fd*/, short /*revents*/) {
    service_news_drain();
    return true;  // the waits' callers look at what changed
}

uint64_t g_exchange_count = 0;

// The channel whose room was last looked at, and how many requests that
// look still vouches for. A channel opened again (even on the same
// descriptor number) starts empty, with more room than any look saw.
int g_room_fd = -1;
int g_requests_vouched = 0;

// A send or receive that failed because the firmware went away. A peer
// that hung up is told as such, as the wait would have seen it: the look
// costs a system call only on this way out.
void gone_by_error(FirmwareLoss* loss, int err) {
    *loss = FirmwareLoss{PD_REMOTE_EPT, ept_fd_hung_up(pd_channel_fd()) ? 0 : err};
}

int64_t ns_between(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

void show_hook(const timespec& sent, const timespec& sent_mono) {
    timespec received{};
    clock_gettime(CLOCK_MONOTONIC, &received);
    g_exchange_hook(ExchangeSnapshot{g_exchange_count, sent, ns_between(sent_mono, received),
                                     &g_pd_request, &g_pd_reply});
}

// Waits for `events` on the channel through the front end's wait:
// REPLY_ARRIVED when ready, REPLY_HUNG_UP when the poll saw a hang-up or an
// error, EXCHANGE_LEFT, or EXCHANGE_GONE (only when watched).
int wait_for(ReplyWait wait, short events, FirmwareLoss* loss) {
    if (pd_channel_fd() < 0)
        return REPLY_ARRIVED;  // the send or receive reports the closed channel
    for (;;) {
        int look_ms = loss != nullptr && !g_service_news_watched ? LOSS_LOOK_MS : -1;
        int event = wait(pd_channel_fd(), events, look_ms);
        if (event == REPLY_ARRIVED || event == REPLY_HUNG_UP)
            return event;
        if (event == EXCHANGE_LEFT)
            return EXCHANGE_LEFT;
        // Only when watched: the time is up, or the service has news. A
        // firmware that closed the service endpoint will not answer here
        // either.
        if (loss != nullptr && exchange_service_lost(loss))
            return EXCHANGE_GONE;
    }
}

}  // namespace

uint64_t exchange_count() { return g_exchange_count; }

bool exchange_service_lost(FirmwareLoss* loss) {
    int service_loss = g_service_loss.load();
    if (service_loss == SERVICE_NOT_LOST)
        return false;
    *loss = FirmwareLoss{SERVICE_REMOTE_EPT, service_loss};
    return true;
}

void exchange_watch_service(bool watch) {
    if (watch && !g_service_news_watched)
        g_service_news_watched =
            service_news_open() && wait_watch_add(g_service_news_fd, POLLIN, on_service_news);
    if (!watch && g_service_news_watched) {
        wait_watch_remove(g_service_news_fd);
        g_service_news_watched = false;
    }
}

namespace {

int exchange_attempt(ReplyWait wait, FirmwareLoss* loss) {
    // The service's endpoint is the service thread's to watch; a hang-up of
    // this one shows in the send that follows, or in the wait's own poll.
    if (loss != nullptr && exchange_service_lost(loss))
        return EXCHANGE_GONE;
    timespec sent{};
    timespec sent_mono{};
    if (g_exchange_hook != nullptr) {
        clock_gettime(CLOCK_REALTIME, &sent);
        clock_gettime(CLOCK_MONOTONIC, &sent_mono);
    }
    // The send waits for room where the front end can end the wait: a
    // firmware that stops reading must not block the program in its write.
    // Only the program writes here, so room seen stays: one look vouches
    // for several requests (see ept_sends_per_look).
    if (pd_channel_fd() != g_room_fd) {
        g_room_fd = pd_channel_fd();
        g_requests_vouched = 0;
    }
    if (g_requests_vouched > 0) {
        --g_requests_vouched;
    } else {
        int room = wait_for(wait, POLLOUT, loss);
        if (room < 0)
            return room;
        g_requests_vouched = ept_sends_per_look(g_room_fd) - 1;
    }
    int result = pd_request_send(&g_pd_request);
    if (result != 0) {
        if (loss != nullptr && result < 0 && ept_error_is_gone(errno)) {
            gone_by_error(loss, errno);
            return EXCHANGE_GONE;
        }
        return result;
    }
    PdResponse reply{};
    result = g_exchange_takes_early_replies ? pd_reply_take(&reply) : PD_NO_REPLY_YET;
    if (result == PD_NO_REPLY_YET) {
        int arrived = wait_for(wait, POLLIN, loss);
        if (arrived < 0)
            return arrived;
        // A hang-up is looked into before the read, so that it is not taken
        // for an empty reply; a reply that came before it is still read.
        if (loss != nullptr && arrived == REPLY_HUNG_UP && ept_fd_hung_up(pd_channel_fd())) {
            trace_hung_up(pd_channel_fd());
            *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
            return EXCHANGE_GONE;
        }
        result = pd_reply_receive(&reply);
    }
    if (loss != nullptr && result < 0 && ept_error_is_gone(errno)) {
        gone_by_error(loss, errno);
        return EXCHANGE_GONE;
    }
    if (result != 0)
        return result;
    g_pd_reply = reply;
    ++g_exchange_count;
    if (g_exchange_hook != nullptr)
        show_hook(sent, sent_mono);
    return 0;
}

}  // namespace

int exchange_once(ReplyWait wait, FirmwareLoss* loss) {
    int result = exchange_attempt(wait, loss);
    if (result != 0 && result != EXCHANGE_LEFT)
        ++g_exchange_failures;
    return result;
}
