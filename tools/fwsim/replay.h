// Replay mode: the firmware's side of a trace written by ecat-companion -t,
// played back against a running program, with every message of the program
// checked against the traced one. A fault seen once on a board becomes a
// run that repeats on any PC.
//
// Of a trace's last run, the tx lines (the program's messages: checked,
// ".." matching any byte, as in scripted mode), the rx lines (the
// firmware's: sent) and the hang-ups count, and the opens cut it into
// firmware runs: when the program opens an endpoint that it had already
// opened, the firmware had gone and come back (a restart seen with -r).
// Within a firmware run, each endpoint plays its own lines in their order,
// on its own thread: the two conversations keep no order between each
// other. At the end of a firmware run both endpoints meet: then the
// firmware hangs up where the trace says it went (a hang-up, or a send of
// the program that failed), the program is waited for to close the other
// endpoints, and the next firmware run waits for the program to open again.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint.h"
#include "options.h"
#include "trace_reader.h"

// The lines of one endpoint in one firmware run.
struct ReplayPart {
    bool opened = false;                    // the program opened the endpoint in this run
    bool gone = false;                      // the firmware went away here: hang up at the end
    std::vector<const TraceEvent*> events;  // tx, rx and hang-up, in order
};

struct ReplayRun {
    std::array<ReplayPart, 2> parts;  // ep13, ep14
};

// The firmware runs of a trace's events; runs without a message are left
// out (an endpoint opened and closed again because its partner was not
// there yet).
std::vector<ReplayRun> replay_runs_of(const Trace& trace);

class Replay {
public:
    Replay(const Trace& trace, const Options& options, ExchangeLog& log);

    // Thread body for one endpoint: plays that endpoint's part of every
    // firmware run, then waits for the stop. When both endpoints are done,
    // or at the first difference, the simulator is asked to stop.
    void play_endpoint(Endpoint& endpoint, uint32_t remote_ept);

    // After the stop: true when every traced message was played and matched;
    // else failure says where and how it differed.
    bool passed(std::string& failure) const;

private:
    bool play_part(Endpoint& endpoint, const ReplayPart& part,
                   std::chrono::steady_clock::time_point& previous_at, uint64_t& previous_micros);
    bool program_left_before_a_word(Endpoint& endpoint, int line);
    bool end_firmware_run(Endpoint& endpoint, size_t run_index, size_t side);
    bool meet(size_t run_index, size_t side);
    void fail(const std::string& failure);
    void finish_endpoint();
    bool stopping() const;
    // Waits for the stop, treating a message from the program as one the
    // trace does not have (after the line `after_line`) when check is set.
    void hold(Endpoint& endpoint, bool check, int after_line);
    bool wait_until(std::chrono::steady_clock::time_point when);
    std::string where(int line) const;

    const Trace& trace_;
    std::vector<ReplayRun> runs_;
    const Options& options_;
    ExchangeLog& log_;
    mutable std::mutex lock_;
    std::condition_variable met_;
    std::array<size_t, 2> runs_ended_{0, 0};  // per endpoint
    std::string failure_;
    bool failed_ = false;
    bool finished_ = false;
    int endpoints_done_ = 0;
};
