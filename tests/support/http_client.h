// A plain HTTP/1.1 client for tests, on 127.0.0.1: sends the bytes a test
// writes, reads responses framed by their Content-Length. Every wait is
// bounded (20 s): a hang fails the test, it does not stall the suite.
#pragma once

#include <optional>
#include <string>

struct HttpResponse {
    int status = 0;
    std::string head;  // the status line and the header lines, with the blank line
    std::string body;
    // A header's value (the first of that name, any case), or "" when none.
    std::string header(const std::string& name) const;
};

class HttpConnection {
public:
    explicit HttpConnection(int port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // The next response; no body is read when it answers a HEAD
    // (head_request). nullopt when the connection closed first, or after
    // the bound.
    std::optional<HttpResponse> response(bool head_request = false);
    // True when the server closed the connection (within the bound) with
    // nothing more sent.
    bool closed_by_server();

private:
    bool fill();  // reads what comes; false at the end or after the bound
    int fd_ = -1;
    std::string received_;
};

// One GET on a fresh connection.
std::optional<HttpResponse> http_get(int port, const std::string& path);
