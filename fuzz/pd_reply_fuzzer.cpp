// Fuzz target: the process-data reply path. Each input is a sequence of
// exchanges; for each, this target plays the firmware on one end of a
// message socket pair whose other end is the process-data endpoint: it
// queues the firmware's reply first (a message socket keeps it), then runs
// pd_exchange, then reads the request that went out.
//
// Oracle, for every exchange: exactly one 44-byte request went out, cmd 100
// and the ten words as the caller set them; the result and the one line on
// standard error follow the reply's size and code (a reply of 3 bytes or
// fewer, then the code, then the size); a well-formed reply is in the reply
// record byte for byte. With the channel not open: result 4, nothing sent,
// nothing printed, the request untouched. With a firmware that stopped
// reading: the failed send's result and line, and nothing received.
//
// Input steps (fields little-endian; a short input reads as zeros):
//   u8 flags     bit 0: the channel is not open for this exchange;
//                bit 1: the firmware has stopped reading (then a fresh
//                endpoint for the next exchange)
//   u16 size     of the reply (taken modulo 512; the endpoint delivers at
//                most 260 bytes of a message)
//   u32 cmd      what the caller leaves in the request's cmd
//   40 bytes     the ten words the caller sets
//   size bytes   the reply
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "link/messages.h"
#include "link/pd_channel.h"

using fuzz::Bytes;

namespace {

constexpr size_t MAX_REPLY = 512;

int g_firmware_fd = -1;
EptHandle g_endpoint{};
PdChannel g_channel;
fuzz::ErrCapture g_err;

// The process-data endpoint, anew.
void connect_endpoint() {
    if (g_firmware_fd >= 0) {
        close(g_firmware_fd);
        close(g_endpoint.fd);
    }
    int fds[2];
    fuzz::message_pair(fds);
    // Room for the longest reply queued ahead of its request.
    int room = 1 << 16;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    g_endpoint.fd = fds[0];
    g_channel = PdChannel{};
    g_channel.handle = &g_endpoint;
    g_firmware_fd = fds[1];
}

struct Want {
    int result;
    std::string err;
};

// The result and message that a reply of n delivered bytes must give.
Want judge(const Bytes& reply, size_t n) {
    char line[128];
    if (n <= 3) {
        snprintf(line, sizeof line, "Bad message length (%zu) from RPMsg server\n", n);
        return {PD_BAD_REPLY_SIZE, line};
    }
    int32_t cmd = static_cast<int32_t>(fuzz::le32(reply.data()));
    if (cmd != static_cast<int32_t>(IPC_CMD_PD_RESPONSE)) {
        snprintf(line, sizeof line, "Unexpected IPC Response (%d) expected:101\n",
                 static_cast<int>(cmd));
        return {PD_UNEXPECTED_REPLY, line};
    }
    if (n != sizeof(PdResponse)) {
        snprintf(line, sizeof line, "Bad size of answer data buffer (%zu) expected:48\n", n);
        return {PD_BAD_REPLY_SIZE, line};
    }
    return {0, ""};
}

void exchange(size_t step, fuzz::Input& in) {
    uint8_t flags = in.byte();
    bool closed = (flags & 1) != 0;
    bool deaf = (flags & 2) != 0;
    size_t size = in.u16() % MAX_REPLY;
    PdRequest req{};
    req.cmd = in.u32();
    Bytes words = in.take(sizeof req.linux_in);
    memcpy(req.linux_in, words.data(), words.size());
    Bytes reply = in.take(size);

    PdRequest before = req;
    PdResponse rsp{};
    g_err.clear();
    int result;
    if (closed) {
        PdChannel not_open;
        result = pd_exchange(&not_open, &req, &rsp);
        std::string err = g_err.text();
        if (result != PD_NOT_OPEN || !err.empty() || memcmp(&req, &before, sizeof req) != 0)
            fuzz::fail("exchange %zu, channel not open: result %d, stderr \"%s\", request [%s]",
                       step, result, err.c_str(),
                       fuzz::hex(reinterpret_cast<uint8_t*>(&req), sizeof req).c_str());
        if (!fuzz::drain(g_firmware_fd).empty())
            fuzz::fail("exchange %zu, channel not open: something was sent", step);
        return;
    }

    if (deaf) {
        shutdown(g_firmware_fd, SHUT_RD);
        result = pd_exchange(&g_channel, &req, &rsp);
        std::string err = g_err.text();
        const std::string WANT = "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n";
        if (result != -1 || err != WANT || req.cmd != IPC_CMD_PD_REQUEST ||
            memcmp(req.linux_in, before.linux_in, sizeof req.linux_in) != 0)
            fuzz::fail("exchange %zu, firmware not reading: result %d, stderr \"%s\"", step, result,
                       err.c_str());
        connect_endpoint();
        return;
    }

    if (send(g_firmware_fd, reply.data(), reply.size(), MSG_DONTWAIT) !=
        static_cast<ssize_t>(reply.size()))
        fuzz::fail("queueing the reply: %s", strerror(errno));
    result = pd_exchange(&g_channel, &req, &rsp);
    std::string err = g_err.text();

    std::vector<Bytes> sent = fuzz::drain(g_firmware_fd);
    Bytes want_request(sizeof(PdRequest));
    fuzz::put_le32(want_request.data(), IPC_CMD_PD_REQUEST);
    memcpy(&want_request[4], words.data(), words.size());
    if (sent.size() != 1 || sent[0] != want_request)
        fuzz::fail("exchange %zu: %zu requests sent, the first [%s], expected [%s]", step,
                   sent.size(), sent.empty() ? "" : fuzz::hex(sent[0]).c_str(),
                   fuzz::hex(want_request).c_str());
    if (memcmp(req.linux_in, before.linux_in, sizeof req.linux_in) != 0 ||
        req.cmd != IPC_CMD_PD_REQUEST)
        fuzz::fail("exchange %zu: the request record was changed", step);

    size_t delivered = reply.size() < IPC_MAX_MSG ? reply.size() : IPC_MAX_MSG;
    Want want = judge(reply, delivered);
    if (result != want.result || err != want.err)
        fuzz::fail(
            "exchange %zu: a %zu-byte reply [%s...] gave %d and \"%s\", expected %d and \"%s\"",
            step, reply.size(), fuzz::hex(reply.data(), delivered < 16 ? delivered : 16).c_str(),
            result, err.c_str(), want.result, want.err.c_str());
    if (result == 0 && memcmp(&rsp, reply.data(), sizeof rsp) != 0)
        fuzz::fail("exchange %zu: the reply record is [%s], the reply was [%s]", step,
                   fuzz::hex(reinterpret_cast<uint8_t*>(&rsp), sizeof rsp).c_str(),
                   fuzz::hex(reply.data(), sizeof rsp).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A request to a firmware that stopped reading fails with EPIPE, not a
    // signal: the stand-in sets this up in rpmsg_char_init.
    signal(SIGPIPE, SIG_IGN);
    connect_endpoint();
    g_err.install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    for (size_t step = 0; !in.empty(); ++step)
        exchange(step, in);
    return 0;
}
