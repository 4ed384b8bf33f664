#include "replay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "link/messages.h"
#include "stop_signal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t SHOWN_BYTES = 32;

// The header line that ecat-companion writes at the start of every run.
constexpr char RUN_HEADER[] = "# ecat-companion ";

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lines that tell what happened on the link without being a message.
bool is_note(const std::string& kind) {
    return kind == "open" || kind == "open-failed" || kind == "close" || kind == "close-failed" ||
           kind == "tx-failed" || kind == "rx-failed";
}

// One line of a trace into message; false with problem when it is not a
// trace line. *is_message tells a message line from a note.
bool parse_line(const std::string& text, TraceMessage& message, bool* is_message,
                std::string& problem) {
    // What follows '#' is for people.
    std::istringstream fields(text.substr(0, text.find('#')));
    std::string time, ept, kind, size;
    fields >> time >> ept >> kind;
    if (!all_digits(time)) {
        problem = "'" + time + "' is not a time in microseconds";
        return false;
    }
    if (ept != "ep13" && ept != "ep14") {
        problem = "'" + ept + "' is not an endpoint that can be played (ep13 or ep14)";
        return false;
    }
    *is_message = kind == "tx" || kind == "rx";
    if (!*is_message) {
        if (!is_note(kind)) {
            problem = "'" + kind + "' is not a kind of trace line (tx, rx, or a note such as open)";
            return false;
        }
        return true;
    }
    message.micros = strtoull(time.c_str(), nullptr, 10);
    message.remote_ept = ept == "ep13" ? PD_REMOTE_EPT : SERVICE_REMOTE_EPT;
    message.from_program = kind == "tx";
    fields >> size;
    if (!all_digits(size) || strtoull(size.c_str(), nullptr, 10) > IPC_MAX_MSG) {
        problem = "'" + size + "' is not a message size (0 to " + std::to_string(IPC_MAX_MSG) +
                  " bytes)";
        return false;
    }
    size_t announced = strtoull(size.c_str(), nullptr, 10);
    std::string hex_text;
    std::getline(fields, hex_text);
    message.bytes.clear();
    if (!trimmed(hex_text).empty() && !parse_hex_pattern(hex_text, true, message.bytes, problem))
        return false;
    if (message.bytes.size() != announced) {
        problem = std::to_string(announced) + " bytes announced, " +
                  std::to_string(message.bytes.size()) + " given: the line is cut short or garbled";
        return false;
    }
    if (!message.from_program &&
        std::find(message.bytes.begin(), message.bytes.end(), ANY_BYTE) != message.bytes.end()) {
        problem = "'..' stands only in the program's messages (tx): a firmware message is sent";
        return false;
    }
    return true;
}

// The ten words that the dashboard's keys set in a process-data request.
void ignore_linux_in(TraceMessage& message) {
    if (message.remote_ept != PD_REMOTE_EPT || !message.from_program ||
        message.bytes.size() != sizeof(PdRequest) || message.bytes[0] != IPC_CMD_PD_REQUEST ||
        message.bytes[1] != 0 || message.bytes[2] != 0 || message.bytes[3] != 0)
        return;
    std::fill(message.bytes.begin() + offsetof(PdRequest, linux_in), message.bytes.end(),
              ANY_BYTE);
}

const char* direction(const TraceMessage& message) {
    return message.from_program ? "tx" : "rx";
}

}  // namespace

bool load_trace(const std::string& path, bool ignore_keys, Trace& trace, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    trace.path = path;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        // Lines are written whole, so a last line without its line end is a
        // trace cut short.
        if (in.eof()) {
            error = path + ":" + std::to_string(line) + ": the last line has no line end: the " +
                    "trace is cut short";
            return false;
        }
        text = trimmed(text);
        if (text.rfind(RUN_HEADER, 0) == 0) {
            // A new run: only the last one is played.
            trace.messages.clear();
            trace.run_line = line;
            ++trace.runs;
            continue;
        }
        if (text.empty() || text[0] == '#')
            continue;
        TraceMessage message{line, 0, false, 0, {}};
        bool is_message = false;
        std::string problem;
        if (!parse_line(text, message, &is_message, problem)) {
            error = path + ":" + std::to_string(line) + ": " + problem;
            return false;
        }
        if (!is_message)
            continue;
        if (ignore_keys)
            ignore_linux_in(message);
        trace.messages.push_back(std::move(message));
    }
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    if (trace.messages.empty()) {
        error = path;
        if (trace.run_line > 0) {
            error += ':';
            error += std::to_string(trace.run_line);
        }
        error += ": no messages to replay";
        return false;
    }
    return true;
}

