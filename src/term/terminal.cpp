#include "term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "loop/wait.h"

namespace {

// What the stop signals' handlers read: process-wide, as handlers must.
// Settings of standard input as found at start; put back at exit.
termios g_saved_termios{};
// Standard output made non-blocking by the screen writer for a write.
std::atomic<bool> g_stdout_made_nonblocking{false};
// What else must not outlive the process (see term_set_signal_cleanup).
void (*volatile g_term_signal_cleanup)() = nullptr;

// Set once g_saved_termios holds settings that were really read: a stop
// signal must never apply the all-zero record.
std::atomic<bool> g_settings_saved{false};
std::atomic<bool> g_raw{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

// Keys read during a wait, handed out by poll_key (main thread only).
std::array<uint8_t, KEY_QUEUE_SIZE> g_key_queue{};
size_t g_key_queue_head = 0;
size_t g_key_queue_count = 0;

// Standard input gave its end or failed: waiting on it again would return
// at once, every time.
bool g_input_ended = false;

// The last wait that ended on its other descriptor saw a key waiting.
bool g_key_seen = false;

// The raw settings, made once by term_enter_raw, applied again on SIGCONT.
termios g_raw_termios{};

// Set by SIGWINCH and SIGCONT, taken by term_take_redraw.
std::atomic<bool> g_redraw_wanted{false};

// Which job-control signals were ignored at start (and stay so).
std::array<bool, TERM_JOB_SIGNALS.size()> g_job_signal_ignored{};

// The terminal as found, the cursor shown, attributes off. Only
// async-signal-safe calls: it runs in signal handlers.
void give_back_terminal() {
    if (g_stdout_made_nonblocking.load()) {
        int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0)
            fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (g_settings_saved.load())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    ssize_t written = write(STDOUT_FILENO, TERM_SCREEN_RESET, sizeof TERM_SCREEN_RESET - 1);
    (void)written;
}

// Runs on whichever thread the signal reached, so only async-signal-safe
// calls. Ending the process here loses nothing that the firmware was told
// is stored: the service syncs a write to disk before it acknowledges it.
void end_giving_back_terminal(int signo) {
    void (*cleanup)() = g_term_signal_cleanup;
    if (cleanup != nullptr)
        cleanup();
    give_back_terminal();
    // Ended by the signal itself, so that the parent sees why. It is blocked
    // while this handler runs and strikes with its default action on return.
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(signo, &fatal, nullptr);
    raise(signo);
}

void install_job_handler(int signo);

// After a stop (or one the system discarded): the stop handlers back, raw
// mode again, and the screen to be drawn whole. Raw only in the
// foreground: in the background the terminal is the shell's, and the next
// fg continues us once more.
void resume_after_stop() {
    for (size_t i = 0; i < TERM_JOB_SIGNALS.size(); ++i)
        if (!g_job_signal_ignored[i])
            install_job_handler(TERM_JOB_SIGNALS[i]);
    if (g_settings_saved.load() && tcgetpgrp(STDIN_FILENO) == getpgrp())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios);
    g_redraw_wanted.store(true);
}

// A stop: the terminal given back, then the stop itself by the signal's
// default action, right here: unblocking the signal lets it strike. The
// process goes on from here when continued, or at once when the system
// discards the stop (a process group without a parent in its session).
void stop_giving_back_terminal(int signo) {
    int saved_errno = errno;
    // In the background (SIGTTIN, SIGTTOU) the terminal is the shell's now:
    // it is left alone.
    if (tcgetpgrp(STDIN_FILENO) == getpgrp())
        give_back_terminal();
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(signo, &stop, nullptr);
    raise(signo);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    resume_after_stop();
    errno = saved_errno;
}

void on_continue(int /*signo*/) {
    int saved_errno = errno;
    resume_after_stop();
    errno = saved_errno;
}

void on_resize(int /*signo*/) { g_redraw_wanted.store(true); }

sigset_t handled_signals() {
    sigset_t all;
    sigemptyset(&all);
    for (int signo : TERM_STOP_SIGNALS)
        sigaddset(&all, signo);
    return all;
}

void install_job_handler(int signo) {
    struct sigaction action {};
    action.sa_handler = stop_giving_back_terminal;
    action.sa_mask = handled_signals();  // one give-back at a time
    sigaction(signo, &action, nullptr);
}

bool ignored_at_start(int signo) {
    struct sigaction found {};
    return sigaction(signo, nullptr, &found) == 0 && found.sa_handler == SIG_IGN;
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = end_giving_back_terminal;
    action.sa_mask = handled_signals();
    for (int signo : TERM_ENDING_SIGNALS) {
        // A signal ignored at start (nohup, a background job) stays ignored.
        if (ignored_at_start(signo))
            continue;
        sigaction(signo, &action, nullptr);
    }
    for (size_t i = 0; i < TERM_JOB_SIGNALS.size(); ++i) {
        g_job_signal_ignored[i] = ignored_at_start(TERM_JOB_SIGNALS[i]);
        if (!g_job_signal_ignored[i])
            install_job_handler(TERM_JOB_SIGNALS[i]);
    }
    struct sigaction redraw {};
    redraw.sa_handler = on_continue;
    redraw.sa_flags = SA_RESTART;
    redraw.sa_mask = handled_signals();
    sigaction(SIGCONT, &redraw, nullptr);
    redraw.sa_handler = on_resize;
    sigaction(SIGWINCH, &redraw, nullptr);
}

}  // namespace

