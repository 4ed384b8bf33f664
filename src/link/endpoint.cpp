#include "link/endpoint.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/messages.h"

int32_t g_next_local_ept = FIRST_LOCAL_EPT;

namespace {
constexpr size_t EPT_NAME_SIZE = 64;
char CHANNEL_NAME[] = "rpmsg-raw";
}  // namespace

int32_t ept_open(EptHandle** slot, uint32_t remote_ept) {
    std::array<char, EPT_NAME_SIZE> name{};
    snprintf(name.data(), name.size(), "rpmsg-raw-%d-%d", REMOTE_PROC_ID,
             static_cast<int>(getpid()));
    *slot = rpmsg_char_open(REMOTE_PROC_ID, CHANNEL_NAME, g_next_local_ept,
                            static_cast<int>(remote_ept), name.data(), 0);
    if (*slot == nullptr)
        return -1;
    g_next_local_ept++;
    return 0;
}

void ept_close(EptHandle* handle) {
    if (handle == nullptr)
        return;
    if (rpmsg_char_close(handle) < 0)
        fprintf(stderr, "rpmsg_char_close() failed (%s)\n", strerror(errno));
}

int32_t ept_send(EptHandle* handle, const void* msg, uint32_t len) {
    ssize_t written = write(handle->fd, msg, len);
    if (written < 0) {
        int err = errno;
        fprintf(stderr, "Sending message to RPMsg server failed ret=%d (%s)\n",
                static_cast<int>(written), strerror(err));
        errno = err;  // callers report the same error once more
        return static_cast<int32_t>(written);
    }
    if (static_cast<size_t>(written) != len) {
        fprintf(stderr, "write() returned by message size:%d != msglen=%d\n",
                static_cast<int>(written), static_cast<int>(len));
        return -1;
    }
    return 0;
}

int32_t ept_recv(EptHandle* handle, void* dst, uint32_t len) {
    // Cleared, so that a short message never hands its reader stale bytes.
    std::array<uint8_t, IPC_MAX_MSG> buffer{};
    ssize_t count = read(handle->fd, buffer.data(), buffer.size());
    if (count < 0)
        return -1;
    if (len > IPC_MAX_MSG)
        len = IPC_MAX_MSG;
    memcpy(dst, buffer.data(), len);
    return static_cast<int32_t>(count);
}

int32_t ept_transact(EptHandle* handle, const void* req, uint32_t req_len, void* rsp,
                     uint32_t* rsp_len) {
    int32_t sent = ept_send(handle, req, req_len);
    if (sent != 0)
        return sent;
    return ept_transact_reply(handle, rsp, rsp_len);
}

int32_t ept_transact_reply(EptHandle* handle, void* rsp, uint32_t* rsp_len) {
    int32_t count = ept_recv(handle, rsp, *rsp_len);
    if (count < 0)
        return count;
    *rsp_len = static_cast<uint32_t>(count);
    if (count <= 3) {
        fprintf(stderr, "Bad message length (%d) from RPMsg server\n", static_cast<int>(count));
        return EPT_SHORT_REPLY;
    }
    return 0;
}
