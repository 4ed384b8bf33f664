#include "replay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "link/messages.h"
#include "stop_signal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t SHOWN_BYTES = 32;

// How often a thread that waits for the other endpoint looks for the stop.
constexpr auto MEET_POLL = std::chrono::milliseconds(50);

size_t side_of(uint32_t remote_ept) { return remote_ept == PD_REMOTE_EPT ? 0 : 1; }

const char* direction(const TraceEvent& event) { return event.kind == TraceKind::tx ? "tx" : "rx"; }

bool has_message(const ReplayRun& run) {
    for (const ReplayPart& part : run.parts)
        for (const TraceEvent* event : part.events)
            if (event->kind != TraceKind::hang_up)
                return true;
    return false;
}

bool any_gone(const ReplayRun& run) { return run.parts[0].gone || run.parts[1].gone; }

// The last line of a firmware run's lines, for messages about its end.
int last_line(const ReplayRun& run) {
    int line = 0;
    for (const ReplayPart& part : run.parts)
        if (!part.events.empty())
            line = std::max(line, part.events.back()->line);
    return line;
}

}  // namespace

std::vector<ReplayRun> replay_runs_of(const Trace& trace) {
    std::vector<ReplayRun> runs(1);
    auto next_run = [&runs]() {
        if (has_message(runs.back()))
            runs.emplace_back();
        else
            runs.back() = ReplayRun{};  // opened and closed again, nothing said
    };
    for (const TraceEvent& event : trace.events) {
        size_t side = side_of(event.remote_ept);
        ReplayPart* part = &runs.back().parts[side];
        switch (event.kind) {
            case TraceKind::open:
                // Opened again: the firmware had gone and is back.
                if (part->opened || part->gone)
                    next_run();
                runs.back().parts[side].opened = true;
                break;
            case TraceKind::tx:
            case TraceKind::rx:
                // Messages after a hang-up without an open between them (a
                // trace written by hand): the firmware is back.
                if (part->gone) {
                    next_run();
                    part = &runs.back().parts[side];
                }
                part->events.push_back(&event);
                break;
            case TraceKind::hang_up:
                part->events.push_back(&event);
                part->gone = true;
                break;
            case TraceKind::tx_failed:
                // The program's send failed: the firmware was gone already.
                part->gone = true;
                break;
            default:
                break;
        }
    }
    if (!has_message(runs.back()))
        runs.pop_back();
    return runs;
}

Replay::Replay(const Trace& trace, const Options& options, ExchangeLog& log)
    : trace_(trace), runs_(replay_runs_of(trace)), options_(options), log_(log) {}

std::string Replay::where(int line) const { return trace_.path + ":" + std::to_string(line); }

void Replay::fail(const std::string& failure) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (failed_ || finished_)
            return;  // the first difference is the one reported
        failed_ = true;
        failure_ = failure;
    }
    std::string one_line = failure;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    log_.mismatch("replay: %s", one_line.c_str());
    stop_signal_raise();
    met_.notify_all();
}

void Replay::finish_endpoint() {
    bool all_done = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (++endpoints_done_ == 2 && !failed_) {
            finished_ = true;
            all_done = true;
        }
    }
    if (all_done) {
        log_.note("replay %s: passed, %zu messages", trace_.path.c_str(),
                  trace_message_count(trace_));
        stop_signal_raise();
    }
    met_.notify_all();
}

bool Replay::stopping() const {
    pollfd stop{stop_signal_fd(), POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

bool Replay::passed(std::string& failure) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_)
        return true;
    failure =
        failed_ ? failure_ : trace_.path + ": stopped by a signal before the trace was played out";
    return false;
}

