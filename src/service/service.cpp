#include "service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "link/endpoint.h"
#include "link/peer_gone.h"
#include "link/send_room.h"
#include "log/log.h"
#include "service/flash_store.h"

std::array<char, DEVICE_TYPE_LEN + 1> g_device_type{};
std::array<char, DEVICE_TYPE_LEN> g_device_version{};
std::atomic<bool> g_identity_ready{false};
const char* g_device_type_text = nullptr;
const char* g_device_version_text = nullptr;
std::atomic<bool> g_running{true};
std::atomic<bool> g_stop_requested{false};
std::atomic<int> g_service_loss{SERVICE_NOT_LOST};
ServiceCounters g_service_counters{};
EptHandle* g_service_channel = nullptr;
int g_service_news_fd = -1;
pthread_t g_service_thread{};

static_assert(std::atomic<bool>::is_always_lock_free, "the stop handler writes g_running");
static_assert(std::atomic<bool>::is_always_lock_free, "the stop handler reads g_stop_requested");
static_assert(std::atomic<int>::is_always_lock_free, "g_service_loss is read every cycle");

namespace {

// Tells the main thread's waits that a flag of ours changed (see
// g_service_news_fd); the flag is written first.
void tell_news() {
    if (g_service_news_fd >= 0)
        eventfd_write(g_service_news_fd, 1);
}

// The service thread's message area: every request lands here, and the
// read reply is built over it in place.
NvmMsg g_request{};

// The thread's signal mask with SIGUSR1 unblocked, used only while waiting.
sigset_t g_wait_mask;

// Waits until a reply can be written at once; false when the stop came
// first. The endpoint is non-blocking, so that a firmware that stops
// reading its replies cannot hold the thread in a write that no stop ends;
// the thread waits here instead, where the stop reaches it (see
// receive_request). On the stand-in's socket room once seen stays: the
// service thread is its only writer, so only the firmware's reading changes
// it, and that makes more. (The board's send buffers are shared with the
// process-data endpoint, which may take the last one in between; the write
// then fails and is reported like any failed write.) The look without a
// wait comes first, so that a stop pending now still lets out a reply that
// can go at once. An error is left for the write to report.
bool wait_for_room() {
    pollfd room{g_service_channel->fd, POLLOUT, 0};
    if (poll(&room, 1, 0) != 0)
        return true;
    while (ppoll(&room, 1, nullptr, &g_wait_mask) < 0) {
        if (errno != EINTR)
            return true;
        if (!g_running.load())
            return false;
    }
    return true;
}

// How many replies one look at the room vouches for (see
// ept_sends_per_look), and how many of those are left: the look is needed
// only once for every so many requests, not before each one.
int g_replies_per_look = 1;
int g_replies_vouched = 0;

void measure_room() {
    g_replies_per_look = ept_sends_per_look(g_service_channel->fd);
    g_replies_vouched = 0;
}

// Makes sure of room for the reply to the next request before it is taken
// (see ipc_linux); false when the stop came first.
bool room_for_next_reply() {
    if (g_replies_vouched > 0) {
        --g_replies_vouched;
        return true;
    }
    if (!wait_for_room())
        return false;
    g_replies_vouched = g_replies_per_look - 1;
    return true;
}

// Why SIGUSR1 is blocked everywhere in the service thread except inside
// ppoll: a stop that arrived between the run-flag check and a plain blocking
// read or write would be lost, and the thread would wait for a message (or
// for room to reply) that may never come. Blocked, the signal stays pending
// until a wait unblocks it atomically, and the wait returns with EINTR at
// once. The thread inherits the blocked signal from nvm_service_start, so a
// stop sent before its handler is installed also just waits.
//
// Gives the size of the message received into dst, or -1 (stopped, or the
// read failed). *hung_up tells that the peer has closed its end.
//
// Events folded into a later log line (log_folded) are told once their
// second is over, from within this wait.
int32_t receive_request(void* dst, uint32_t len, bool* hung_up) {
    pollfd ready{g_service_channel->fd, POLLIN | POLLRDHUP, 0};
    for (;;) {
        int fold_ms = log_fold_wait_ms();
        timespec fold_wait{fold_ms / 1000, (fold_ms % 1000) * 1000000L};
        int polled = ppoll(&ready, 1, fold_ms < 0 ? nullptr : &fold_wait, &g_wait_mask);
        if (polled < 0)
            return -1;
        if (polled > 0)
            break;
        log_fold_flush(false);
    }
    int32_t received = ept_recv(g_service_channel, dst, len);
    // A read of 0 bytes is an empty message, or the end of a peer that will
    // send no more. Only a socket (the stand-in's endpoints) reports
    // POLLRDHUP, for a peer that has shut its writing side or closed; the
    // board's character device never does, so there an empty message is
    // still refused. On the stand-in an empty message that the peer sends
    // just before it shuts its writing side reads like the end, and is
    // taken for it.
    *hung_up = received == 0 && (ready.revents & (POLLHUP | POLLRDHUP)) != 0;
    return received;
}

// The firmware's next request is often there already once the last reply
// has gone (always when it runs on the same processor and wakes at the
// reply): taken at once it costs one system call instead of the wait's
// two. Only a socket can be read so; a device (ENOTSOCK: the board's
// endpoints) ends the try for the run.
bool g_take_early = true;

int32_t take_request(void* dst, uint32_t len, bool* hung_up) {
    if (g_take_early) {
        int32_t received = ept_recv_now(g_service_channel, dst, len);
        if (received != EPT_NOT_YET) {
            *hung_up = false;  // a hang-up gives EPT_NOT_YET: the wait tells it
            return received;
        }
        if (errno == ENOTSOCK)
            g_take_early = false;
    }
    return receive_request(dst, len, hung_up);
}

// With -r (and headless), a firmware that went away is not the service's
// failure but a restart to wait for: records how the endpoint was lost (the
// first way seen wins) and tells the caller to end the thread. Without,
// false.
bool lost(int how) {
    if (!g_reconnect)
        return false;
    int none = SERVICE_NOT_LOST;
    if (g_service_loss.compare_exchange_strong(none, how))
        tell_news();
    return true;
}

// With -r (and headless) the program's own stop during the handshake (the
// user left, the service was told to stop) is no error: nothing is said.
bool stopped_quietly() { return g_reconnect && !g_running.load(); }

void wait_for_stop() {
    while (g_running.load())
        sigsuspend(&g_wait_mask);
}

bool handshake() {
    HandshakeMsg request{};
    request.cmd = IPC_CMD_HANDSHAKE;
    request.selector = HANDSHAKE_SELECTOR;
    int32_t sent = -1;
    if (wait_for_room())
        sent = service_send(&request, sizeof request);
    else
        errno = EINTR;
    if (sent != 0) {
        if (!stopped_quietly())
            report_send_failure(sent);
        return false;
    }
    HandshakeMsg reply{};
    bool hung_up = false;
    int32_t received = receive_request(&reply, sizeof reply, &hung_up);
    if (hung_up && lost(0))
        return false;
    if (received < 0 && ept_error_is_gone(errno) && lost(errno))
        return false;
    if (received < 0) {
        if (!stopped_quietly())
            log_service_line("Receiving message to RPMsg server failed ret=%d (%s)",
                             static_cast<int>(received), strerror(errno));
        return false;
    }
    // A reply shorter than its code cannot be a handshake reply, whatever
    // the bytes that did arrive read as.
    if (received < static_cast<int32_t>(sizeof reply.cmd) || reply.cmd != IPC_CMD_HANDSHAKE) {
        errno = EPROTO;
        return false;
    }
    // A short reply's missing identity bytes arrive as zeros.
    memcpy(g_device_type.data(), reply.device_type, DEVICE_TYPE_LEN);
    memcpy(g_device_version.data(), reply.device_version, DEVICE_VERSION_LEN);
    g_identity_ready.store(true, std::memory_order_release);
    tell_news();
    return true;
}

void dispatch(int32_t received) {
    if (received < static_cast<int32_t>(MIN_REQUEST_SIZE)) {
        send_refusal();
        return;
    }
    switch (g_request.cmd) {
        case IPC_CMD_NVM:
            if (g_request.op != NVM_OP_READ && g_request.op != NVM_OP_WRITE) {
                send_refusal();
            } else if (received < static_cast<int32_t>(NVM_HEADER_SIZE)) {
                // Its offset and length did not arrive.
                send_refusal();
            } else if (g_request.op == NVM_OP_READ) {
                g_service_counters.nvm_reads.fetch_add(1, std::memory_order_relaxed);
                nvm_handle_read(&g_request);
            } else {
                g_service_counters.nvm_writes.fetch_add(1, std::memory_order_relaxed);
                nvm_handle_write(&g_request, received);
            }
            break;
        case IPC_CMD_MAC_REQUEST:
            mac_handle_request();
            break;
        default:
            send_refusal();
            break;
    }
}

void report_no_endpoint() {
    log_system_error("Unable to create RPMsg endpoint");
    log_service_line("Make sure the R5F firmware is g_running.");
}

}  // namespace

