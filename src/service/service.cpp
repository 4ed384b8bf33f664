#include "service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/peer_gone.h"
#include "link/send_room.h"
#include "log/log.h"
#include "service/flash_store.h"

namespace {

// Tells the main thread's waits that a flag of the view changed; the flag
// is written first.
void tell_news(const Service* s) {
    if (s->view.news_fd >= 0)
        eventfd_write(s->view.news_fd, 1);
}

bool stopping(const Service* s) { return s->stop_requested.load(); }

// How long a reply that found no room on a device waits before it is tried
// again.
constexpr long SERVICE_RETRY_MS = 10;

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
bool wait_for_room(Service* s) {
    // A device need not report room however much it has (the kernel's
    // endpoint devices never report POLLOUT): its writes are simply tried,
    // and one that finds no room waits in wait_before_retry.
    if (s->thread.replies_per_look == 0)
        return !stopping(s);
    pollfd room{s->thread.channel->fd, POLLOUT, 0};
    if (poll(&room, 1, 0) != 0)
        return true;
    while (ppoll(&room, 1, nullptr, &s->thread.wait_mask) < 0) {
        if (errno != EINTR)
            return true;
        if (stopping(s))
            return false;
    }
    return true;
}

// After a write that found no room (EAGAIN): on a socket the wait for
// room; on a device, which tells nothing of its room, a short wait
// (SERVICE_RETRY_MS) that the stop ends, or an error of the endpoint. False
// when the stop came first.
bool wait_before_retry(Service* s) {
    if (s->thread.replies_per_look > 0)
        return wait_for_room(s);
    pollfd errors_only{s->thread.channel->fd, 0, 0};
    const timespec pause{0, SERVICE_RETRY_MS * 1000000L};
    if (ppoll(&errors_only, 1, &pause, &s->thread.wait_mask) < 0 && errno != EINTR)
        return true;  // no wait can be had: the write tells what is wrong
    return !stopping(s);
}

// The look at the room is needed only once for every so many requests, not
// before each one (see ept_sends_per_look).
void measure_room(Service* s) {
    s->thread.replies_per_look = ept_sends_per_look(s->thread.channel->fd);
    s->thread.replies_vouched = 0;
}

// Makes sure of room for the reply to the next request before it is taken
// (see ipc_linux); false when the stop came first.
bool room_for_next_reply(Service* s) {
    if (s->thread.replies_vouched > 0) {
        --s->thread.replies_vouched;
        return true;
    }
    if (s->thread.replies_per_look == 0)
        return true;  // a device: the reply's write is tried as it comes
    if (!wait_for_room(s))
        return false;
    s->thread.replies_vouched = s->thread.replies_per_look - 1;
    return true;
}

// Sends one reply on the service's channel through ept_send. Should the
// write find no room (EAGAIN), waits for room where the stop can end the
// wait and tries again. ept_send's result; -1 with errno EINTR when the
// stop came before there was room.
int32_t service_send(Service* s, const void* msg, uint32_t len) {
    for (;;) {
        int32_t sent = ept_send(s->thread.channel, msg, len, s->thread.peer_loss_quiet);
        // No room: not in the service's own loop, which makes sure of room
        // before it takes a request, but a caller that did not (or a device
        // on which room seen can go again) waits for it and tries again.
        if (sent < 0 && errno == EAGAIN) {
            if (wait_before_retry(s))
                continue;
            errno = EINTR;
        }
        return sent;
    }
}

// Why SIGUSR1 is blocked everywhere in the service thread except inside
// ppoll: a stop that arrived between the stop-flag check and a plain blocking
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
int32_t receive_request(Service* s, void* dst, uint32_t len, bool* hung_up) {
    pollfd ready{s->thread.channel->fd, POLLIN | POLLRDHUP, 0};
    for (;;) {
        int fold_ms = log_fold_wait_ms();
        timespec fold_wait{fold_ms / 1000, (fold_ms % 1000) * 1000000L};
        int polled = ppoll(&ready, 1, fold_ms < 0 ? nullptr : &fold_wait, &s->thread.wait_mask);
        if (polled < 0)
            return -1;
        if (polled > 0)
            break;
        log_fold_flush(false);
    }
    int32_t received = ept_recv(s->thread.channel, dst, len);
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
int32_t take_request(Service* s, void* dst, uint32_t len, bool* hung_up) {
    if (s->thread.take_early) {
        int32_t received = ept_recv_now(s->thread.channel, dst, len);
        if (received != EPT_NOT_YET) {
            *hung_up = false;  // a hang-up gives EPT_NOT_YET: the wait tells it
            return received;
        }
        if (errno == ENOTSOCK)
            s->thread.take_early = false;
    }
    return receive_request(s, dst, len, hung_up);
}

// With -r (and headless), a firmware that went away is not the service's
// failure but a restart to wait for: records how the endpoint was lost (the
// first way seen wins) and tells the caller to end the thread. Without,
// false.
bool lost(Service* s, int how) {
    if (!s->settings.reconnect)
        return false;
    // A device (the board's endpoints) tells a gone firmware only by EPIPE:
    // all that is known is that the endpoint hung up.
    if (how == EPIPE && s->thread.replies_per_look == 0)
        how = 0;
    int none = SERVICE_NOT_LOST;
    if (s->view.loss.compare_exchange_strong(none, how))
        tell_news(s);
    return true;
}

// With -r (and headless) the program's own stop during the handshake (the
// user left, the service was told to stop) is no error: nothing is said.
bool stopped_quietly(const Service* s) { return s->settings.reconnect && stopping(s); }

void wait_for_stop(Service* s) {
    while (!stopping(s))
        sigsuspend(&s->thread.wait_mask);
}

// Writes the service's own line after a reply could not be sent.
void report_send_failure(Service* s, int32_t result) {
    // A reply that cannot go because the firmware went away: the waiting
    // line that follows says so.
    if (ept_error_is_gone(errno) && lost(s, errno))
        return;
    log_service_line("Sending message to RPMsg server failed ret=%d (%s)", static_cast<int>(result),
                     strerror(errno));
}

void send_reply(Service* s, const void* reply, uint32_t len) {
    int32_t sent = service_send(s, reply, len);
    if (sent != 0)
        report_send_failure(s, sent);
}

// Sends StatusMsg IPC_STATUS_REFUSED on the service endpoint.
void send_refusal(Service* s) {
    s->view.counters.refused.fetch_add(1, std::memory_order_relaxed);
    StatusMsg refusal{IPC_STATUS_REFUSED};
    send_reply(s, &refusal, sizeof refusal);
}

// Answers a MAC request with the address of the settings.
void mac_handle_request(Service* s) {
    MacReply reply{};
    reply.cmd = IPC_CMD_MAC_REPLY;
    memcpy(reply.mac, s->settings.mac_address.data(), MAC_SIZE);
    memcpy(&s->thread.request, &reply, sizeof reply);
    int32_t sent = service_send(s, &s->thread.request, sizeof reply);
    if (sent != 0) {
        report_send_failure(s, sent);
        return;
    }
    log_folded(LogKind::mac_served, "MAC address served: %02x:%02x:%02x:%02x:%02x:%02x",
               reply.mac[0], reply.mac[1], reply.mac[2], reply.mac[3], reply.mac[4], reply.mac[5]);
}

void nvm_read(Service* s) {
    s->view.counters.nvm_reads.fetch_add(1, std::memory_order_relaxed);
    uint32_t size = nvm_handle_read(&s->store, &s->thread.request);
    if (size == 0)
        send_refusal(s);
    else
        send_reply(s, &s->thread.request, size);
}

void nvm_write(Service* s, int32_t received) {
    s->view.counters.nvm_writes.fetch_add(1, std::memory_order_relaxed);
    const NvmMsg& msg = s->thread.request;
    if (!nvm_handle_write(&s->store, &msg, received)) {
        send_refusal(s);
        return;
    }
    StatusMsg done{IPC_STATUS_DONE};
    send_reply(s, &done, sizeof done);
    log_folded(LogKind::nvm_write, "NVM write: offset %u, length %u", msg.offset, msg.length);
}

bool handshake(Service* s) {
    HandshakeMsg request{};
    request.cmd = IPC_CMD_HANDSHAKE;
    request.selector = HANDSHAKE_SELECTOR;
    int32_t sent = -1;
    if (wait_for_room(s))
        sent = service_send(s, &request, sizeof request);
    else
        errno = EINTR;
    if (sent != 0) {
        if (!stopped_quietly(s))
            report_send_failure(s, sent);
        return false;
    }
    HandshakeMsg reply{};
    bool hung_up = false;
    int32_t received = receive_request(s, &reply, sizeof reply, &hung_up);
    if (hung_up && lost(s, 0))
        return false;
    if (received < 0 && ept_error_is_gone(errno) && lost(s, errno))
        return false;
    if (received < 0) {
        if (!stopped_quietly(s))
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
    ServiceView& view = s->view;
    memcpy(view.device_type.data(), reply.device_type, DEVICE_TYPE_LEN);
    memcpy(view.device_version.data(), reply.device_version, DEVICE_VERSION_LEN);
    view.identity_ready.store(true, std::memory_order_release);
    tell_news(s);
    return true;
}

void dispatch(Service* s, int32_t received) {
    const NvmMsg& request = s->thread.request;
    if (received < static_cast<int32_t>(MIN_REQUEST_SIZE)) {
        send_refusal(s);
        return;
    }
    switch (request.cmd) {
        case IPC_CMD_NVM:
            if (request.op != NVM_OP_READ && request.op != NVM_OP_WRITE) {
                send_refusal(s);
            } else if (received < static_cast<int32_t>(NVM_HEADER_SIZE)) {
                // Its offset and length did not arrive.
                send_refusal(s);
            } else if (request.op == NVM_OP_READ) {
                nvm_read(s);
            } else {
                nvm_write(s, received);
            }
            break;
        case IPC_CMD_MAC_REQUEST:
            mac_handle_request(s);
            break;
        default:
            send_refusal(s);
            break;
    }
}

void report_no_endpoint() {
    log_system_error("Unable to create RPMsg endpoint");
    log_service_line("Make sure the R5F firmware is g_running.");
}

}  // namespace

bool service_news_open(ServiceView* view) {
    if (view->news_fd < 0)
        view->news_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return view->news_fd >= 0;
}

void service_news_close(ServiceView* view) {
    if (view->news_fd >= 0)
        close(view->news_fd);
    view->news_fd = -1;
}

void service_news_drain(const ServiceView& view) {
    eventfd_t told = 0;
    if (view.news_fd >= 0)
        eventfd_read(view.news_fd, &told);
}

const char* service_device_type(const ServiceView& view) {
    return view.identity_ready.load(std::memory_order_acquire) ? view.device_type.data() : "";
}

const char* service_device_version(const ServiceView& view) {
    return view.identity_ready.load(std::memory_order_acquire) ? view.device_version.data() : "";
}

void service_handle_message(Service* service, const void* msg, int32_t size) {
    // The message area holds exactly what a read of this message would
    // leave there: its bytes, then zeros.
    NvmMsg& request = service->thread.request;
    size_t len = size < 0 ? 0 : static_cast<size_t>(size);
    if (len > sizeof request)
        len = sizeof request;
    memset(&request, 0, sizeof request);
    memcpy(&request, msg, len);
    dispatch(service, size);
}

void stop_signal_handler(int /*signo*/) {
    // Only the program's own stop ends the service, and the thread looks at
    // that itself once its wait is interrupted.
}

void service_install_stop_handler() {
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    action.sa_flags = 0;  // no SA_RESTART: the stop must end a wait
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

bool service_running(const Service& service) { return service.thread.started; }

void nvm_service_stop(Service* service) {
    if (!service->thread.started)
        return;
    service->stop_requested.store(true);
    pthread_kill(service->thread.id, SIGUSR1);
    service_join(service);
}

void service_join(Service* service) {
    if (!service->thread.started)
        return;
    pthread_join(service->thread.id, nullptr);
    service->thread.started = false;
    service->thread.channel = nullptr;
}

void* ipc_linux(void* arg) {
    auto* s = static_cast<Service*>(arg);
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    action.sa_flags = 0;  // no SA_RESTART: the stop must end a wait
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
        log_system_error("Unable to setup signal handler");
        ept_close(s->thread.channel);
        return nullptr;
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &s->thread.wait_mask);
    sigdelset(&s->thread.wait_mask, SIGUSR1);
    measure_room(s);
    s->thread.take_early = true;

    if (!handshake(s)) {
        if (s->view.loss.load() == SERVICE_NOT_LOST && !stopped_quietly(s))
            log_system_error("ipc_linux: Error in handshake");
        ept_close(s->thread.channel);
        return nullptr;
    }

    // The stop is looked for before every request, not only in the waits:
    // a wait that finds a request already there returns it without taking
    // the pending stop signal, so a firmware that always has its next
    // request waiting would hold the stop off for good.
    while (!stopping(s)) {
        // Room for the reply is made sure of before its request is taken,
        // so that the reply never waits and a request is taken only when
        // its reply can go: a stop that comes meanwhile leaves no request
        // unanswered. (It also keeps the wait off the reply's path.)
        if (!room_for_next_reply(s))
            continue;
        bool hung_up = false;
        int32_t received = take_request(s, &s->thread.request, IPC_MAX_MSG, &hung_up);
        if (received < 0) {
            if (errno != EINTR && ept_error_is_gone(errno) && lost(s, errno))
                break;
            continue;
        }
        if (hung_up) {
            // The firmware sends no more: nothing will arrive, and the end
            // is no message to answer.
            if (lost(s, 0))
                break;
            wait_for_stop(s);
            continue;
        }
        dispatch(s, received);
        if (s->view.loss.load() != SERVICE_NOT_LOST)
            break;
    }
    // What this run wrote is made durable in the flash file itself, so that
    // the journal replays nothing over what others do to it from now on.
    flash_store_stop(&s->store);
    log_fold_flush(true);
    ept_close(s->thread.channel);
    return nullptr;
}

void service_reset_identity(Service* service) {
    // No thread of an earlier start is left to write them (it was joined),
    // and the front end, on this same thread, shows them empty from here on
    // until the new handshake completes.
    ServiceView& view = service->view;
    view.identity_ready.store(false, std::memory_order_relaxed);
    view.device_type.fill(0);
    view.device_version.fill(0);
}

int nvm_service_start(Service* service, Link* link) {
    service_reset_identity(service);
    EptHandle* channel = nullptr;
    if (ept_open(link, &channel, SERVICE_REMOTE_EPT) != 0) {
        report_no_endpoint();
        return -1;
    }
    return service_thread_start(service, channel, link->settings);
}

int service_thread_start(Service* service, EptHandle* channel, const LinkSettings& link) {
    // Non-blocking, so that no read or write can wait where the stop
    // cannot reach it (see wait_for_room).
    int flags = fcntl(channel->fd, F_GETFL);
    if (flags < 0 || fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        report_no_endpoint();
        ept_close(channel);
        return -1;
    }
    ServiceThread& thread = service->thread;
    thread.channel = channel;
    thread.peer_loss_quiet = link.peer_loss_quiet;
    // A write past a file-size limit must be refused like any other failed
    // write, not end the program.
    signal(SIGXFSZ, SIG_IGN);
    // Writes a run before this one left in the journal come first.
    flash_store_start(&service->store, service->settings.store);
    // What an earlier run told is no news of this one.
    service_news_drain(service->view);

    // Written before the thread exists, which orders them before its reads;
    // the thread of an earlier start has been joined.
    service->stop_requested.store(false);
    service->view.loss.store(SERVICE_NOT_LOST);

    // The thread starts with SIGUSR1 blocked (see receive_request).
    sigset_t stop_signal, previous;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signal, &previous);
    int err = pthread_create(&thread.id, nullptr, ipc_linux, service);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) {
        errno = err;
        log_system_error("Failed to create thread");
        ept_close(channel);
        thread.channel = nullptr;
        return -1;
    }
    thread.started = true;
    return 0;
}
