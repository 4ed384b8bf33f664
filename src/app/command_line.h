// The command line: the MAC address served to the firmware, the flash file
// path, the message trace, whether to wait and reconnect, the front end
// (--headless), the remote processor (--core), the help text.
#pragma once

#include "app/config.h"
#include "project_version.h"

// --period-ms: the largest period taken.
constexpr int PERIOD_MS_MAX = 60000;

struct CommandLine {
    bool stop;  // main returns exit_status at once
    int exit_status;
    bool file_given;
    bool mac_seen;     // an -m was given, whatever became of it
    bool mac_refused;  // an -m error line was printed
};

// Reads the options into *config, and opens the trace file of -t, printing
// their error lines (and the help text when the command line is refused).
CommandLine parse_command_line(int argc, char** argv, Config* config);

// What the command line asks for before it is read in earnest, found
// without a word printed or anything set: whether the run is headless, so
// that the program knows where its first line goes; whether --version
// comes before anything else that ends the run (-h, --help, an unknown
// option, an option without its value), so that it prints the version
// alone.
struct CommandLineGlance {
    bool headless;
    bool version;
};
CommandLineGlance glance_command_line(int argc, char** argv);

// Prints the usage text to standard output, the program shown by the name
// it was started under (argv[0]) without its directory.
void print_help(const char* argv0);
