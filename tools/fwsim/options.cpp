#include "options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "link/messages.h"
#include "project_version.h"

namespace {

struct PdFaultName {
    const char* name;
    PdFault fault;
};
constexpr PdFaultName PD_FAULTS[] = {
    {"cmd", PdFault::wrong_cmd},   {"short", PdFault::short_reply}, {"long", PdFault::long_reply},
    {"tiny", PdFault::tiny_reply}, {"none", PdFault::no_reply},     {"close", PdFault::hang_up},
};

struct HandshakeFaultName {
    const char* name;
    HandshakeFault fault;
};
constexpr HandshakeFaultName HANDSHAKE_FAULTS[] = {
    {"cmd", HandshakeFault::wrong_cmd},
    {"short", HandshakeFault::short_reply},
    {"none", HandshakeFault::no_reply},
};

// Smallest image that holds the simulator's NVM header (nvm_image.h).
constexpr uint32_t NVM_SIZE_MIN = 12;
constexpr uint32_t NVM_SIZE_MAX = 16u * 1024 * 1024;

__attribute__((format(printf, 1, 2))) void complain(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "ecat-fwsim: ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n(see ecat-fwsim --help)\n");
    va_end(args);
}

// Whole decimal number within [low, high]; anything else is refused.
bool parse_number(const char* option, const char* text, uint64_t low, uint64_t high,
                  uint32_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < low ||
        value > high) {
        complain("%s wants a whole number from %llu to %llu, not '%s'", option,
                 static_cast<unsigned long long>(low), static_cast<unsigned long long>(high), text);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

bool parse_pd_fault(const char* text, Options& options) {
    const char* at = strchr(text, '@');
    if (at == nullptr) {
        complain("--pd-fault wants KIND@N (for instance cmd@5), not '%s'", text);
        return false;
    }
    std::string kind(text, at);
    for (const PdFaultName& entry : PD_FAULTS) {
        if (kind == entry.name) {
            options.pd_fault = entry.fault;
            return parse_number("--pd-fault's N", at + 1, 1, UINT32_MAX, options.pd_fault_at);
        }
    }
    complain("unknown --pd-fault kind '%s' (cmd, short, long, tiny, none or close)", kind.c_str());
    return false;
}

bool parse_handshake_fault(const char* text, Options& options) {
    for (const HandshakeFaultName& entry : HANDSHAKE_FAULTS) {
        if (strcmp(text, entry.name) == 0) {
            options.handshake_fault = entry.fault;
            return true;
        }
    }
    complain("unknown --handshake-fault kind '%s' (cmd, short or none)", text);
    return false;
}

// Applies one option that takes a value; false when it is refused.
bool apply(const std::string& name, const char* value, Options& options) {
    uint32_t number = 0;
    if (name == "--dir") {
        if (value[0] == '\0') {
            complain("--dir wants a directory, not an empty text");
            return false;
        }
        options.dir = value;
    } else if (name == "--core") {
        return parse_number("--core", value, 0, 255, options.core);
    } else if (name == "--log") {
        options.log_path = value;
    } else if (name == "--device-type") {
        if (strlen(value) > DEVICE_TYPE_LEN) {
            complain(
                "--device-type '%s' is longer than the %zu characters of the device type"
                " field",
                value, DEVICE_TYPE_LEN);
            return false;
        }
        options.device_type = value;
    } else if (name == "--device-version") {
        if (strlen(value) > DEVICE_VERSION_LEN) {
            complain(
                "--device-version '%s' is longer than the %zu characters of the version"
                " field",
                value, DEVICE_VERSION_LEN);
            return false;
        }
        options.device_version = value;
    } else if (name == "--state") {
        if (!parse_number("--state", value, 0, 255, number))
            return false;
        options.fixed_state = static_cast<int>(number);
    } else if (name == "--state-step-ms") {
        return parse_number("--state-step-ms", value, 0, 3600000, options.state_step_ms);
    } else if (name == "--nvm-size") {
        return parse_number("--nvm-size", value, NVM_SIZE_MIN, NVM_SIZE_MAX, options.nvm_size);
    } else if (name == "--nvm-write-ms") {
        return parse_number("--nvm-write-ms", value, 0, 3600000, options.nvm_write_ms);
    } else if (name == "--reply-timeout-ms") {
        return parse_number("--reply-timeout-ms", value, 1, 3600000, options.reply_timeout_ms);
    } else if (name == "--pd-fault") {
        return parse_pd_fault(value, options);
    } else if (name == "--handshake-fault") {
        return parse_handshake_fault(value, options);
    } else if (name == "--script") {
        options.script_path = value;
    } else if (name == "--replay") {
        options.replay_path = value;
    } else if (name == "--replay-speed") {
        if (strcmp(value, "traced") != 0 && strcmp(value, "fast") != 0) {
            complain("--replay-speed wants traced or fast, not '%s'", value);
            return false;
        }
        options.replay_traced_pace = strcmp(value, "traced") == 0;
    } else if (name == "--replay-linux-in") {
        if (strcmp(value, "compare") != 0 && strcmp(value, "ignore") != 0) {
            complain("--replay-linux-in wants compare or ignore, not '%s'", value);
            return false;
        }
        options.replay_ignore_linux_in = strcmp(value, "ignore") == 0;
    } else if (name == "--restart-after-ms") {
        return parse_number("--restart-after-ms", value, 1, 3600000, options.restart_after_ms);
    } else if (name == "--trace-max-gap-ms") {
        return parse_number("--trace-max-gap-ms", value, 1, 86400000, options.trace_max_gap_ms);
    } else if (name == "--pcapng-link-type") {
        // LINKTYPE_USER0 to LINKTYPE_USER15.
        return parse_number("--pcapng-link-type", value, 147, 162, options.pcapng_link_type);
    } else {
        complain("unknown option '%s'", name.c_str());
        return false;
    }
    return true;
}

// Every option that takes a value: each name that apply() handles. Anything
// else that starts with "--" is unknown, whether or not a value follows it.
constexpr const char* VALUE_OPTIONS[] = {
    "--dir",
    "--core",
    "--log",
    "--device-type",
    "--device-version",
    "--state",
    "--state-step-ms",
    "--nvm-size",
    "--nvm-write-ms",
    "--pd-fault",
    "--handshake-fault",
    "--reply-timeout-ms",
    "--script",
    "--replay",
    "--replay-linux-in",
    "--replay-speed",
    "--restart-after-ms",
    "--trace-max-gap-ms",
    "--pcapng-link-type",
    "--trace-to-pcapng",
};

bool takes_value(const std::string& name) {
    for (const char* option : VALUE_OPTIONS)
        if (name == option)
            return true;
    return false;
}

}  // namespace

