#include "dashboard/pd_exchange.h"

#include <cerrno>
#include <cstdio>

#include "link/endpoint.h"
#include "log/log.h"

EptHandle* g_pd_channel = nullptr;

namespace {

// The open channel cannot be read without a wait (it is a device).
bool g_pd_reads_after_wait = false;

// A reply's code and size judged, with their messages.
int judge_reply(const PdResponse* rsp, uint32_t rsp_len) {
    // The code is judged before the size, so a reply wrong in both gets one message.
    if (rsp->cmd != IPC_CMD_PD_RESPONSE) {
        log_line(LogLevel::error, "Unexpected IPC Response (%d) expected:%d",
                 static_cast<int32_t>(rsp->cmd), static_cast<int>(IPC_CMD_PD_RESPONSE));
        return PD_UNEXPECTED_REPLY;
    }
    if (rsp_len != sizeof(PdResponse)) {
        log_line(LogLevel::error, "Bad size of answer data buffer (%d) expected:%ld",
                 static_cast<int>(rsp_len), static_cast<long>(sizeof(PdResponse)));
        return PD_BAD_REPLY_SIZE;
    }
    return 0;
}

}  // namespace

int pd_channel_open() {
    g_pd_reads_after_wait = false;
    return ept_open(&g_pd_channel, PD_REMOTE_EPT);
}

void pd_channel_close() {
    ept_close(g_pd_channel);
    g_pd_channel = nullptr;
}

int pd_channel_fd() { return g_pd_channel == nullptr ? -1 : g_pd_channel->fd; }

int pd_request_send(PdRequest* req) {
    if (g_pd_channel == nullptr)
        return PD_NOT_OPEN;
    req->cmd = IPC_CMD_PD_REQUEST;
    return ept_send(g_pd_channel, req, sizeof(PdRequest));
}

int pd_reply_receive(PdResponse* rsp) {
    if (g_pd_channel == nullptr)
        return PD_NOT_OPEN;
    uint32_t rsp_len = sizeof(PdResponse);
    int32_t result = ept_transact_reply(g_pd_channel, rsp, &rsp_len);
    if (result != 0)
        return result;
    return judge_reply(rsp, rsp_len);
}

int pd_reply_take(PdResponse* rsp) {
    if (g_pd_channel == nullptr || g_pd_reads_after_wait)
        return PD_NO_REPLY_YET;
    uint32_t rsp_len = sizeof(PdResponse);
    int32_t result = ept_transact_reply_now(g_pd_channel, rsp, &rsp_len);
    if (result == EPT_NOT_YET) {
        g_pd_reads_after_wait = errno == ENOTSOCK;
        return PD_NO_REPLY_YET;
    }
    if (result != 0)
        return result;
    return judge_reply(rsp, rsp_len);
}

int pd_exchange(PdRequest* req, PdResponse* rsp) {
    int result = pd_request_send(req);
    if (result != 0)
        return result;
    return pd_reply_receive(rsp);
}
