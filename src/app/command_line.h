// The command line: the MAC address served to the firmware, the flash file
// path, the message trace, whether to wait and reconnect, the front end
// (--headless), the remote processor (--core), the help text.
#pragma once

#include <climits>

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/messages.h"

constexpr const char* VERSION_TEXT = "1.2.0";
constexpr size_t FLASH_PATH_SIZE = 100;  // 99 characters and the terminating zero

// Address served to the firmware; byte 0 is the first field of its text.
extern std::array<uint8_t, MAC_SIZE> g_mac_address;
// Flash file path; empty when no file was named.
extern std::array<char, FLASH_PATH_SIZE> g_flash_path;
// --journal: the journal of a device flash file; empty when none was named
// (a regular flash file's journal is then the one beside it).
extern std::array<char, PATH_MAX> g_journal_path;
// -r: wait for a firmware that is not there yet, and for it again when it
// goes away (a restart), instead of ending. Written before any thread.
extern bool g_reconnect;
// --headless: no terminal, no screen, log lines on standard error; rides
// through firmware restarts. Written before any thread.
extern bool g_headless;

// --control: the control socket's path; empty for the default (see
// control/socket_path.h). 107 characters at most, as a socket address holds.
constexpr size_t CONTROL_PATH_SIZE = 108;
extern std::array<char, CONTROL_PATH_SIZE> g_control_path;

// --period-ms: the largest period taken.
constexpr int PERIOD_MS_MAX = 60000;

struct CommandLine {
    bool stop;          // main returns exit_status at once
    int exit_status;
    bool file_given;
    bool mac_seen;      // an -m was given, whatever became of it
    bool mac_refused;   // an -m error line was printed
};

// Reads the options into g_mac_address, g_flash_path, g_reconnect,
// g_headless and g_remote_proc_id (--core), and opens the trace file of -t,
// printing their error lines (and the help text when the command line is
// refused).
CommandLine parse_command_line(int argc, char** argv);

// Whether the command line asks for --headless, found without a word
// printed or anything set, so that the program knows before it prints its
// first line where that line goes.
bool command_line_wants_headless(int argc, char** argv);

// Prints the usage text for program_name to standard output.
void print_help(const char* program_name);