bool Replay::wait_until(Clock::time_point when) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
        if (left.count() <= 0)
            return !stopping();
        pollfd stop{stop_signal_fd(), POLLIN, 0};
        int ready = poll(&stop, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (ready > 0)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void Replay::hold(Endpoint& endpoint, bool check, int after_line) {
    for (;;) {
        if (!check) {
            pollfd stop{stop_signal_fd(), POLLIN, 0};
            if (poll(&stop, 1, -1) > 0)
                return;
            continue;
        }
        Received message = endpoint.receive(-1);
        if (message.arrival != Arrival::message)
            return;  // stopping, or the program has left: both beyond the trace
        fail(where(after_line) + ": after the last " + endpoint.name() +
             " message of the trace, the program sent " + std::to_string(message.bytes.size()) +
             " bytes\n  got      " + hex_dump(message.bytes, 64));
        return;
    }
}

// Both endpoints at the end of firmware run run_index: the firmware goes
// only once both have played their lines, or the program would lose the
// endpoint still being played. False when the simulator is stopping.
bool Replay::meet(size_t run_index, size_t side) {
    std::unique_lock<std::mutex> guard(lock_);
    runs_ended_[side] = run_index + 1;
    met_.notify_all();
    while (runs_ended_[1 - side] < run_index + 1) {
        if (failed_ || finished_)
            return false;
        guard.unlock();
        bool stop = stopping();
        guard.lock();
        if (stop)
            return false;
        met_.wait_for(guard, MEET_POLL);
    }
    return true;
}

bool Replay::play_part(Endpoint& endpoint, const ReplayPart& part, Clock::time_point& previous_at,
                       uint64_t& previous_micros) {
    bool said = false;  // a message of this part went either way
    for (size_t i = 0; i < part.events.size();) {
        const TraceEvent& message = *part.events[i];
        uint64_t gap_micros =
            message.micros > previous_micros ? message.micros - previous_micros : 0;
        std::string at = where(message.line) + ": " + endpoint.name() + " " + direction(message);

        if (message.kind == TraceKind::hang_up) {
            // The hang-up itself comes at the firmware run's end.
            return !options_.replay_traced_pace ||
                   wait_until(previous_at + std::chrono::microseconds(gap_micros));
        }
        if (message.kind == TraceKind::rx) {
            if (options_.replay_traced_pace &&
                !wait_until(previous_at + std::chrono::microseconds(gap_micros)))
                return false;
            Bytes bytes(message.bytes.begin(), message.bytes.end());
            if (!endpoint.send(bytes)) {
                if (!said && program_left_before_a_word(endpoint, message.line)) {
                    continue;  // the same message, on the new connection
                }
                if (!said && stopping())
                    return false;
                fail(at + ": could not send " + std::to_string(bytes.size()) +
                     " bytes: the program is gone");
                return false;
            }
            log_.note("%s replay %s: sent %zu bytes [%s]", endpoint.name(),
                      where(message.line).c_str(), bytes.size(),
                      hex_dump(bytes, SHOWN_BYTES).c_str());
        } else {
            int timeout_ms = static_cast<int>(std::min<uint64_t>(
                options_.reply_timeout_ms + (options_.replay_traced_pace ? gap_micros / 1000 : 0),
                INT32_MAX));
            Received reply = endpoint.receive(timeout_ms);
            switch (reply.arrival) {
                case Arrival::message:
                    break;
                case Arrival::timeout:
                    fail(at + ": nothing from the program within " + std::to_string(timeout_ms) +
                         " ms\n  expected " + pattern_text(message.bytes));
                    return false;
                case Arrival::closed:
                    if (!said && program_left_before_a_word(endpoint, message.line)) {
                        continue;  // the same message, on the new connection
                    }
                    if (!said && stopping())
                        return false;
                    fail(at + ": the program disconnected\n  expected " +
                         pattern_text(message.bytes));
                    return false;
                case Arrival::stopped:
                    return false;
            }
            long diff = first_difference(message.bytes, reply.bytes);
            if (diff >= 0) {
                std::string why = reply.bytes.size() != message.bytes.size() &&
                                          static_cast<size_t>(diff) ==
                                              std::min(reply.bytes.size(), message.bytes.size())
                                      ? "got " + std::to_string(reply.bytes.size()) +
                                            " bytes, expected " +
                                            std::to_string(message.bytes.size())
                                      : "first difference at byte " + std::to_string(diff);
                fail(at + " mismatch, " + why + "\n  expected " + pattern_text(message.bytes) +
                     "\n  got      " + hex_dump(reply.bytes));
                return false;
            }
            log_.note("%s replay %s: got %zu bytes [%s] as traced", endpoint.name(),
                      where(message.line).c_str(), reply.bytes.size(),
                      hex_dump(reply.bytes, SHOWN_BYTES).c_str());
        }
        said = true;
        previous_at = Clock::now();
        previous_micros = message.micros;
        ++i;
    }
    return true;
}

// A program that opens an endpoint and closes it again before a word is
// said on it found the other endpoint not there yet (it opens both or
// none, and the simulator's endpoints appear one after the other): the
// trace leaves such opens out, and the part is played on the program's
// next connection. False when the simulator is stopping.
bool Replay::program_left_before_a_word(Endpoint& endpoint, int line) {
    log_.note(
        "%s replay %s: the program closed the endpoint before a message; waiting for it "
        "to open again",
        endpoint.name(), where(line).c_str());
    endpoint.hang_up();
    return endpoint.accept_program();
}

// A firmware run that ended with the firmware going away: it hangs up the
// endpoints it went from (all of them when the trace does not say), and
// the program, which learns of it, closes the others before it opens
// again. False when the replay ends here.
bool Replay::end_firmware_run(Endpoint& endpoint, size_t run_index, size_t side) {
    const ReplayRun& run = runs_[run_index];
    const ReplayPart& part = run.parts[side];
    if (!meet(run_index, side))
        return false;
    int line = part.events.empty() ? last_line(run) : part.events.back()->line;
    if (part.gone || !any_gone(run)) {
        endpoint.hang_up();
        log_.note("%s replay %s: hung up, as traced", endpoint.name(), where(line).c_str());
        return true;
    }
    // After the program's last word it owes nothing; after the firmware's,
    // a program that has not yet learnt of the loss may ask once more.
    bool check = !part.events.empty() && part.events.back()->kind == TraceKind::tx;
    for (;;) {
        Received message = endpoint.receive(static_cast<int>(options_.reply_timeout_ms));
        switch (message.arrival) {
            case Arrival::closed:
                log_.note("%s replay %s: the program closed the endpoint, as traced",
                          endpoint.name(), where(line).c_str());
                return true;
            case Arrival::message:
                if (check) {
                    fail(where(line) + ": after the last " + endpoint.name() +
                         " message of the firmware run, the program sent " +
                         std::to_string(message.bytes.size()) + " bytes\n  got      " +
                         hex_dump(message.bytes, 64));
                    return false;
                }
                log_.note(
                    "%s replay %s: %zu bytes from the program left unanswered: the "
                    "firmware is going",
                    endpoint.name(), where(line).c_str(), message.bytes.size());
                continue;
            case Arrival::timeout:
                fail(where(line) + ": " + endpoint.name() + ": the program did not close the " +
                     "endpoint within " + std::to_string(options_.reply_timeout_ms) +
                     " ms after the firmware went away");
                return false;
            case Arrival::stopped:
                return false;
        }
    }
}

void Replay::play_endpoint(Endpoint& endpoint, uint32_t remote_ept) {
    size_t side = side_of(remote_ept);
    Clock::time_point previous_at = Clock::now();
    uint64_t previous_micros = 0;
    for (size_t r = 0; r < runs_.size(); ++r) {
        const ReplayRun& run = runs_[r];
        const ReplayPart& part = run.parts[side];
        bool last = r + 1 == runs_.size();
        if (last && part.events.empty()) {
            // Nothing of this endpoint was traced: a program that talks on
            // it is left waiting.
            if (any_gone(run) && !meet(r, side))
                return;
            finish_endpoint();
            hold(endpoint, false, 0);
            return;
        }
        if (!endpoint.accept_program())
            return;
        // Pacing: each firmware message goes out as long after the event
        // before it on this endpoint as it did in the trace.
        previous_at = Clock::now();
        previous_micros = part.events.empty() ? previous_micros : part.events.front()->micros;
        if (!play_part(endpoint, part, previous_at, previous_micros))
            return;
        if (!last) {
            if (!end_firmware_run(endpoint, r, side))
                return;
            continue;
        }
        if (any_gone(run)) {
            if (!meet(r, side))
                return;
            if (part.gone) {
                endpoint.hang_up();
                log_.note("%s replay %s: hung up, as traced", endpoint.name(),
                          where(part.events.back()->line).c_str());
            }
        }
        finish_endpoint();
        // After the program's last traced message it owed nothing more:
        // anything it sends now is a difference. After the firmware's, what
        // the program says next lies beyond the trace and stays unanswered.
        const TraceEvent* final_event = part.events.back();
        hold(endpoint, !part.gone && final_event->kind == TraceKind::tx, final_event->line);
        return;
    }
    finish_endpoint();
    hold(endpoint, false, 0);
}
