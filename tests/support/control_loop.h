// The program's poll loop played by a test: the control server of this
// process served until a condition holds (bounded: a hang fails, it does not
// stall the suite).
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>

#include "control/server.h"

// One turn: poll what the server asks for (at most timeout_ms) and serve it.
inline void pump(int timeout_ms = 20) {
    std::array<pollfd, CONTROL_POLL_FDS> fds{};
    size_t n = control_poll_fds(fds.data(), fds.size());
    poll(fds.data(), n, timeout_ms);
    control_handle(fds.data(), n);
}

// Turns until done() holds; false when it did not within 20 s.
inline bool pump_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pump();
    }
    return true;
}
