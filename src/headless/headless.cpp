#include "headless/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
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

// Whether the identity of the session under way has been told, and the
// status that tells the session (the firmware found, then serving it).
bool g_identity_told = false;
std::array<char, STATUS_SIZE> g_session_status{};

// A reply that has not come this long after the exchange began is told
// (a log line and the status): the firmware has stopped answering its
// process data, while the program itself is well.
constexpr int SILENT_MS = 2000;
// The wait for this exchange's reply began (the first wait of the
// exchange: a reply read without a wait starts none), and when.
bool g_reply_awaited = false;
timespec g_awaited_since{};
bool g_silence_told = false;

// The watchdog's pace: a timer that every wait of the main thread watches
// (wait_watch_add), so that WATCHDOG=1 comes from the main loop itself,
// whatever the period and whatever the firmware does; a loop that is stuck
// outside its waits sends none. -1: no watchdog asked.
int g_watchdog_timer = -1;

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

// One shot, a whole period after the last message: two messages never come
// closer than the period, however late a wait served the timer.
void arm_watchdog() {
    uint64_t us = notify_watchdog_period_us();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    timerfd_settime(g_watchdog_timer, 0, &when, nullptr);
}

bool on_watchdog_timer(int fd, short /*revents*/) {
    uint64_t expirations = 0;
    ssize_t got = read(fd, &expirations, sizeof expirations);
    (void)got;
    notify_watchdog();
    arm_watchdog();
    return false;  // the wait goes on
}

void start_watchdog() {
    if (g_watchdog_timer >= 0 || notify_watchdog_period_us() == 0)
        return;
    g_watchdog_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_watchdog_timer < 0 || !wait_watch_add(g_watchdog_timer, POLLIN, on_watchdog_timer)) {
        log_system_error("Cannot keep the watchdog's pace");
        return;
    }
    notify_watchdog();
    arm_watchdog();
}

void begin() {
    // Standard error may be a pipe that its reader closed: a failed line is
    // no reason to end.
    signal(SIGPIPE, SIG_IGN);
    install_stop_signals();
    // The command line and the paths are checked and the control socket is
    // up: the program serves. Waiting for the firmware is a state of the
    // running service (its status), never a start that holds the boot up.
    notify_open();
    notify_send("READY=1");
    notify_status("looking for the firmware");
    start_watchdog();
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
    snprintf(g_session_status.data(), g_session_status.size(), "serving %s %s", type.data(),
             version.data());
    if (!g_silence_told)
        notify_status(g_session_status.data());
}

void tell_silence() {
    g_silence_told = true;
    log_event(LogLevel::warning, "No process-data reply for %d s", SILENT_MS / 1000);
    std::array<char, STATUS_SIZE> status{};
    snprintf(status.data(), status.size(),
             "firmware silent: no process-data reply for more than %d s", SILENT_MS / 1000);
    notify_status(status.data());
}

// After each exchange that waited for its reply.
void end_reply_wait(bool replied) {
    if (!g_reply_awaited)
        return;
    g_reply_awaited = false;
    if (!g_silence_told)
        return;
    g_silence_told = false;
    if (!replied)
        return;  // gone or ended: the waiting line or the stop says it
    long ms = ms_since(g_awaited_since);
    log_event(LogLevel::event, "Process-data replies again, after %ld.%ld s", ms / 1000,
              ms % 1000 / 100);
    notify_status(g_session_status.data());
}

// A firmware that is slow to answer its process data still has its
// identity told, at the latest when the wait looks at the service again;
// one that stays silent is told once, SILENT_MS after the wait began.
int wait_reply(Exchange* exchange, int fd, short events, int timeout_ms) {
    tell_identity(exchange->service);
    g_unwaited_exchanges = 0;
    if (!g_reply_awaited) {
        g_reply_awaited = true;
        clock_gettime(CLOCK_MONOTONIC, &g_awaited_since);
    }
    int limit = timeout_ms;
    if (!g_silence_told) {
        long left = SILENT_MS - ms_since(g_awaited_since);
        if (left <= 0)
            tell_silence();
        else if (limit < 0 || left < limit)
            limit = static_cast<int>(left);
    }
    pollfd reply{fd, static_cast<short>(events | POLLRDHUP), 0};
    int ready = wait_poll(&reply, 1, limit);
    if (ready > 0 && (reply.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0)
        return REPLY_HUNG_UP;
    if (ready > 0)
        return REPLY_ARRIVED;
    return stop_seen() ? EXCHANGE_LEFT : 0;
}

// The pause between two looks for the firmware: up to ms, ended early by
// a stop or a watch that has news (the device directory changed). False
// when stopped.
bool pace(int ms) {
    int ready = wait_poll(nullptr, 0, ms);
    (void)ready;  // time up, woken or interrupted: the stop says which
    return !stop_seen();
}

// The pace between two exchanges: the whole period, however long, unless
// a stop ends it (false) or the service has lost its endpoint (the next
// exchange finds that). Other news of the service (its identity) is told
// and the wait goes on.
bool pace_exchanges(Exchange* exchange, int ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        long left = ms - ms_since(start);
        if (left <= 0)
            return !stop_seen();
        int ready = wait_poll(nullptr, 0, static_cast<int>(left));
        if (stop_seen())
            return false;
        if (ready != WAIT_WOKEN)
            continue;
        tell_identity(exchange->service);
        FirmwareLoss loss{};
        if (exchange_service_lost(*exchange, &loss))
            return true;
    }
}

SessionEnd session(Exchange* exchange, FirmwareLoss* loss) {
    g_identity_told = false;
    g_reply_awaited = false;
    g_silence_told = false;
    const int core = exchange->channel.remote_proc_id;
    log_event(LogLevel::event, "Firmware found on core %d", core);
    snprintf(g_session_status.data(), g_session_status.size(),
             "firmware found on core %d, waiting for its handshake", core);
    notify_status(g_session_status.data());
    for (;;) {
        if (stop_seen())
            return SessionEnd::left;
        int result = exchange_once(exchange, wait_reply, loss);
        end_reply_wait(result == 0);
        if (result == EXCHANGE_LEFT)
            return SessionEnd::left;
        if (result == EXCHANGE_GONE)
            return SessionEnd::firmware_gone;
        if (result != 0) {
            log_line(LogLevel::error, "Stopping: the process-data exchange failed");
            return SessionEnd::failed;
        }
        tell_identity(exchange->service);
        // At period 0 there is no pace: the reply's wait serves the
        // watches, and when the replies come without one, a look now and
        // then.
        const int period_ms = exchange->settings.period_ms;
        if (period_ms > 0) {
            if (!pace_exchanges(exchange, period_ms))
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

bool pause_for_firmware(int ms) { return pace(ms); }

}  // namespace

bool headless_stop_requested() { return g_stop_signal.load() != 0; }

const FrontEnd HEADLESS_FRONT_END{
    begin, session, show_waiting, pause_for_firmware, HEADLESS_CANNOT_GO_ON, true};
