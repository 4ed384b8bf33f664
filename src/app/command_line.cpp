#include "app/command_line.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/program_name.h"
#include "link/trace.h"
#include "log/log.h"

namespace {

constexpr size_t MAC_TEXT_LEN = 17;
constexpr unsigned MAC_FIELD_MAX = 255;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Six fields of hexadecimal digits between five colons, into *fields;
// false for anything else: a letter that only looks like a digit ("1O"),
// a "0x" prefix, a blank, an empty field. The text is 17 characters, so
// no field has more than seven digits and none overflows.
bool scan_mac_fields(const char* text, std::array<unsigned, MAC_SIZE>* fields) {
    size_t field = 0;
    size_t digits = 0;
    (*fields)[0] = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at == ':') {
            if (digits == 0 || ++field == MAC_SIZE)
                return false;
            (*fields)[field] = 0;
            digits = 0;
            continue;
        }
        int value = hex_digit_value(*at);
        if (value < 0)
            return false;
        (*fields)[field] = (*fields)[field] * 16 + static_cast<unsigned>(value);
        ++digits;
    }
    return field == MAC_SIZE - 1 && digits != 0;
}

// False when an error line was printed.
bool apply_mac_option(const char* text, std::array<uint8_t, MAC_SIZE>* mac_address) {
    if (strlen(text) != MAC_TEXT_LEN) {
        log_line(LogLevel::error, "Error: Invalid MAC address length.");
        return false;
    }
    std::array<unsigned, MAC_SIZE> fields{};
    if (!scan_mac_fields(text, &fields)) {
        log_line(LogLevel::error, "Error: Invalid MAC address format.");
        return false;
    }
    // Each field is stored as soon as it passes; a refused one stops the rest.
    for (size_t i = 0; i < MAC_SIZE; ++i) {
        if (fields[i] > MAC_FIELD_MAX) {
            log_line(LogLevel::error, "Error: MAC address values out of range.");
            return false;
        }
        (*mac_address)[i] = static_cast<uint8_t>(fields[i]);
    }
    return true;
}

// A cut path would make the firmware's memory live in a file nobody named.
bool apply_flash_option(const char* path, std::array<char, FLASH_PATH_SIZE>* flash_path) {
    if (strlen(path) >= FLASH_PATH_SIZE) {
        log_line(LogLevel::error, "Error: Flash file path too long (at most %zu characters).",
                 FLASH_PATH_SIZE - 1);
        return false;
    }
    flash_path->fill('\0');
    memcpy(flash_path->data(), path, strlen(path));
    return true;
}

// A socket path longer than an address holds would be another socket.
bool apply_control_option(const char* path, std::array<char, CONTROL_PATH_SIZE>* control_path) {
    size_t length = strlen(path);
    if (length == 0 || length >= CONTROL_PATH_SIZE) {
        log_line(LogLevel::error,
                 "Error: Control socket path empty or too long (at most %zu characters).",
                 CONTROL_PATH_SIZE - 1);
        return false;
    }
    control_path->fill('\0');
    memcpy(control_path->data(), path, length);
    return true;
}

bool apply_period_option(const char* text, int* period_ms) {
    char* end = nullptr;
    errno = 0;
    unsigned long ms = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || ms > PERIOD_MS_MAX) {
        log_line(LogLevel::error, "Error: --period-ms takes milliseconds from 0 to %d, not '%s'.",
                 PERIOD_MS_MAX, text);
        return false;
    }
    *period_ms = static_cast<int>(ms);
    return true;
}

// Long options have no short letter: these values stand for them.
// --help and --version are GNU style: they print and end with status 0.
constexpr int OPTION_HEADLESS = 1000;
constexpr int OPTION_CORE = 1001;
constexpr int OPTION_HELP = 1002;
constexpr int OPTION_VERSION = 1003;
constexpr int OPTION_JOURNAL = 1004;
constexpr int OPTION_CONTROL = 1005;
constexpr int OPTION_PERIOD = 1006;
constexpr char SHORT_OPTIONS[] = "m:f:t:hr";
constexpr option LONG_OPTIONS[] = {
    {"headless", no_argument, nullptr, OPTION_HEADLESS},
    {"core", required_argument, nullptr, OPTION_CORE},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"journal", required_argument, nullptr, OPTION_JOURNAL},
    {"control", required_argument, nullptr, OPTION_CONTROL},
    {"period-ms", required_argument, nullptr, OPTION_PERIOD},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from 0 to REMOTE_PROC_ID_MAX.
bool apply_core_option(const char* text, int* remote_proc_id) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < 0 ||
        value > REMOTE_PROC_ID_MAX) {
        log_line(LogLevel::error, "Error: Invalid core number %s (0 to %d).", text,
                 REMOTE_PROC_ID_MAX);
        return false;
    }
    *remote_proc_id = static_cast<int>(value);
    return true;
}

// The line for an existing trace file that another user owns or may
// write: its lines would reach, or be changed by, someone else.
void report_foreign_trace(const char* path, int opened) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        log_line(LogLevel::error, "Error: Cannot open trace file %s (%s).", path, strerror(errno));
    } else if (opened == TRACE_NOT_OURS) {
        log_line(LogLevel::error,
                 "Error: Trace file %s belongs to user %u, not to this program's user %u.", path,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else {
        log_line(LogLevel::error, "Error: Trace file %s can be written by other users (mode %04o).",
                 path, static_cast<unsigned>(st.st_mode & 07777));
    }
}

}  // namespace