ParseResult parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return ParseResult::help;
        if (arg == "--version")
            return ParseResult::version;
        if (arg.rfind("--", 0) != 0) {
            complain("unexpected argument '%s'", arg.c_str());
            return ParseResult::bad;
        }
        // Both --name VALUE and --name=VALUE.
        std::string name = arg;
        const char* value = nullptr;
        std::string::size_type equals = arg.find('=');
        if (equals != std::string::npos)
            name = arg.substr(0, equals);
        if (name == "--help" || name == "--version") {
            complain("%s takes no value", name.c_str());
            return ParseResult::bad;
        }
        if (!takes_value(name)) {
            complain("unknown option '%s'", name.c_str());
            return ParseResult::bad;
        }
        if (equals != std::string::npos) {
            value = argv[i] + equals + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            complain("%s wants a value", name.c_str());
            return ParseResult::bad;
        }
        if (name == "--trace-to-pcapng") {
            // Two values: the trace and the capture to write.
            if (i + 1 >= argc || value[0] == '\0' || argv[i + 1][0] == '\0') {
                complain("--trace-to-pcapng wants a trace and the pcapng file to write");
                return ParseResult::bad;
            }
            options.pcapng_trace = value;
            options.pcapng_out = argv[++i];
            continue;
        }
        if (!apply(name, value, options))
            return ParseResult::bad;
    }
    if (!options.pcapng_trace.empty() &&
        (!options.script_path.empty() || !options.replay_path.empty() ||
         options.restart_after_ms != 0)) {
        complain(
            "--trace-to-pcapng converts a trace and exits: give it without --script,"
            " --replay or --restart-after-ms");
        return ParseResult::bad;
    }
    if (!options.script_path.empty() && !options.replay_path.empty()) {
        complain("--script and --replay each play the firmware's side: give one of them");
        return ParseResult::bad;
    }
    if (options.restart_after_ms != 0 &&
        (!options.script_path.empty() || !options.replay_path.empty())) {
        complain("--restart-after-ms restarts after a boot, and --script or --replay has none");
        return ParseResult::bad;
    }
    return ParseResult::run;
}

