#include "trace_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "link/messages.h"

namespace {

// The header line that ecat-companion writes at the start of every run,
// and the column line after it, which names hang-up since hang-ups have
// lines of their own.
constexpr std::string_view RUN_HEADER = "# ecat-companion ";
constexpr std::string_view COLUMN_LINE = "# microseconds endpoint ";

struct KindName {
    std::string_view name;
    TraceKind kind;
};
constexpr KindName KINDS[] = {
    {"tx", TraceKind::tx},
    {"rx", TraceKind::rx},
    {"hang-up", TraceKind::hang_up},
    {"open", TraceKind::open},
    {"open-failed", TraceKind::open_failed},
    {"close", TraceKind::close},
    {"close-failed", TraceKind::close_failed},
    {"tx-failed", TraceKind::tx_failed},
    {"rx-failed", TraceKind::rx_failed},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The next blank-separated field of text, which loses it.
std::string_view next_field(std::string_view& text) {
    text = trimmed(text);
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end);
    return field;
}

// Built by appending: GCC 12 warns wrongly (-Wrestrict) about a literal
// added to a temporary string.
std::string quoted(std::string_view text) {
    std::string result(1, '\'');
    result += printable(std::string(text));
    result += '\'';
    return result;
}

// A decimal number of at most max_digits digits that fits in 64 bits.
bool parse_decimal(std::string_view text, size_t max_digits, uint64_t& value) {
    if (text.empty() || text.size() > max_digits)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// "started 2025-03-01 09:30:12 UTC" in a run's header: the run's start in
// seconds since 1970, or 0 when the header names none.
int64_t start_of_run(std::string_view header) {
    size_t at = header.find("started ");
    if (at == std::string_view::npos)
        return 0;
    std::string date(header.substr(at + 8, 19));
    tm utc{};
    int used = 0;
    if (sscanf(date.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
               &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &used) != 6 ||
        used != 19)
        return 0;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    time_t seconds = timegm(&utc);
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

bool carries_message(TraceKind kind) {
    return kind == TraceKind::tx || kind == TraceKind::rx || kind == TraceKind::tx_failed;
}

// The ten words that the dashboard's keys set in a process-data request.
void ignore_linux_in(TraceEvent& event) {
    if (event.remote_ept != PD_REMOTE_EPT || event.kind != TraceKind::tx ||
        event.bytes.size() != sizeof(PdRequest) || event.bytes[0] != IPC_CMD_PD_REQUEST ||
        event.bytes[1] != 0 || event.bytes[2] != 0 || event.bytes[3] != 0)
        return;
    std::fill(event.bytes.begin() + offsetof(PdRequest, linux_in), event.bytes.end(), ANY_BYTE);
}

}  // namespace

TraceReader::TraceReader(const std::string& name, const TraceReadOptions& options, Trace& trace)
    : name_(name), options_(options), trace_(trace) {
    trace_.path = name;
    trace_.runs.clear();
    trace_.events.clear();
}

bool TraceReader::feed(const char* data, size_t size, std::string& error) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            if (!take_line(error))
                return false;
            line_size_ = 0;
            continue;
        }
        if (line_size_ == TRACE_LINE_LIMIT) {
            error = name_ + ":" + std::to_string(line_number_ + 1) + ": a line longer than " +
                    std::to_string(TRACE_LINE_LIMIT) +
                    " characters, more than any trace line: this is not a trace";
            return false;
        }
        line_[line_size_++] = data[i];
    }
    return true;
}

bool TraceReader::finish(std::string& error) {
    // Lines are written whole, so a last line without its line end is a
    // trace cut short.
    if (line_size_ > 0) {
        error = name_ + ":" + std::to_string(line_number_ + 1) +
                ": the last line has no line end: the trace is cut short";
        return false;
    }
    end_run();
    if (trace_message_count(trace_) == 0) {
        error = name_;
        if (!trace_.runs.empty() && trace_.runs.back().line > 0) {
            error += ':';
            error += std::to_string(trace_.runs.back().line);
        }
        error += ": no messages to " + options_.verb;
        return false;
    }
    return true;
}

bool TraceReader::take_line(std::string& error) {
    ++line_number_;
    std::string_view text = trimmed(std::string_view(line_.data(), line_size_));
    if (text.substr(0, RUN_HEADER.size()) == RUN_HEADER) {
        end_run();
        if (!options_.all_runs) {
            trace_.events.clear();
            trace_.runs.clear();
        }
        trace_.runs.push_back(
            TraceRun{line_number_, start_of_run(text), std::string(text.substr(2))});
        run_first_event_ = trace_.events.size();
        run_has_hang_up_lines_ = false;
        previous_micros_ = 0;
        return true;
    }
    if (text.substr(0, COLUMN_LINE.size()) == COLUMN_LINE) {
        run_has_hang_up_lines_ = text.find("hang-up") != std::string_view::npos;
        return true;
    }
    if (text.empty() || text[0] == '#')
        return true;
    std::string problem;
    if (!parse_line(problem)) {
        error = name_ + ":" + std::to_string(line_number_) + ": " + problem;
        return false;
    }
    return true;
}

