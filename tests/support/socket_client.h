// A client of the control socket for tests: connects, sends request lines,
// reads reply lines and parses them with the test's own JSON reader. While
// it waits it calls `turn` (default: a 20 ms poll on its socket), so that a
// test that is itself the server can serve meanwhile. Every wait is bounded
// (20 s): a hang fails the test, it does not stall the suite.
#pragma once

#include <functional>
#include <string>

#include "json_value.h"

class SocketClient {
public:
    using Turn = std::function<void()>;

    // Connects to path; connected() false when it could not.
    explicit SocketClient(const std::string& path, Turn turn = nullptr);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends bytes whole; false when the socket refused them.
    bool send_bytes(const std::string& bytes);
    // Takes what has arrived (up to 1 MiB), without waiting.
    void take();
    // Bytes received and not yet taken as lines.
    std::string& received() {
        received_.erase(0, taken_);
        taken_ = 0;
        return received_;
    }
    bool has_line() const;
    bool eof() const { return eof_; }

    // Turns until done() holds; false after the bound.
    bool wait_until(const std::function<bool()>& done);
    // The next line without its line feed; "" when none came.
    std::string line();
    // The next line, parsed (a failed expectation when it is not JSON).
    JsonValue reply();
    JsonValue ask(const std::string& request);
    // True when the server closed the connection (within the bound).
    bool closed_by_server();

private:
    int fd_ = -1;
    Turn turn_;
    std::string received_;
    size_t taken_ = 0;  // bytes of received_ already given out as lines
    bool eof_ = false;
};
