#include "fake_firmware.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

SimDir::SimDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ecat-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = pattern;  // mkdtemp makes it 0700
}

SimDir::~SimDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

FakeEndpoint::FakeEndpoint(const SimDir& dir, int remote_ept) {
    path_ = dir.file("rpmsg-raw.2." + std::to_string(remote_ept));
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 4) != 0) {
        perror("fake endpoint");
        abort();
    }
}

FakeEndpoint::~FakeEndpoint() {
    disconnect();
    stop_listening();
}

void FakeEndpoint::stop_listening() {
    if (listen_ >= 0) {
        close(listen_);
        unlink(path_.c_str());
        listen_ = -1;
    }
}

void FakeEndpoint::shutdown_reading() {
    if (conn_ >= 0)
        shutdown(conn_, SHUT_RD);
}

void FakeEndpoint::shutdown_writing() {
    if (conn_ >= 0)
        shutdown(conn_, SHUT_WR);
}

void FakeEndpoint::disconnect() {
    if (conn_ >= 0)
        close(conn_);
    conn_ = -1;
}

bool FakeEndpoint::accept(int timeout_ms) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    disconnect();
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

bool FakeEndpoint::send(const Bytes& message) {
    if (conn_ < 0)
        return false;
    ssize_t n = ::send(conn_, message.data(), message.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(message.size());
}

bool FakeEndpoint::try_send(const Bytes& message) {
    if (conn_ < 0)
        return false;
    ssize_t n = ::send(conn_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(message.size());
}

bool FakeEndpoint::wait_room(int timeout_ms) {
    if (conn_ < 0)
        return false;
    pollfd p{conn_, POLLOUT, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLOUT);
}

std::optional<Bytes> FakeEndpoint::recv(int timeout_ms) {
    if (conn_ < 0)
        return std::nullopt;
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return std::nullopt;
    Bytes buffer(65536);
    ssize_t n = ::recv(conn_, buffer.data(), buffer.size(), 0);
    if (n < 0 || (n == 0 && (p.revents & POLLHUP)))
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

bool FakeEndpoint::closed_by_peer(int timeout_ms) {
    if (conn_ < 0)
        return true;
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    if (!(p.revents & POLLHUP))
        return false;
    char byte;
    return ::recv(conn_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}