const char* pd_fault_name(PdFault fault) {
    for (const PdFaultName& entry : PD_FAULTS)
        if (entry.fault == fault)
            return entry.name;
    return "none set";
}

const char* handshake_fault_name(HandshakeFault fault) {
    for (const HandshakeFaultName& entry : HANDSHAKE_FAULTS)
        if (entry.fault == fault)
            return entry.name;
    return "none set";
}

void print_help(FILE* out) {
    fprintf(out,
            "ecat-fwsim %s: a simulated EtherCAT device firmware for running\n"
            "ecat-companion without a board.\n"
            "\n"
            "Usage: ecat-fwsim [--dir DIR] [--core N] [--log FILE] [OPTION]...\n"
            "\n"
            "It listens on <dir>/rpmsg-raw.<core>.13 (process data) and\n"
            "<dir>/rpmsg-raw.<core>.14 (handshake, MAC address, NVM), the sockets that\n"
            "the program's rpmsg-char stand-in connects to, and serves one program at a\n"
            "time on each, run after run, until SIGINT or SIGTERM, when it removes its\n"
            "sockets and exits 0.\n"
            "\n"
            "On every run it answers the handshake, asks for its MAC address, reads its\n"
            "NVM image from the program's flash file (formatting it when it is blank),\n"
            "and writes back its boot counter at offset 0. Every reply is checked; the\n"
            "log has one line per exchange and says MISMATCH where a reply is wrong.\n"
            "\n"
            "Options:\n"
            "  --dir DIR              socket directory (default: $RPMSG_SIM_DIR, else\n"
            "                         /tmp/rpmsg-sim-<uid>); created with mode 0700 when\n"
            "                         missing; the program needs it owned by you and not\n"
            "                         writable by group or others\n"
            "  --core N               play the firmware of remote processor N (0..255,\n"
            "                         default 2), as ecat-companion --core N reaches it;\n"
            "                         one simulator per core and directory\n"
            "  --log FILE             append the exchange log to FILE (default: stderr)\n"
            "  --device-type TEXT     device type for the handshake, at most 42 characters\n"
            "                         (default: \"Simulated EtherCAT device\")\n"
            "  --device-version TEXT  device version for the handshake, at most 9\n"
            "                         characters (default: \"%s\")\n"
            "  --state N              report EtherCAT state N (0..255) on every exchange;\n"
            "                         1 INIT, 2 PreOP, 4 SafeOP, 8 OPERATIONAL, 255 N/A\n"
            "  --state-step-ms MS     otherwise walk INIT, PreOP, SafeOP, OPERATIONAL, one\n"
            "                         step per MS after the program connects (default 1000;\n"
            "                         0 starts in OPERATIONAL)\n"
            "  --nvm-size BYTES       size of the NVM image read at boot (default 1024)\n"
            "  --nvm-write-ms MS      after the boot, write the boot counter again every MS\n"
            "                         (default 0: never)\n"
            "  --reply-timeout-ms MS  how long to wait for each reply of the program\n"
            "                         (default 2000)\n"
            "  --pd-fault KIND@N      spoil the reply to the N-th process-data exchange of\n"
            "                         every run: cmd (cmd 102), short (47 bytes), long (52\n"
            "                         bytes), tiny (3 bytes), none (no reply: the program\n"
            "                         has no time-out and hangs), close (hang up)\n"
            "  --handshake-fault KIND spoil the handshake reply: cmd (cmd 601), short (20\n"
            "                         bytes), none (no reply); no boot follows cmd or none\n"
            "  --restart-after-ms MS  MS after each boot, restart: close both endpoints,\n"
            "                         wait a moment, listen again and boot again when the\n"
            "                         program is back (default: never)\n"
            "  --script FILE          instead of the boot, play FILE on the service endpoint\n"
            "                         of the first run, then exit: 0 when every expectation\n"
            "                         held, 1 with the first mismatch on stderr\n"
            "  --replay FILE          instead of the firmware, play the firmware's side of\n"
            "                         a trace written by ecat-companion -t FILE (its last\n"
            "                         run, through the firmware restarts it shows) to the\n"
            "                         program, checking each message of the program\n"
            "                         against the traced one, then exit: 0\n"
            "                         when the program behaved as traced, 1 with the\n"
            "                         first difference on stderr, 2 for a trace that\n"
            "                         cannot be read\n"
            "  --replay-speed SPEED   traced (default): each firmware message as long after\n"
            "                         the one before it as in the trace; fast: at once\n"
            "  --replay-linux-in HOW  compare (default) or ignore the ten words of every\n"
            "                         process-data request, which the dashboard's keys set\n"
            "  --trace-max-gap-ms MS  refuse a trace in which a line's time lies more than\n"
            "                         MS after the line before it (default 10000)\n"
            "  --trace-to-pcapng TRACE OUT\n"
            "                         write the trace (all its runs) as the pcapng capture\n"
            "                         OUT for Wireshark (tools/wireshark/ecat_rpmsg.lua\n"
            "                         dissects it), then exit: 0 written, 1 OUT could not\n"
            "                         be written, 2 a trace that cannot be read\n"
            "  --pcapng-link-type N   the capture's link type, LINKTYPE_USER0 to USER15:\n"
            "                         147 to 162 (default 147)\n"
            "  --version              print the simulator's version and exit\n"
            "  -h, --help             show this text\n"
            "\n"
            "Script lines (blank lines and lines starting with # are skipped):\n"
            "  send HEX               send one message\n"
            "  expect HEX             wait for one message and compare it byte for byte\n"
            "  HEX is bytes in hexadecimal, with or without blanks between them\n"
            "  (\"91 01 00 00\" or \"91010000\"); in expect, \"..\" matches any byte;\n"
            "  \"XX*N\" (or \"..*N\") stands for N times the same byte.\n"
            "\n"
            "Process data: word 0 of the reply counts the exchanges of the run, words 1\n"
            "to 9 echo the words the program sent.\n"
            "\n"
            "Example:\n"
            "  ecat-fwsim --dir /tmp/sim --log /tmp/sim.log &\n"
            "  RPMSG_SIM_DIR=/tmp/sim ecat-companion -f /tmp/flash.bin\n"
            "\n"
            "In a trace, tx lines are the program's messages and rx lines the\n"
            "firmware's; \"..\" may replace any byte of a tx line, as in expect. A\n"
            "hang-up line is played as a hang-up, and an open of an endpoint opened\n"
            "before as the firmware's return after a restart.\n"
            "\n"
            "Exit status: 0 stopped by a signal or script or replay passed, 1 bad command\n"
            "line, or script or replay failed or could not start, 2 a script or trace\n"
            "that cannot be read.\n",
            VERSION_TEXT, SIMULATED_DEVICE_VERSION);
}
