#include "link/library_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace {

// Made once and kept: the pipe that stands in for standard error while the
// library runs, and the copy of the real standard error that the log
// writes to meanwhile (a copy that may be in use by a line of the service
// thread is never closed, only pointed anew).
std::array<int, 2> g_pipe{-1, -1};
int g_real_stderr = -1;

constexpr size_t LINE_MAX_TAKEN = 200;

void tell_lines(int fd) {
    std::array<char, 4096> chunk{};
    std::array<char, LINE_MAX_TAKEN + 1> line{};
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = chunk[static_cast<size_t>(i)];
            if (c == '\n') {
                line[used] = '\0';
                if (used != 0)
                    log_library_line(line.data());
                used = 0;
            } else if (c != '\r' && used < LINE_MAX_TAKEN) {
                line[used++] = c;
            }
        }
    }
    if (used != 0) {
        line[used] = '\0';
        log_library_line(line.data());
    }
}

}  // namespace

bool library_lines_begin() {
    if (g_pipe[0] < 0 && pipe2(g_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe = {-1, -1};
        return false;
    }
    if (g_real_stderr < 0)
        g_real_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    else if (dup3(STDERR_FILENO, g_real_stderr, O_CLOEXEC) < 0)
        return false;
    if (g_real_stderr < 0)
        return false;
    fflush(stderr);
    log_divert(g_real_stderr);
    if (dup2(g_pipe[1], STDERR_FILENO) < 0) {
        log_divert(-1);
        return false;
    }
    return true;
}

void library_lines_end(bool begun) {
    if (!begun)
        return;
    int saved_errno = errno;
    fflush(stderr);
    dup2(g_real_stderr, STDERR_FILENO);
    log_divert(-1);
    tell_lines(g_pipe[0]);
    errno = saved_errno;
}
