// The simulator's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// How the process-data reply of one chosen exchange is spoiled.
enum class PdFault {
    none_set,     // no fault asked for
    wrong_cmd,    // 48 bytes, cmd 102
    short_reply,  // 47 bytes, cmd 101
    long_reply,   // 52 bytes, cmd 101
    tiny_reply,   // 3 bytes
    no_reply,     // nothing at all; the program waits for ever
    hang_up,      // the connection is closed instead
};

// How the handshake reply is spoiled.
enum class HandshakeFault {
    none_set,
    wrong_cmd,    // 58 bytes, cmd 601
    short_reply,  // the first 20 bytes only, cmd 600
    no_reply,
};

// The simulated firmware's own version, the handshake's (not the
// simulator's: that is the project's, --version).
constexpr const char* SIMULATED_DEVICE_VERSION = "1.0.0";

struct Options {
    std::string dir;       // empty: $RPMSG_SIM_DIR, else /tmp/rpmsg-sim-<uid>
    uint32_t core = 2;     // the remote processor whose endpoints are served
    std::string log_path;  // empty: standard error
    std::string device_type = "Simulated EtherCAT device";
    std::string device_version = SIMULATED_DEVICE_VERSION;
    int fixed_state = -1;  // 0..255 with --state, else -1: walk the states
    uint32_t state_step_ms = 1000;
    uint32_t nvm_size = 1024;
    uint32_t nvm_write_ms = 0;
    uint32_t reply_timeout_ms = 2000;
    PdFault pd_fault = PdFault::none_set;
    uint32_t pd_fault_at = 0;  // 1-based exchange of a connection
    HandshakeFault handshake_fault = HandshakeFault::none_set;
    std::string script_path;
    std::string replay_path;
    bool replay_traced_pace = true;       // --replay-speed traced (else fast)
    bool replay_ignore_linux_in = false;  // --replay-linux-in ignore
    uint32_t restart_after_ms = 0;        // 0: the firmware never restarts
    uint32_t trace_max_gap_ms = 10000;    // longest step ahead between two trace lines
    std::string pcapng_trace;             // --trace-to-pcapng TRACE OUT: convert and exit
    std::string pcapng_out;
    uint32_t pcapng_link_type = 147;  // LINKTYPE_USER0
};

enum class ParseResult { run, help, version, bad };

// Fills options from argv. On bad it has printed why to standard error.
ParseResult parse_options(int argc, char** argv, Options& options);

void print_help(FILE* out);

const char* pd_fault_name(PdFault fault);
const char* handshake_fault_name(HandshakeFault fault);
