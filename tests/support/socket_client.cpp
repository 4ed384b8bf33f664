#include "socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

SocketClient::SocketClient(const std::string& path, Turn turn) : turn_(std::move(turn)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        close(fd_);
        fd_ = -1;
        return;
    }
    strcpy(address.sun_path, path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

SocketClient::~SocketClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool SocketClient::send_bytes(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

void SocketClient::take() {
    char buffer[65536];
    // A bounded number of reads: a server that streams (a watch) as fast as
    // we read would otherwise keep this loop going for ever.
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            eof_ = true;
        return;
    }
}

bool SocketClient::has_line() const { return received_.find('\n', taken_) != std::string::npos; }

bool SocketClient::wait_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (turn_) {
            turn_();
        } else {
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    return true;
}

std::string SocketClient::line() {
    wait_until([&] {
        take();
        return has_line() || eof_;
    });
    size_t end = received_.find('\n', taken_);
    if (end == std::string::npos)
        return "";
    std::string out = received_.substr(taken_, end - taken_);
    // Lines are taken from the front without moving the rest each time: a
    // watch can queue megabytes of them.
    taken_ = end + 1;
    if (taken_ >= received_.size() / 2) {
        received_.erase(0, taken_);
        taken_ = 0;
    }
    return out;
}

JsonValue SocketClient::reply() {
    std::string text = line();
    std::string error;
    auto value = parse_json(text, &error);
    EXPECT_TRUE(value.has_value()) << "not JSON (" << error << "): " << text;
    return value.value_or(JsonValue{});
}

JsonValue SocketClient::ask(const std::string& request) {
    EXPECT_TRUE(send_bytes(request + "\n"));
    return reply();
}

bool SocketClient::closed_by_server() {
    return wait_until([&] {
        take();
        return eof_;
    });
}
