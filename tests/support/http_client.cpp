#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace {

constexpr int BOUND_MS = 20000;

std::string lower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
    std::string wanted = lower(name) + ":";
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t end = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, end - at - 2);
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            return value;
        }
        at = end;
    }
    return "";
}

HttpConnection::HttpConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0)
        close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool HttpConnection::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, BOUND_MS) <= 0)
        return false;
    char buffer[65536];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<HttpResponse> HttpConnection::response(bool head_request) {
    size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return std::nullopt;
    HttpResponse r;
    r.head = received_.substr(0, end + 4);
    received_.erase(0, end + 4);
    if (r.head.compare(0, 9, "HTTP/1.1 ") != 0)
        return std::nullopt;
    r.status = std::atoi(r.head.c_str() + 9);
    size_t length =
        head_request ? 0 : std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    while (received_.size() < length)
        if (!fill())
            return std::nullopt;
    r.body = received_.substr(0, length);
    received_.erase(0, length);
    return r;
}

bool HttpConnection::closed_by_server() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char byte;
        ssize_t n = read(fd_, &byte, 1);
        if (n == 0)
            return received_.empty();
        if (n < 0)
            return false;
        received_.push_back(byte);
    }
    return false;
}

std::optional<HttpResponse> http_get(int port, const std::string& path) {
    HttpConnection c(port);
    if (!c.connected() || !c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        return std::nullopt;
    return c.response();
}
