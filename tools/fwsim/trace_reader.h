// Reading a trace written by ecat-companion -t, for replay and for the
// conversion to pcapng. Traces travel between machines and are edited by
// hand, so the reader trusts nothing in them: a line is refused as soon as
// it is longer than any line the program writes, a message as soon as its
// bytes outrun its announced size (before they are stored), a time that
// jumps further ahead than a set gap, and what is quoted of a bad line is
// shown with its control bytes escaped.
//
// Line kinds: tx and rx (messages), hang-up (the firmware hung up), open,
// close, open-failed, close-failed, tx-failed (with the message) and
// rx-failed. Traces written before hang-up had a line of its own showed a
// hang-up as an empty rx: in a run whose column line does not name
// hang-up, an empty rx that is the last message of its endpoint's
// connection (up to the endpoint's next open, or the run's end) is read as
// a hang-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hex.h"

enum class TraceKind {
    tx,
    rx,
    hang_up,
    open,
    open_failed,
    close,
    close_failed,
    tx_failed,
    rx_failed
};

struct TraceEvent {
    int line;             // in the trace file
    uint32_t remote_ept;  // 13 or 14
    TraceKind kind;
    uint64_t micros;    // since the traced program started
    unsigned run;       // index into Trace::runs
    BytePattern bytes;  // tx, rx, tx-failed: the message
};

struct TraceRun {
    int line = 0;            // of its header (0: a file without one)
    int64_t start_unix = 0;  // seconds, from the header; 0 when it names none
    std::string title;       // the header's text after "# "
};

struct Trace {
    std::string path;
    std::vector<TraceRun> runs;
    std::vector<TraceEvent> events;  // of the last run, or of all (all_runs)
};

struct TraceReadOptions {
    uint64_t max_gap_micros = 10'000'000;  // between a line's time and the one before
    bool all_runs = false;                 // else only the last run is kept
    bool allow_wildcards = true;           // ".." in tx lines
    bool ignore_linux_in = false;          // the ten words of every pd request match anything
    std::string verb = "replay";           // what the messages are for, in errors
};

// Longest line taken: a message of 260 bytes in hex with its blanks, the
// fields before it and a comment.
constexpr size_t TRACE_LINE_LIMIT = 1024;

// Feeds a trace piece by piece (as read from a file, or from memory), line
// by line, without ever holding more than one line of it.
class TraceReader {
public:
    TraceReader(const std::string& name, const TraceReadOptions& options, Trace& trace);

    // False with error ("NAME:LINE: what") at the first bad line; the reader
    // is then done with.
    bool feed(const char* data, size_t size, std::string& error);
    // After the last piece: false when the trace is cut short or holds no
    // message.
    bool finish(std::string& error);

private:
    bool take_line(std::string& error);
    bool parse_line(std::string& problem);
    void end_run();

    std::string name_;
    TraceReadOptions options_;
    Trace& trace_;
    std::array<char, TRACE_LINE_LIMIT + 1> line_{};
    size_t line_size_ = 0;
    int line_number_ = 0;
    uint64_t previous_micros_ = 0;
    size_t run_first_event_ = 0;  // index into trace_.events
    bool run_has_hang_up_lines_ = false;
};

// Reads the trace at path (any file: it is read in pieces, never whole).
// False with error for a file that cannot be read or a bad trace.
bool load_trace(const std::string& path, const TraceReadOptions& options, Trace& trace,
                std::string& error);

// The number of tx and rx lines.
size_t trace_message_count(const Trace& trace);