bool service_news_open() {
    if (g_service_news_fd < 0)
        g_service_news_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return g_service_news_fd >= 0;
}

void service_news_drain() {
    eventfd_t told = 0;
    if (g_service_news_fd >= 0)
        eventfd_read(g_service_news_fd, &told);
}

void service_handle_message(const void* msg, int32_t size) {
    // The message area holds exactly what a read of this message would
    // leave there: its bytes, then zeros.
    size_t len = size < 0 ? 0 : static_cast<size_t>(size);
    if (len > sizeof g_request)
        len = sizeof g_request;
    memset(&g_request, 0, sizeof g_request);
    memcpy(&g_request, msg, len);
    dispatch(size);
}

void stop_signal_handler(int /*signo*/) {
    // Only the program's own stop ends the service: a SIGUSR1 from outside
    // merely interrupts a wait, which then goes on.
    if (g_stop_requested.load())
        g_running.store(false);
}

void service_install_stop_handler() {
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    action.sa_flags = 0;  // no SA_RESTART: the stop must end a wait
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

void nvm_service_stop() {
    g_stop_requested.store(true);
    pthread_kill(g_service_thread, SIGUSR1);
    pthread_join(g_service_thread, nullptr);
}

int32_t service_send(const void* msg, uint32_t len) {
    for (;;) {
        int32_t sent = ept_send(g_service_channel, msg, len);
        // No room: not in the service's own loop, which makes sure of room
        // before it takes a request, but a caller that did not (or a device
        // on which room seen can go again) waits for it and tries again.
        if (sent < 0 && errno == EAGAIN) {
            if (wait_for_room())
                continue;
            errno = EINTR;
        }
        return sent;
    }
}

void report_send_failure(int32_t result) {
    // A reply that cannot go because the firmware went away: the waiting
    // line that follows says so.
    if (ept_error_is_gone(errno) && lost(errno))
        return;
    log_service_line("Sending message to RPMsg server failed ret=%d (%s)", static_cast<int>(result),
                     strerror(errno));
}

void send_refusal() {
    g_service_counters.refused.fetch_add(1, std::memory_order_relaxed);
    StatusMsg refusal{IPC_STATUS_REFUSED};
    int32_t sent = service_send(&refusal, sizeof refusal);
    if (sent != 0)
        report_send_failure(sent);
}

void mac_handle_request() {
    MacReply reply{};
    reply.cmd = IPC_CMD_MAC_REPLY;
    memcpy(reply.mac, g_mac_address.data(), MAC_SIZE);
    memcpy(&g_request, &reply, sizeof reply);
    int32_t sent = service_send(&g_request, sizeof reply);
    if (sent != 0) {
        report_send_failure(sent);
        return;
    }
    log_folded(LogKind::mac_served, "MAC address served: %02x:%02x:%02x:%02x:%02x:%02x",
               reply.mac[0], reply.mac[1], reply.mac[2], reply.mac[3], reply.mac[4], reply.mac[5]);
}

void* ipc_linux(void* /*arg*/) {
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    action.sa_flags = 0;  // no SA_RESTART: the stop must end a wait
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
        log_system_error("Unable to setup signal handler");
        ept_close(g_service_channel);
        return nullptr;
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &g_wait_mask);
    sigdelset(&g_wait_mask, SIGUSR1);
    measure_room();
    g_take_early = true;

    if (!handshake()) {
        if (g_service_loss.load() == SERVICE_NOT_LOST && !stopped_quietly())
            log_system_error("ipc_linux: Error in handshake");
        ept_close(g_service_channel);
        return nullptr;
    }

    // The stop is looked for before every request, not only in the waits:
    // a wait that finds a request already there returns it without taking
    // the pending stop signal, so a firmware that always has its next
    // request waiting would hold the stop off for good.
    while (g_running.load() && !g_stop_requested.load()) {
        // Room for the reply is made sure of before its request is taken,
        // so that the reply never waits and a request is taken only when
        // its reply can go: a stop that comes meanwhile leaves no request
        // unanswered. (It also keeps the wait off the reply's path.)
        if (!room_for_next_reply())
            continue;
        bool hung_up = false;
        int32_t received = take_request(&g_request, IPC_MAX_MSG, &hung_up);
        if (received < 0) {
            if (errno != EINTR && ept_error_is_gone(errno) && lost(errno))
                break;
            continue;
        }
        if (hung_up) {
            // The firmware sends no more: nothing will arrive, and the end
            // is no message to answer.
            if (lost(0))
                break;
            wait_for_stop();
            continue;
        }
        dispatch(received);
        if (g_service_loss.load() != SERVICE_NOT_LOST)
            break;
    }
    // What this run wrote is made durable in the flash file itself, so that
    // the journal replays nothing over what others do to it from now on.
    flash_store_stop();
    log_fold_flush(true);
    ept_close(g_service_channel);
    return nullptr;
}

