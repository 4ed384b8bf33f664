#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int g_pipe[2] = {-1, -1};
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

}  // namespace

bool stop_signal_install() {
    if (pipe(g_pipe) != 0)
        return false;
    for (int fd : g_pipe) {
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

int stop_signal_fd() { return g_pipe[0]; }

void stop_signal_raise() {
    char byte = 's';
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;  // a full pipe already says "stop"
}

int stop_signal_wait() {
    pollfd ready{g_pipe[0], POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    return g_signal;
}
