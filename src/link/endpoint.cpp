#include "link/endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/library_lines.h"
#include "link/messages.h"
#include "link/peer_gone.h"
#include "log/log.h"
#include "link/trace.h"

// Linux gives one number for both; a non-blocking call is compared with EAGAIN alone.
static_assert(EAGAIN == EWOULDBLOCK);

namespace {
constexpr size_t EPT_NAME_SIZE = 64;
char CHANNEL_NAME[] = "rpmsg-raw";

// Longest endpoint device name we can make: "rpmsg-raw-", the processor
// number, "-" and a process id of any int value, with its zero. The library
// takes no longer names.
constexpr size_t decimal_width(long long value) {
    size_t width = value < 0 ? 2 : 1;
    for (value = value < 0 ? -(value / 10) : value / 10; value != 0; value /= 10)
        ++width;
    return width;
}
constexpr size_t EPT_NAME_LONGEST =
    sizeof "rpmsg-raw-" - 1 + decimal_width(REMOTE_PROC_ID_MAX) + 1 + decimal_width(INT_MIN) + 1;
static_assert(EPT_NAME_LONGEST <= RPMSG_CHAR_DEV_NAME_MAX);
static_assert(RPMSG_CHAR_DEV_NAME_MAX <= EPT_NAME_SIZE);

// Without -t the hooks cost this one test.
inline bool tracing() { return __builtin_expect(trace_on(), 0); }
}  // namespace

int32_t ept_open(Link* link, EptHandle** slot, uint32_t remote_ept) {
    const int core = link->settings.remote_proc_id;
    std::array<char, EPT_NAME_SIZE> name{};
    snprintf(name.data(), RPMSG_CHAR_DEV_NAME_MAX, "rpmsg-raw-%d-%d", core,
             static_cast<int>(getpid()));
    bool taken = library_lines_begin();
    *slot = rpmsg_char_open(static_cast<enum rproc_id>(core), CHANNEL_NAME,
                            static_cast<unsigned int>(link->next_local_ept), remote_ept,
                            name.data(), 0);
    library_lines_end(taken);
    if (*slot == nullptr) {
        if (tracing())
            trace_open_failed(remote_ept, errno);
        return -1;
    }
    if (tracing())
        trace_opened((*slot)->fd, remote_ept, link->next_local_ept);
    link->next_local_ept++;
    return 0;
}

bool ept_set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

void ept_close(EptHandle* handle) {
    if (handle == nullptr)
        return;
    // Forgotten before the close: another thread may get the number next.
    uint32_t traced_ept = tracing() ? trace_forget(handle->fd) : 0;
    int closed = rpmsg_char_close(handle);
    if (tracing())
        trace_closed(traced_ept, closed, errno);
    if (closed < 0)
        log_line(LogLevel::error, "rpmsg_char_close() failed (%s)", strerror(errno));
}

int32_t ept_send(EptHandle* handle, const void* msg, uint32_t len, bool peer_loss_quiet) {
    ssize_t written = write(handle->fd, msg, len);
    if (tracing())
        trace_sent(handle->fd, msg, len, written, errno);
    if (written < 0) {
        int err = errno;
        // A firmware that went away, when its restart is waited for, is
        // told once by the waiting line, not by every write that finds it
        // gone.
        if (err != EAGAIN && !(peer_loss_quiet && ept_error_is_gone(err)))
            log_line(LogLevel::error, "Sending message to RPMsg server failed ret=%d (%s)",
                     static_cast<int>(written), strerror(err));
        errno = err;  // callers report the same error once more
        return static_cast<int32_t>(written);
    }
    if (static_cast<size_t>(written) != len) {
        log_line(LogLevel::error, "write() returned by message size:%d != msglen=%d",
                 static_cast<int>(written), static_cast<int>(len));
        return -1;
    }
    return 0;
}

namespace {

// What a read gave, traced and copied as ept_recv tells: the message's
// bytes, then zeros up to len, so that a short message never hands its
// reader stale bytes (the buffer itself is not cleared: only the bytes read
// are taken from it).
int32_t received(EptHandle* handle, const std::array<uint8_t, IPC_MAX_MSG>& buffer, ssize_t count,
                 void* dst, uint32_t len) {
    if (tracing())
        trace_received(handle->fd, buffer.data(), count, errno);
    if (count < 0)
        return -1;
    if (len > IPC_MAX_MSG)
        len = IPC_MAX_MSG;
    size_t got = static_cast<size_t>(count) < len ? static_cast<size_t>(count) : len;
    memcpy(dst, buffer.data(), got);
    memset(static_cast<uint8_t*>(dst) + got, 0, len - got);
    return static_cast<int32_t>(count);
}

}  // namespace

int32_t ept_recv(EptHandle* handle, void* dst, uint32_t len) {
    std::array<uint8_t, IPC_MAX_MSG> buffer;  // only the bytes read are used
    ssize_t count = read(handle->fd, buffer.data(), buffer.size());
    return received(handle, buffer, count, dst, len);
}

int32_t ept_recv_now(EptHandle* handle, void* dst, uint32_t len) {
    std::array<uint8_t, IPC_MAX_MSG> buffer;  // only the bytes read are used
    ssize_t count = recv(handle->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == ENOTSOCK))
        return EPT_NOT_YET;
    // Nothing read: an empty message, or the end that a hang-up leaves.
    // Only the second leaves the peer gone with nothing to read.
    if (count == 0 && ept_fd_hung_up(handle->fd)) {
        errno = EAGAIN;
        return EPT_NOT_YET;
    }
    return received(handle, buffer, count, dst, len);
}

int32_t ept_transact(EptHandle* handle, const void* req, uint32_t req_len, void* rsp,
                     uint32_t* rsp_len) {
    int32_t sent = ept_send(handle, req, req_len);
    if (sent != 0)
        return sent;
    return ept_transact_reply(handle, rsp, rsp_len);
}

namespace {

// The reply's size judged, as ept_transact_reply tells.
int32_t reply_of(int32_t count, uint32_t* rsp_len) {
    if (count < 0)
        return count;
    *rsp_len = static_cast<uint32_t>(count);
    if (count <= 3) {
        log_line(LogLevel::error, "Bad message length (%d) from RPMsg server",
                 static_cast<int>(count));
        return EPT_SHORT_REPLY;
    }
    return 0;
}

}  // namespace

int32_t ept_transact_reply(EptHandle* handle, void* rsp, uint32_t* rsp_len) {
    return reply_of(ept_recv(handle, rsp, *rsp_len), rsp_len);
}

int32_t ept_transact_reply_now(EptHandle* handle, void* rsp, uint32_t* rsp_len) {
    return reply_of(ept_recv_now(handle, rsp, *rsp_len), rsp_len);
}