void service_reset_identity(const char** type_out, const char** version_out) {
    *type_out = g_device_type.data();
    *version_out = g_device_version.data();
    // No thread of an earlier start is left to write them (it was joined),
    // and the dashboard, on this same thread, shows them empty from here on
    // until the new handshake completes.
    g_identity_ready.store(false, std::memory_order_relaxed);
    g_device_type.fill(0);
    g_device_version.fill(0);
}

int nvm_service_start(const char** type_out, const char** version_out) {
    service_reset_identity(type_out, version_out);
    if (ept_open(&g_service_channel, SERVICE_REMOTE_EPT) != 0) {
        report_no_endpoint();
        return -1;
    }
    return service_thread_start();
}

int service_thread_start() {
    // Non-blocking, so that no read or write can wait where the stop
    // cannot reach it (see wait_for_room).
    int flags = fcntl(g_service_channel->fd, F_GETFL);
    if (flags < 0 || fcntl(g_service_channel->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        report_no_endpoint();
        ept_close(g_service_channel);
        g_service_channel = nullptr;
        return -1;
    }
    // A write past a file-size limit must be refused like any other failed
    // write, not end the program.
    signal(SIGXFSZ, SIG_IGN);
    // Writes a run before this one left in the journal come first.
    flash_store_start();
    // What an earlier run told is no news of this one.
    service_news_drain();

    // Written before the thread exists, which orders them before its reads;
    // the thread of an earlier start has been joined.
    g_running.store(true);
    g_stop_requested.store(false);
    g_service_loss.store(SERVICE_NOT_LOST);

    // The thread starts with SIGUSR1 blocked (see receive_request).
    sigset_t stop_signal, previous;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signal, &previous);
    int err = pthread_create(&g_service_thread, nullptr, ipc_linux, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) {
        errno = err;
        log_system_error("Failed to create thread");
        return -1;
    }
    return 0;
}
