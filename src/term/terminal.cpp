#include "term/terminal.h"

#include <poll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "loop/wait.h"

termios g_saved_termios{};

void (*volatile g_term_signal_cleanup)() = nullptr;

namespace {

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

// Runs on whichever thread the signal reached, so only async-signal-safe
// calls. Ending the process here loses nothing that the firmware was told
// is stored: the service syncs a write to disk before it acknowledges it.
void give_back_terminal(int signo) {
    void (*cleanup)() = g_term_signal_cleanup;
    if (cleanup != nullptr)
        cleanup();
    if (g_settings_saved.load())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    ssize_t written = write(STDOUT_FILENO, TERM_SCREEN_RESET, sizeof TERM_SCREEN_RESET - 1);
    (void)written;
    // Ended by the signal itself, so that the parent sees why. It is blocked
    // while this handler runs and strikes with its default action on return.
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(signo, &fatal, nullptr);
    raise(signo);
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = give_back_terminal;
    sigemptyset(&action.sa_mask);
    for (int signo : TERM_STOP_SIGNALS)
        sigaddset(&action.sa_mask, signo);  // one give-back at a time
    for (int signo : TERM_STOP_SIGNALS) {
        struct sigaction found {};
        // A signal ignored at start (nohup, a background job) stays ignored.
        if (sigaction(signo, nullptr, &found) == 0 && found.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

long elapsed_ms(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

}  // namespace

void term_restore() {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_raw.store(false);
}

bool term_is_raw() { return g_raw.load(); }

void term_enter_raw() {
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0)
        g_settings_saved.store(true);
    atexit(term_restore);
    // Before the switch: from the first raw moment on, a stop signal finds
    // the way back.
    install_stop_handlers();
    termios raw = g_saved_termios;
    cfmakeraw(&raw);
    // TCSANOW keeps keys typed during the start-up pause queued for us.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        g_raw.store(true);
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
    unsigned char byte = 0;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0)
        return static_cast<int>(n);
    return byte;
}

bool term_keep_key(uint8_t key) {
    if (g_key_queue_count == KEY_QUEUE_SIZE)
        return false;
    g_key_queue[(g_key_queue_head + g_key_queue_count) % KEY_QUEUE_SIZE] = key;
    ++g_key_queue_count;
    return true;
}

size_t term_kept_keys() { return g_key_queue_count; }

int term_wait_key(int fd, int timeout_ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int remaining = -1;
        if (timeout_ms >= 0) {
            long elapsed = elapsed_ms(start);
            remaining = elapsed >= timeout_ms ? 0 : static_cast<int>(timeout_ms - elapsed);
        }
        // A negative descriptor is skipped by poll.
        std::array<pollfd, 2> watched{{{fd, POLLIN, 0},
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