CommandLineGlance glance_command_line(int argc, char** argv) {
    // A quiet pass of the same parser; the real one starts afresh.
    int saved_opterr = opterr;
    opterr = 0;
    CommandLineGlance glance{false, false};
    bool ended = false;  // by -h, --help or a refusal of the parser's
    int found;
    while ((found = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        if (found == OPTION_HEADLESS)
            glance.headless = true;
        else if (found == OPTION_VERSION && !ended)
            glance.version = true;
        else if (found == OPTION_HELP || found == 'h' || found == '?' || found == ':')
            ended = true;
    }
    opterr = saved_opterr;
    optind = 0;  // glibc: the next getopt_long starts over, wholly
    return glance;
}

CommandLine parse_command_line(int argc, char** argv, Config* config) {
    StoreSettings& store = config->service.store;
    CommandLine result{false, 0, false, false, false};
    const char* trace_path = nullptr;
    int option;
    while ((option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case OPTION_HEADLESS:
                config->headless = true;
                break;
            case OPTION_CONTROL:
                if (!apply_control_option(optarg, &config->control.control_path))
                    return CommandLine{true, 1, false, false, false};
                break;
            case OPTION_PERIOD:
                if (!apply_period_option(optarg, &config->exchange.period_ms))
                    return CommandLine{true, 1, false, false, false};
                break;
            case OPTION_CORE:
                if (!apply_core_option(optarg, &config->link.remote_proc_id))
                    return CommandLine{true, 1, false, false, false};
                break;
            case OPTION_HELP:
                print_help(argv[0]);
                return CommandLine{true, 0, false, false, false};
            case OPTION_VERSION:  // printed by main, after its glance
                return CommandLine{true, 0, false, false, false};
            case OPTION_JOURNAL:
                if (strlen(optarg) == 0 || strlen(optarg) >= store.journal_path.size()) {
                    log_line(LogLevel::error, "Error: Invalid journal path.");
                    return CommandLine{true, 1, false, false, false};
                }
                store.journal_path.fill('\0');
                memcpy(store.journal_path.data(), optarg, strlen(optarg));
                break;
            case 'f':
                if (!apply_flash_option(optarg, &store.flash_path))
                    return CommandLine{true, 1, false, false, false};
                result.file_given = true;
                break;
            case 'm':
                result.mac_seen = true;
                if (!apply_mac_option(optarg, &config->service.mac_address))
                    result.mac_refused = true;
                break;
            case 't':
                trace_path = optarg;
                break;
            case 'r':
                config->reconnect = true;
                break;
            default:  // -h, an unknown option, a missing argument
                print_help(argv[0]);
                return CommandLine{true, 1, false, false, false};
        }
    }
    // Opened only once the whole command line stands, and before the
    // terminal is touched, so that a refusal leaves everything as it was.
    if (trace_path != nullptr) {
        int opened = trace_open(trace_path, VERSION_TEXT);
        if (opened == TRACE_NOT_REGULAR)
            log_line(LogLevel::error, "Error: Trace file %s is not a regular file.", trace_path);
        else if (opened == TRACE_IN_USE)
            log_line(LogLevel::error, "Error: Trace file %s is in use by another program.",
                     trace_path);
        else if (opened == TRACE_LINK)
            log_line(LogLevel::error,
                     "Error: Trace file %s is a symbolic link; name the file itself.", trace_path);
        else if (opened == TRACE_NOT_OURS || opened == TRACE_OPEN_TO_OTHERS)
            report_foreign_trace(trace_path, opened);
        else if (opened != 0)
            log_line(LogLevel::error, "Error: Cannot open trace file %s (%s).", trace_path,
                     strerror(errno));
        if (opened != 0)
            return CommandLine{true, 1, false, false, false};
    }
    return result;
}

void print_help(const char* argv0) {
    printf("Usage: %s [-m <MAC address>] [-f <flash file>] [option]...\n", program_name(argv0));
    puts("Options:");
    puts(
        "  -m <MAC address>   MAC address for the application to use (default: 00:11:22:33:44:55)");
    puts("  -f <flash file>    Flash file path for reading/storing NVM data");
    puts("  -t <trace file>    Append a trace of every message exchanged with the firmware");
    puts(
        "  --journal <file>   Journal of a flash file that is a device (writes to it are then "
        "atomic)");
    puts("  -r                 Wait for the firmware, and again whenever it restarts");
    puts("  --headless         Serve the firmware without a terminal (as a service): no screen,");
    puts("                     log lines on standard error, waits through firmware restarts");
    puts("  --core <N>         Remote processor that runs the firmware (default: 2)");
    puts(
        "  --control <path>   Control socket for programs (default: "
        "$RUNTIME_DIRECTORY/core<N>.sock,");
    puts("                     else $XDG_RUNTIME_DIR/ecat-companion/core<N>.sock)");
    puts(
        "  --period-ms <ms>   Process-data period (default 50; 0: as fast as the firmware "
        "answers)");
    puts("  -h                 Show this help message and exit");
    puts("      --help         Show this help message and exit with status 0");
    puts("      --version      Show the version and exit");
}