bool TraceReader::parse_line(std::string& problem) {
    std::string_view whole = trimmed(std::string_view(line_.data(), line_size_));
    // What follows '#' is for people.
    std::string_view fields = whole.substr(0, whole.find('#'));
    std::string_view time = next_field(fields);
    std::string_view ept = next_field(fields);
    std::string_view kind_name = next_field(fields);

    TraceEvent event{line_number_, 0, TraceKind::tx, 0, 0, {}};
    if (!parse_decimal(time, 20, event.micros)) {
        problem = quoted(time) + " is not a time in microseconds";
        return false;
    }
    if (ept != "ep13" && ept != "ep14") {
        problem = quoted(ept) + " is not an endpoint that can be played (ep13 or ep14)";
        return false;
    }
    event.remote_ept = ept == "ep13" ? PD_REMOTE_EPT : SERVICE_REMOTE_EPT;
    const KindName* kind = std::find_if(std::begin(KINDS), std::end(KINDS),
                                        [&](const KindName& k) { return k.name == kind_name; });
    if (kind == std::end(KINDS)) {
        problem = quoted(kind_name) +
                  " is not a kind of trace line (tx, rx, hang-up, or a note such as open)";
        return false;
    }
    event.kind = kind->kind;
    // A time far ahead of the line before would hold a replay up for that
    // long: a hand-edited time, or not a trace of one run.
    if (event.micros > previous_micros_ &&
        event.micros - previous_micros_ > options_.max_gap_micros) {
        problem = quoted(time) + " lies " +
                  std::to_string((event.micros - previous_micros_) / 1000) +
                  " ms after the line before it, more than the " +
                  std::to_string(options_.max_gap_micros / 1000) +
                  " ms allowed (--trace-max-gap-ms raises it)";
        return false;
    }
    previous_micros_ = std::max(previous_micros_, event.micros);

    if (!carries_message(event.kind)) {
        std::string_view extra = next_field(fields);
        if (!extra.empty()) {
            problem = quoted(extra) + " after " + std::string(kind->name) +
                      ": such a line has nothing more before its '#'";
            return false;
        }
    } else {
        std::string_view size_text = next_field(fields);
        uint64_t announced = 0;
        if (!parse_decimal(size_text, 3, announced) || announced > IPC_MAX_MSG) {
            problem = quoted(size_text) + " is not a message size (0 to " +
                      std::to_string(IPC_MAX_MSG) + " bytes)";
            return false;
        }
        std::string hex(trimmed(fields));
        bool too_long = false;
        if (!hex.empty() &&
            !parse_hex_pattern(hex, true, event.bytes, problem, announced, &too_long)) {
            if (too_long)
                problem =
                    std::to_string(announced) + " bytes announced, more given: the line is garbled";
            return false;
        }
        if (event.bytes.size() != announced) {
            problem = std::to_string(announced) + " bytes announced, " +
                      std::to_string(event.bytes.size()) +
                      " given: the line is cut short or garbled";
            return false;
        }
        bool has_wildcard =
            std::find(event.bytes.begin(), event.bytes.end(), ANY_BYTE) != event.bytes.end();
        if (has_wildcard && event.kind == TraceKind::rx) {
            problem = "'..' stands only in the program's messages (tx): a firmware message is sent";
            return false;
        }
        if (has_wildcard && !options_.allow_wildcards) {
            problem = "'..' stands for any byte: only real bytes can be " + options_.verb + "ed";
            return false;
        }
        if (options_.ignore_linux_in)
            ignore_linux_in(event);
    }
    if (trace_.runs.empty())
        trace_.runs.push_back(TraceRun{});
    event.run = static_cast<unsigned>(trace_.runs.size() - 1);
    trace_.events.push_back(std::move(event));
    return true;
}

// Older traces wrote a hang-up as an empty rx: one that ends its endpoint's
// connection is read as the hang-up it was.
void TraceReader::end_run() {
    if (run_has_hang_up_lines_)
        return;
    std::array<TraceEvent*, 2> last_message{nullptr, nullptr};  // ep13, ep14
    auto end_connection = [](TraceEvent*& last) {
        if (last != nullptr && last->kind == TraceKind::rx && last->bytes.empty())
            last->kind = TraceKind::hang_up;
        last = nullptr;
    };
    for (size_t i = run_first_event_; i < trace_.events.size(); ++i) {
        TraceEvent& event = trace_.events[i];
        TraceEvent*& last = last_message[event.remote_ept == PD_REMOTE_EPT ? 0 : 1];
        if (event.kind == TraceKind::open)
            end_connection(last);
        else if (event.kind == TraceKind::tx || event.kind == TraceKind::rx)
            last = &event;
    }
    for (TraceEvent*& last : last_message)
        end_connection(last);
    run_first_event_ = trace_.events.size();
}

bool load_trace(const std::string& path, const TraceReadOptions& options, Trace& trace,
                std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": cannot be read";
        return false;
    }
    TraceReader reader(path, options, trace);
    std::array<char, 64 * 1024> piece;
    for (;;) {
        ssize_t count = read(fd, piece.data(), piece.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            close(fd);
            error = path + ": cannot be read";
            return false;
        }
        if (count == 0)
            break;
        if (!reader.feed(piece.data(), static_cast<size_t>(count), error)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return reader.finish(error);
}

size_t trace_message_count(const Trace& trace) {
    return static_cast<size_t>(
        std::count_if(trace.events.begin(), trace.events.end(), [](const TraceEvent& event) {
            return event.kind == TraceKind::tx || event.kind == TraceKind::rx;
        }));
}
