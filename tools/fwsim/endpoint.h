// One endpoint as the firmware sees it: a listening socket, at most one
// program connected to it, and waits that end early when the simulator is
// asked to stop.
#pragma once

#include <cstdint>
#include <string>

#include "exchange_log.h"
#include "hex.h"

enum class Arrival {
    message,  // bytes hold one whole message
    timeout,
    closed,   // the program closed its end
    stopped,  // the simulator is stopping
};

struct Received {
    Arrival arrival = Arrival::timeout;
    Bytes bytes;
};

class Endpoint {
public:
    // name is how the log calls this endpoint ("ep13"); runs_before is the
    // number of runs served before it (by the endpoint it replaces after a
    // restart), so that the log counts on.
    Endpoint(const char* name, int listen_fd, ExchangeLog& log, unsigned runs_before = 0);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Waits for the next program; false when the simulator is stopping.
    bool accept_program();

    // Waits up to timeout_ms (-1: without limit) for one message.
    Received receive(int timeout_ms);

    // One message in one write; false when the program is gone.
    bool send(const uint8_t* data, size_t size);
    bool send(const Bytes& bytes) { return send(bytes.data(), bytes.size()); }

    // Closes the program's connection, if any.
    void hang_up();

    const char* name() const { return name_; }
    unsigned run() const { return run_; }

private:
    void turn_away_second_program();

    const char* name_;
    int listen_fd_;
    int connection_ = -1;
    unsigned run_ = 0;
    ExchangeLog& log_;
};
