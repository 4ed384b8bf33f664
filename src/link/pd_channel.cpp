#include "link/pd_channel.h"

#include <cerrno>
#include <cstdio>

#include "link/endpoint.h"
#include "log/log.h"

namespace {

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

int pd_channel_open(Link* link, PdChannel* channel) {
    channel->reads_after_wait = false;
    channel->peer_loss_quiet = link->settings.peer_loss_quiet;
    channel->remote_proc_id = link->settings.remote_proc_id;
    return ept_open(link, &channel->handle, PD_REMOTE_EPT);
}

void pd_channel_close(PdChannel* channel) {
    ept_close(channel->handle);
    channel->handle = nullptr;
}

int pd_channel_fd(const PdChannel& channel) {
    return channel.handle == nullptr ? -1 : channel.handle->fd;
}

int pd_request_send(PdChannel* channel, PdRequest* req) {
    if (channel->handle == nullptr)
        return PD_NOT_OPEN;
    req->cmd = IPC_CMD_PD_REQUEST;
    return ept_send(channel->handle, req, sizeof(PdRequest), channel->peer_loss_quiet);
}

int pd_reply_receive(PdChannel* channel, PdResponse* rsp) {
    if (channel->handle == nullptr)
        return PD_NOT_OPEN;
    uint32_t rsp_len = sizeof(PdResponse);
    int32_t result = ept_transact_reply(channel->handle, rsp, &rsp_len);
    if (result != 0)
        return result;
    return judge_reply(rsp, rsp_len);
}

int pd_reply_take(PdChannel* channel, PdResponse* rsp) {
    if (channel->handle == nullptr || channel->reads_after_wait)
        return PD_NO_REPLY_YET;
    uint32_t rsp_len = sizeof(PdResponse);
    int32_t result = ept_transact_reply_now(channel->handle, rsp, &rsp_len);
    if (result == EPT_NOT_YET) {
        channel->reads_after_wait = errno == ENOTSOCK;
        return PD_NO_REPLY_YET;
    }
    if (result != 0)
        return result;
    return judge_reply(rsp, rsp_len);
}

int pd_exchange(PdChannel* channel, PdRequest* req, PdResponse* rsp) {
    int result = pd_request_send(channel, req);
    if (result != 0)
        return result;
    return pd_reply_receive(channel, rsp);
}
