#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

int g_pipe[2] = {-1, -1};
int g_session_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int signo) {
    int saved = errno;
    g_signal = signo;
    stop_signal_raise();
    errno = saved;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : STOP_SIGNALS)
        sigaddset(&set, signo);
    return set;
}

bool readable(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    int n;
    while ((n = poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

}  // namespace

bool stop_signal_install() {
    if (pipe(g_pipe) != 0 || pipe(g_session_pipe) != 0)
        return false;
    for (int fd : std::array<int, 4>{g_pipe[0], g_pipe[1], g_session_pipe[0], g_session_pipe[1]}) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        // A full pipe must not block the handler; one byte is all it takes.
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : STOP_SIGNALS)
        if (sigaction(signo, &action, nullptr) != 0)
            return false;
    // A program that goes away mid-write shows up as EPIPE, not our end.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void stop_signal_block_in_this_thread() {
    sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stop_signal_unblock_in_this_thread() {
    sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int stop_signal_fd() { return g_session_pipe[0]; }

void stop_signal_raise() {
    char byte = 's';
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    ignored = write(g_session_pipe[1], &byte, 1);
    (void)ignored;  // a full pipe already says "stop"
}

void stop_signal_restart() {
    char byte = 'r';
    ssize_t ignored = write(g_session_pipe[1], &byte, 1);
    (void)ignored;
}

bool stop_signal_stopping() { return readable(g_pipe[0], 0); }

bool stop_signal_pause(int ms) { return !readable(g_pipe[0], ms); }

void stop_signal_new_session() {
    char bytes[64];
    while (read(g_session_pipe[0], bytes, sizeof bytes) > 0) {
    }
    // A stop that came while draining must still end the next session.
    if (stop_signal_stopping())
        stop_signal_restart();
}

int stop_signal_wait() {
    // The stop writes the session pipe too, so this one wait sees both.
    readable(g_session_pipe[0], -1);
    return g_signal;
}
