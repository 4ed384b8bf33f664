// The command line: the MAC address served to the firmware, the flash file
// path, the message trace, whether to wait and reconnect, the front end
// (--headless), the remote processor (--core), the help text.
#pragma once

#include "app/config.h"

constexpr const char* VERSION_TEXT = "1.2.0";

// --period-ms: the largest period taken.
constexpr int PERIOD_MS_MAX = 60000;

struct CommandLine {
    bool stop;          // main returns exit_status at once
    int exit_status;
    bool file_given;
    bool mac_seen;      // an -m was given, whatever became of it
    bool mac_refused;   // an -m error line was printed
};

// Reads the options into *config, and opens the trace file of -t, printing
// their error lines (and the help text when the command line is refused).
CommandLine parse_command_line(int argc, char** argv, Config* config);

// Whether the command line asks for --headless, found without a word
// printed or anything set, so that the program knows before it prints its
// first line where that line goes.
bool command_line_wants_headless(int argc, char** argv);

// Prints the usage text for program_name to standard output.
void print_help(const char* program_name);
