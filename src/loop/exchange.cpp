#include "loop/exchange.h"

#include <cerrno>

#include "dashboard/pd_exchange.h"
#include "link/peer_gone.h"
#include "link/trace.h"
#include "service/service.h"

PdRequest g_pd_request{};
PdResponse g_pd_reply{};
int g_period_ms = PACE_MS;
ExchangeHook g_exchange_hook = nullptr;

namespace {

// While a reply is awaited and the firmware watched: how often the service
// thread's word on its endpoint is looked at.
constexpr int LOSS_LOOK_MS = 200;

uint64_t g_exchange_count = 0;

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

}  // namespace

uint64_t exchange_count() { return g_exchange_count; }

bool exchange_service_lost(FirmwareLoss* loss) {
    int service_loss = g_service_loss.load();
    if (service_loss == SERVICE_NOT_LOST)
        return false;
    *loss = FirmwareLoss{SERVICE_REMOTE_EPT, service_loss};
    return true;
}

int exchange_once(ReplyWait wait, FirmwareLoss* loss) {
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
    int result = pd_request_send(&g_pd_request);
    if (result != 0) {
        if (loss != nullptr && result < 0 && ept_error_is_gone(errno)) {
            gone_by_error(loss, errno);
            return EXCHANGE_GONE;
        }
        return result;
    }
    bool hung_up = false;
    for (;;) {
        int event = wait(pd_channel_fd(), loss != nullptr ? LOSS_LOOK_MS : -1);
        hung_up = event == REPLY_HUNG_UP;
        if (event == REPLY_ARRIVED || hung_up)
            break;
        if (event == EXCHANGE_LEFT)
            return EXCHANGE_LEFT;
        // Only when watched: the time is up. A firmware that closed the
        // service endpoint will not answer here either.
        if (loss != nullptr && exchange_service_lost(loss))
            return EXCHANGE_GONE;
    }
    // A hang-up is looked into before the read, so that it is not taken for
    // an empty reply; a reply that came before it is still read.
    if (loss != nullptr && hung_up && ept_fd_hung_up(pd_channel_fd())) {
        trace_hung_up(pd_channel_fd());
        *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
        return EXCHANGE_GONE;
    }
    PdResponse reply{};
    result = pd_reply_receive(&reply);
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
