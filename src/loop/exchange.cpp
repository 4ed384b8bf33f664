#include "loop/exchange.h"

#include <cerrno>

#include "dashboard/pd_exchange.h"
#include "link/peer_gone.h"
#include "service/service.h"

PdRequest g_pd_request{};
PdResponse g_pd_reply{};
uint64_t g_exchange_failures = 0;
int g_period_ms = PACE_MS;
ExchangeHook g_exchange_hook = nullptr;

namespace {

// While a reply is awaited and the firmware watched: how often the service
// thread's word on its endpoint is looked at.
constexpr int LOSS_LOOK_MS = 200;

uint64_t g_exchange_count = 0;

// Before an exchange, with loss given: has the firmware gone meanwhile, on
// either endpoint? The service's endpoint is the service thread's to watch;
// this one was quiet since its last reply, so a hang-up shows at once.
bool firmware_gone(FirmwareLoss* loss) {
    if (exchange_service_lost(loss))
        return true;
    if (ept_fd_hung_up(pd_channel_fd())) {
        *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
        return true;
    }
    return false;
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

bool exchange_service_lost(FirmwareLoss* loss) {
    int service_loss = g_service_loss.load();
    if (service_loss == SERVICE_NOT_LOST)
        return false;
    *loss = FirmwareLoss{SERVICE_REMOTE_EPT, service_loss};
    return true;
}

namespace {

int exchange_attempt(ReplyWait wait, FirmwareLoss* loss) {
    if (loss != nullptr && firmware_gone(loss))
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
            *loss = FirmwareLoss{PD_REMOTE_EPT, errno};
            return EXCHANGE_GONE;
        }
        return result;
    }
    for (;;) {
        int event = wait(pd_channel_fd(), loss != nullptr ? LOSS_LOOK_MS : -1);
        if (event == REPLY_ARRIVED)
            break;
        if (event == EXCHANGE_LEFT)
            return EXCHANGE_LEFT;
        // Only when watched: the time is up. A firmware that closed the
        // service endpoint will not answer here either.
        if (loss != nullptr && exchange_service_lost(loss))
            return EXCHANGE_GONE;
    }
    // A hang-up is looked for before the read, so that it is not taken for
    // an empty reply.
    if (loss != nullptr && ept_fd_hung_up(pd_channel_fd())) {
        *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
        return EXCHANGE_GONE;
    }
    PdResponse reply{};
    result = pd_reply_receive(&reply);
    if (loss != nullptr && result < 0 && ept_error_is_gone(errno)) {
        *loss = FirmwareLoss{PD_REMOTE_EPT, errno};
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