Replay::Replay(const Trace& trace, const Options& options, ExchangeLog& log)
    : trace_(trace), options_(options), log_(log) {}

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
                  trace_.messages.size());
        stop_signal_raise();
    }
}

bool Replay::stopping() const {
    pollfd stop{stop_signal_fd(), POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

bool Replay::passed(std::string& failure) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_)
        return true;
    failure = failed_ ? failure_
                      : trace_.path + ": stopped by a signal before the trace was played out";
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

void Replay::play_endpoint(Endpoint& endpoint, uint32_t remote_ept) {
    std::vector<const TraceMessage*> mine;
    for (const TraceMessage& message : trace_.messages)
        if (message.remote_ept == remote_ept)
            mine.push_back(&message);
    if (mine.empty()) {
        // Nothing of this endpoint was traced: a program that talks on it
        // is left waiting.
        finish_endpoint();
        hold(endpoint, false, 0);
        return;
    }
    if (!endpoint.accept_program())
        return;

    // Pacing: each firmware message goes out as long after the event before
    // it on this endpoint as it did in the trace.
    Clock::time_point previous_at = Clock::now();
    uint64_t previous_micros = mine.front()->micros;
    for (size_t i = 0; i < mine.size(); ++i) {
        const TraceMessage& message = *mine[i];
        uint64_t gap_micros =
            message.micros > previous_micros ? message.micros - previous_micros : 0;
        std::string at = where(message.line) + ": " + endpoint.name() + " " + direction(message);

        if (!message.from_program) {
            if (options_.replay_traced_pace &&
                !wait_until(previous_at + std::chrono::microseconds(gap_micros)))
                return;
            Bytes bytes(message.bytes.begin(), message.bytes.end());
            // An empty message last on its endpoint is how a firmware that
            // hung up shows in the trace: hang up likewise.
            if (bytes.empty() && i + 1 == mine.size()) {
                endpoint.hang_up();
                log_.note("%s replay %s: hung up, as traced", endpoint.name(),
                          where(message.line).c_str());
                finish_endpoint();
                hold(endpoint, false, 0);
                return;
            }
            if (!endpoint.send(bytes)) {
                fail(at + ": could not send " + std::to_string(bytes.size()) +
                     " bytes: the program is gone");
                return;
            }
            log_.note("%s replay %s: sent %zu bytes [%s]", endpoint.name(),
                      where(message.line).c_str(), bytes.size(),
                      hex_dump(bytes, SHOWN_BYTES).c_str());
        } else {
            int timeout_ms = static_cast<int>(std::min<uint64_t>(
                options_.reply_timeout_ms +
                    (options_.replay_traced_pace ? gap_micros / 1000 : 0),
                INT32_MAX));
            Received reply = endpoint.receive(timeout_ms);
            switch (reply.arrival) {
                case Arrival::message:
                    break;
                case Arrival::timeout:
                    fail(at + ": nothing from the program within " + std::to_string(timeout_ms) +
                         " ms\n  expected " + pattern_text(message.bytes));
                    return;
                case Arrival::closed:
                    fail(at + ": the program disconnected\n  expected " +
                         pattern_text(message.bytes));
                    return;
                case Arrival::stopped:
                    return;
            }
            long diff = first_difference(message.bytes, reply.bytes);
            if (diff >= 0) {
                std::string why =
                    reply.bytes.size() != message.bytes.size() &&
                            static_cast<size_t>(diff) ==
                                std::min(reply.bytes.size(), message.bytes.size())
                        ? "got " + std::to_string(reply.bytes.size()) + " bytes, expected " +
                              std::to_string(message.bytes.size())
                        : "first difference at byte " + std::to_string(diff);
                fail(at + " mismatch, " + why + "\n  expected " + pattern_text(message.bytes) +
                     "\n  got      " + hex_dump(reply.bytes));
                return;
            }
            log_.note("%s replay %s: got %zu bytes [%s] as traced", endpoint.name(),
                      where(message.line).c_str(), reply.bytes.size(),
                      hex_dump(reply.bytes, SHOWN_BYTES).c_str());
        }
        previous_at = Clock::now();
        previous_micros = message.micros;
    }
    finish_endpoint();
    // After the program's last traced message it owed nothing more: anything
    // it sends now is a difference. After the firmware's, what the program
    // says next lies beyond the trace and stays unanswered.
    hold(endpoint, mine.back()->from_program, mine.back()->line);
}
