#include "headless/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "exchange/exchange.h"
#include "loop/wait.h"
#include "notify/sd_notify.h"
#include "service/service.h"

namespace {

constexpr std::array<int, 3> STOP_SIGNALS{SIGTERM, SIGINT, SIGHUP};
constexpr size_t TEXT_SIZE = DEVICE_TYPE_LEN + 1;
constexpr size_t STATUS_SIZE = 160;

// The stop: the handler notes the signal and writes a byte to the pipe,
// which every wait of the main thread watches (wait_watch_add).
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");
std::array<int, 2> g_stop_pipe{-1, -1};
bool g_stop_seen = false;

// At period 0 most replies are there as soon as the request has gone out
// and are read without a wait; the watches (clients, the stop's pipe) are
// then served by a look of their own after this many exchanges in a row
// that did not wait. The stop itself is a flag looked at before every
// exchange.
constexpr int UNWAITED_EXCHANGES_MAX = 16;
int g_unwaited_exchanges = 0;

// Whether this run has been READY=1 yet, and whether the identity of the
// session under way has been told.
bool g_ready_sent = false;
bool g_identity_told = false;

void on_stop_signal(int signo) {
    int saved = errno;
    g_stop_signal.store(signo);
    char byte = 0;
    ssize_t written = write(g_stop_pipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

// Seen by the main thread: told once, to the log and the manager.
bool stop_seen() {
    int signo = g_stop_signal.load();
    if (signo == 0)
        return false;
    if (!g_stop_seen) {
        g_stop_seen = true;
        notify_send("STOPPING=1");
        log_event(LogLevel::event, "Stopping (%s)", strsignal(signo));
    }
    return true;
}

bool on_stop_pipe(int fd, short /*revents*/) {
    std::array<char, 16> drained{};
    while (read(fd, drained.data(), drained.size()) > 0) {
    }
    return stop_seen();
}

void install_stop_signals() {
    if (pipe2(g_stop_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        log_system_error("Cannot make the stop signals' pipe");
        return;
    }
    wait_watch_add(g_stop_pipe[0], POLLIN, on_stop_pipe);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait ends at once
    for (int signo : STOP_SIGNALS) {
        struct sigaction found {};
        // A signal ignored at start (nohup) stays ignored.
        if (sigaction(signo, nullptr, &found) == 0 && found.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

void begin() {
    // Standard error may be a pipe that its reader closed: a failed line is
    // no reason to end.
    signal(SIGPIPE, SIG_IGN);
    install_stop_signals();
    notify_open();
}

// Texts from the firmware, made fit for one log line: control bytes show
// as '?'.
const char* printable(const char* text, std::array<char, TEXT_SIZE>* out) {
    size_t i = 0;
    for (; i + 1 < out->size() && text[i] != '\0'; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        (*out)[i] = (byte < 0x20 || byte == 0x7F) ? '?' : text[i];
    }
    (*out)[i] = '\0';
    return out->data();
}

// Once per session, when the service thread has the identity (empty texts
// included: the handshake is done all the same).
void tell_identity(const ServiceView* service) {
    if (g_identity_told || service == nullptr ||
        !service->identity_ready.load(std::memory_order_acquire))
        return;
    g_identity_told = true;
    std::array<char, TEXT_SIZE> type{};
    std::array<char, TEXT_SIZE> version{};
    printable(service->device_type.data(), &type);
    printable(service->device_version.data(), &version);
    log_event(LogLevel::event, "Identity received: type \"%s\", version \"%s\"", type.data(),
              version.data());
    if (!g_ready_sent) {
        g_ready_sent = true;
        notify_send("READY=1");
    }
    std::array<char, STATUS_SIZE> status{};
    snprintf(status.data(), status.size(), "serving %s %s", type.data(), version.data());
    notify_status(status.data());
}

// The manager watches from the end of the start-up on (READY=1); before,
// a firmware that is late is no hang of ours.
void watchdog_tick() {
    if (g_ready_sent)
        notify_watchdog_tick();
}

// A firmware that is slow to answer its process data still has its
// identity told, at the latest when the wait looks at the service again.
int wait_reply(Exchange* exchange, int fd, short events, int timeout_ms) {
    tell_identity(exchange->service);
    g_unwaited_exchanges = 0;
    pollfd reply{fd, static_cast<short>(events | POLLRDHUP), 0};
    int ready = wait_poll(&reply, 1, timeout_ms);
    if (ready > 0 && (reply.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0)
        return REPLY_HUNG_UP;
    if (ready > 0)
        return REPLY_ARRIVED;
    return stop_seen() ? EXCHANGE_LEFT : 0;
}

// The pace: up to ms, ended early only by a stop. False when stopped.
bool pace(int ms) {
    int ready = wait_poll(nullptr, 0, ms);
    (void)ready;  // time up, woken or interrupted: the stop says which
    return !stop_seen();
}

SessionEnd session(Exchange* exchange, FirmwareLoss* loss) {
    g_identity_told = false;
    log_event(LogLevel::event, "Firmware found on core %d", exchange->channel.remote_proc_id);
    for (;;) {
        if (stop_seen())
            return SessionEnd::left;
        int result = exchange_once(exchange, wait_reply, loss);
        if (result == EXCHANGE_LEFT)
            return SessionEnd::left;
        if (result == EXCHANGE_GONE)
            return SessionEnd::firmware_gone;
        if (result != 0) {
            log_line(LogLevel::error, "Stopping: the process-data exchange failed");
            return SessionEnd::failed;
        }
        tell_identity(exchange->service);
        watchdog_tick();
        // At period 0 there is no pace: the reply's wait serves the
        // watches, and when the replies come without one, a look now and
        // then.
        const int period_ms = exchange->settings.period_ms;
        if (period_ms > 0) {
            if (!pace(period_ms))
                return SessionEnd::left;
        } else if (++g_unwaited_exchanges > UNWAITED_EXCHANGES_MAX) {
            g_unwaited_exchanges = 0;
            wait_poll(nullptr, 0, 0);
        }
    }
}

void show_waiting(const char* reason, bool lost) {
    if (lost)
        log_event(LogLevel::warning, "Firmware lost (%s)", reason);
    else
        log_event(LogLevel::warning, "Waiting for the firmware (%s)", reason);
    std::array<char, STATUS_SIZE> status{};
    snprintf(status.data(), status.size(), "waiting for the firmware: %s", reason);
    notify_status(status.data());
}

// While the firmware is not there the loop is as healthy as while it is.
bool pause_for_firmware(int ms) {
    watchdog_tick();
    return pace(ms);
}

}  // namespace

bool headless_stop_requested() { return g_stop_signal.load() != 0; }

const FrontEnd HEADLESS_FRONT_END{begin, session, show_waiting, pause_for_firmware,
                                  HEADLESS_CANNOT_GO_ON, true};