void term_restore() {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_raw.store(false);
}

void term_note_stdout_nonblocking(bool nonblocking) {
    g_stdout_made_nonblocking.store(nonblocking);
}

void term_set_signal_cleanup(void (*cleanup)()) { g_term_signal_cleanup = cleanup; }

bool term_is_raw() { return g_raw.load(); }

void term_enter_raw() {
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0)
        g_settings_saved.store(true);
    atexit(term_restore);
    // Before the switch: from the first raw moment on, a stop signal finds
    // the way back.
    install_stop_handlers();
    g_raw_termios = g_saved_termios;
    cfmakeraw(&g_raw_termios);
    // TCSANOW keeps keys typed during the start-up pause queued for us.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios) == 0)
        g_raw.store(true);
}

void term_ignore_harmless_signals() {
    for (int signo : {SIGPIPE, SIGXFSZ, SIGUSR1})
        signal(signo, SIG_IGN);
}

bool term_take_redraw() { return g_redraw_wanted.exchange(false); }

TermSize term_size() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || (size.ws_col == 0 && size.ws_row == 0))
        return TermSize{80, 24};
    return TermSize{size.ws_col, size.ws_row};
}

int poll_key() {
    if (g_key_queue_count > 0) {
        uint8_t key = g_key_queue[g_key_queue_head];
        g_key_queue_head = (g_key_queue_head + 1) % KEY_QUEUE_SIZE;
        --g_key_queue_count;
        return key;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval no_wait{0, 0};
    if (select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &no_wait) <= 0)
        return 0;
    g_key_seen = false;
    unsigned char byte = 0;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0)
        return static_cast<int>(n);
    return byte;
}

bool term_key_seen() { return g_key_seen; }

bool term_keep_key(uint8_t key) {
    if (g_key_queue_count == KEY_QUEUE_SIZE)
        return false;
    g_key_queue[(g_key_queue_head + g_key_queue_count) % KEY_QUEUE_SIZE] = key;
    ++g_key_queue_count;
    return true;
}

size_t term_kept_keys() { return g_key_queue_count; }

int term_wait_key(int fd, int timeout_ms) { return term_wait_key_for(fd, POLLIN, timeout_ms); }

int term_wait_key_for(int fd, short events, int timeout_ms) {
    timespec start{};
    if (timeout_ms >= 0)
        clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int remaining = -1;
        if (timeout_ms >= 0) {
            long elapsed = ms_since(start);
            remaining = elapsed >= timeout_ms ? 0 : static_cast<int>(timeout_ms - elapsed);
        }
        // A negative descriptor is skipped by poll.
        std::array<pollfd, 2> watched{{{fd, static_cast<short>(events | POLLRDHUP), 0},
                                       {g_input_ended ? -1 : STDIN_FILENO, POLLIN, 0}}};
        int ready = wait_poll(watched.data(), watched.size(), remaining);
        if (ready == WAIT_WOKEN)
            return TERM_WAIT_WOKEN;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            // No wait is possible at all: let the caller go on as if it were over.
            return fd >= 0 ? TERM_WAIT_READY : 0;
        }
        if (ready == 0)
            return 0;
        g_key_seen = (watched[1].revents & POLLIN) != 0;
        if ((watched[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0)
            return TERM_WAIT_HUNG_UP;
        if (watched[0].revents != 0)
            return TERM_WAIT_READY;
        if (watched[1].revents & POLLNVAL) {
            g_input_ended = true;
            continue;
        }
        uint8_t byte = 0;
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n > 0 && byte != 0)
            return byte;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            g_input_ended = true;
    }
}
