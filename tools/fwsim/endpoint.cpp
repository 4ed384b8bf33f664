#include "endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "stop_signal.h"

namespace {

// Larger than any message of the protocol, so that an oversized one from
// the program is seen whole (MSG_TRUNC gives its real size in any case).
constexpr size_t RECEIVE_BUFFER = 4096;

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Endpoint::Endpoint(const char* name, int listen_fd, ExchangeLog& log, unsigned runs_before)
    : name_(name), listen_fd_(listen_fd), run_(runs_before), log_(log) {}

Endpoint::~Endpoint() {
    hang_up();
    close(listen_fd_);
}

bool Endpoint::accept_program() {
    hang_up();
    pollfd waits[2] = {{stop_signal_fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log_.note("%s: waiting for the program failed: %s", name_, strerror(errno));
            return false;
        }
        if (waits[0].revents != 0)
            return false;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;  // the caller gave up before we took it
        connection_ = fd;
        ++run_;
        log_.note("%s: run %u: program connected", name_, run_);
        return true;
    }
}

void Endpoint::turn_away_second_program() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    close(fd);
    log_.note("%s: turned away a second program; run %u is still connected", name_, run_);
}

Received Endpoint::receive(int timeout_ms) {
    Received result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd waits[3] = {
        {stop_signal_fd(), POLLIN, 0}, {connection_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (;;) {
        int wait_ms = timeout_ms < 0 ? -1 : remaining_ms(deadline);
        int ready = poll(waits, 3, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_.note("%s: wait failed: %s", name_, strerror(errno));
            result.arrival = Arrival::closed;
            return result;
        }
        if (ready == 0) {
            result.arrival = Arrival::timeout;
            return result;
        }
        if (waits[0].revents != 0) {
            result.arrival = Arrival::stopped;
            return result;
        }
        if (waits[1].revents == 0) {
            // Only a program that connects while ours is still there is
            // turned away. When ours has just gone, its hang-up shows in this
            // same poll and is taken first, so that a quick restart of the
            // program becomes the next run.
            if (waits[2].revents != 0)
                turn_away_second_program();
            continue;
        }

        result.bytes.resize(RECEIVE_BUFFER);
        ssize_t size = recv(connection_, result.bytes.data(), result.bytes.size(), MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            result.bytes.clear();
            result.arrival = Arrival::closed;
            return result;
        }
        // A zero-byte read is the end of the connection, unless the program
        // really sent an empty message and is still there.
        if (size == 0 && (waits[1].revents & (POLLHUP | POLLERR)) != 0) {
            result.bytes.clear();
            result.arrival = Arrival::closed;
            return result;
        }
        result.bytes.resize(static_cast<size_t>(size) < RECEIVE_BUFFER ? static_cast<size_t>(size)
                                                                       : RECEIVE_BUFFER);
        result.arrival = Arrival::message;
        return result;
    }
}

bool Endpoint::send(const uint8_t* data, size_t size) {
    if (connection_ < 0)
        return false;
    ssize_t written = ::send(connection_, data, size, MSG_NOSIGNAL);
    return written == static_cast<ssize_t>(size);
}

void Endpoint::hang_up() {
    if (connection_ >= 0) {
        close(connection_);
        connection_ = -1;
    }
}
