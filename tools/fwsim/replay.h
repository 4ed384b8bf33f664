// Replay mode: the firmware's side of a trace written by ecat-companion -t,
// played back against a running program, with every message of the program
// checked against the traced one. A fault seen once on a board becomes a
// run that repeats on any PC.
//
// Of a trace, only its tx lines (the program's messages: checked, ".."
// matching any byte, as in scripted mode) and rx lines (the firmware's:
// sent) count; the other lines are notes. Each endpoint plays its own lines
// in their order, on its own thread: the two conversations keep no order
// between each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint.h"
#include "hex.h"
#include "options.h"

struct TraceMessage {
    int line;             // in the trace file
    uint32_t remote_ept;  // 13 or 14
    bool from_program;    // tx: checked; rx: sent
    uint64_t micros;      // since the traced program started
    BytePattern bytes;    // a firmware message never holds ANY_BYTE
};

struct Trace {
    std::string path;
    int run_line = 0;  // header line of the run played (0: the file has none)
    unsigned runs = 0; // header lines seen
    std::vector<TraceMessage> messages;  // of the last run, in file order
};

// Reads the last run of the trace at path. With ignore_linux_in, the ten
// words of every process-data request (the ones the dashboard's keys set)
// match anything. False with error ("FILE:LINE: what") for a file that
// cannot be read, a line that is not a trace line, a line cut short, or a
// run without messages.
bool load_trace(const std::string& path, bool ignore_linux_in, Trace& trace,
                std::string& error);

class Replay {
public:
    Replay(const Trace& trace, const Options& options, ExchangeLog& log);

    // Thread body for one endpoint: waits for the program, plays that
    // endpoint's messages, then waits for the stop. When both endpoints are
    // done, or at the first difference, the simulator is asked to stop.
    void play_endpoint(Endpoint& endpoint, uint32_t remote_ept);

    // After the stop: true when every traced message was played and matched;
    // else failure says where and how it differed.
    bool passed(std::string& failure) const;

private:
    void fail(const std::string& failure);
    void finish_endpoint();
    bool stopping() const;
    // Waits for the stop, treating a message from the program as one the
    // trace does not have (after the line `after_line`) when check is set.
    void hold(Endpoint& endpoint, bool check, int after_line);
    bool wait_until(std::chrono::steady_clock::time_point when);
    std::string where(int line) const;

    const Trace& trace_;
    const Options& options_;
    ExchangeLog& log_;
    mutable std::mutex lock_;
    std::string failure_;
    bool failed_ = false;
    bool finished_ = false;
    int endpoints_done_ = 0;
};
