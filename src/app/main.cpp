// ecat-companion: the Linux-side companion of the EtherCAT device firmware.
// Start-up: the command line and its notices; then the one start/stop
// sequence (app/sequence.h) with the front end chosen here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/sequence.h"
#include "app/store_paths.h"
#include "control/in_run.h"
#include "dashboard/dashboard.h"
#include "headless/headless.h"
#include "log/log.h"
#include "service/flash_store.h"
#include "term/terminal.h"

namespace {

constexpr unsigned NOTICE_PAUSE_SECONDS = 2;
constexpr const char* UNJOURNALED_DEVICE_NOTICE =
    "WARNING: Flash file is a device without --journal, writes to it are not atomic";

// One cycle of the dashboard reaches the terminal in one write.
char g_stdout_buffer[16384];

// Opens standard input, output and error on /dev/null where they are closed,
// before anything else is opened: an endpoint that took one of them would
// send the screen or the error lines to the firmware as messages.
void occupy_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself, so this fills it; with
        // no /dev/null there is nothing better to fill it with.
        if (open("/dev/null", O_RDWR) < 0)
            return;
    }
}

// Prints what the command line did not give; true when anything was printed.
bool print_notices(const CommandLine& command_line, const Config& config) {
    bool printed = false;
    const std::array<uint8_t, MAC_SIZE>& mac_address = config.service.mac_address;
    if (!command_line.mac_seen) {
        printf("No MAC provided, using: %2x:%2x:%2x:%2x:%2x:%2x\n", mac_address[0], mac_address[1],
               mac_address[2], mac_address[3], mac_address[4], mac_address[5]);
        printed = true;
    }
    if (!command_line.file_given) {
        puts("No flash file provided, nvm service disabled");
        printed = true;
    } else if (!flash_file_opens(config.service.store)) {
        puts("WARNING: Provided flash file does not exist, it will be created");
        printed = true;
    } else if (flash_file_unjournaled_device(config.service.store)) {
        puts(UNJOURNALED_DEVICE_NOTICE);
        printed = true;
    }
    return printed;
}

// True when standard input is this process's controlling terminal and
// another process group has it in the foreground. A terminal that is not
// the controlling one cannot stop the program, and is used as it is.
bool started_in_background() {
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != getpgrp();
}

// The run with its settings handed out, the control socket around it.
int serve(const Config& config, const FrontEnd& front) {
    // Everything the run owns outlives every thread it starts.
    Run run;
    run_init(&run, config.link, config.exchange, config.service);
    // A stop from here on finds the socket removed by its handler.
    run_hold_stop_signals();
    // Before the terminal is touched: a socket that cannot be had ends the
    // run with its line alone.
    if (control_run_start(config.control, config.link.remote_proc_id, &run.exchange,
                          &run.service.view) != 0)
        return 1;
    int status = run_sequence(control_front_end(front), &run, config.reconnect);
    control_run_stop();
    return status;
}

// With -r (and headless) a firmware that goes away is waited for: the
// service and the sends take that from the settings.
void settle_reconnect(Config* config) {
    config->service.reconnect = config->reconnect;
    config->link.peer_loss_quiet = config->reconnect;
}

// --headless: everything said is a log line on standard error; nothing is
// written to standard output, no pause.
int run_headless(int argc, char** argv) {
    // A service manager's stop may come at once: it waits until the stop
    // handlers are in place, and then ends the run as any stop does
    // (status 0, the socket removed). A run refused before that ends with
    // its own status.
    run_hold_stop_signals();
    Config config;
    log_configure(
        LogSettings{log_is_journal_stream(getenv("JOURNAL_STREAM"), STDERR_FILENO), true});
    log_event(LogLevel::event, "Version: %s", VERSION_TEXT);
    CommandLine command_line = parse_command_line(argc, argv, &config);
    if (command_line.stop)
        return command_line.exit_status;
    // A service must not invent an address: with a refused -m the firmware
    // would be served another one, unseen (two boards on one network with
    // the built-in address).
    if (command_line.mac_refused)
        return 1;
    const std::array<uint8_t, MAC_SIZE>& mac_address = config.service.mac_address;
    if (!command_line.mac_seen)
        log_event(LogLevel::warning, "No MAC provided, using: %02x:%02x:%02x:%02x:%02x:%02x",
                  mac_address[0], mac_address[1], mac_address[2], mac_address[3], mac_address[4],
                  mac_address[5]);
    const StoreSettings& store = config.service.store;
    if (!command_line.file_given) {
        log_event(LogLevel::warning, "No flash file provided, nvm service disabled");
    } else {
        // Only the unit's configuration can mend a path that cannot be
        // used; nothing is served with it.
        if (!store_paths_usable(store))
            return HEADLESS_CANNOT_GO_ON;
        if (!flash_file_opens(store))
            log_event(LogLevel::warning, "Flash file %s does not exist, it will be created",
                      store.flash_path.data());
        else if (flash_file_unjournaled_device(store))
            log_event(LogLevel::warning, "%s", UNJOURNALED_DEVICE_NOTICE);
    }
    // Rides through firmware restarts, always.
    config.reconnect = true;
    settle_reconnect(&config);
    return serve(config, HEADLESS_FRONT_END);
}

}  // namespace

int main(int argc, char** argv) {
    occupy_standard_descriptors();
    term_ignore_harmless_signals();
    CommandLineGlance glance = glance_command_line(argc, argv);
    // GNU style: the program's name and version, alone, whatever the front end.
    if (glance.version) {
        printf("ecat-companion %s\n", VERSION_TEXT);
        return 0;
    }
    if (glance.headless)
        return run_headless(argc, argv);
    // A background job that switched the terminal to raw mode would be
    // stopped by the terminal (SIGTTOU) and serve nothing; it is told why at
    // once instead, with the terminal untouched.
    if (started_in_background()) {
        log_line(LogLevel::error,
                 "Error: Started in the background, where the dashboard cannot have the "
                 "terminal; run it in the foreground, or with --headless as a service.");
        return 1;
    }
    setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);

    printf("Version: %s\n", VERSION_TEXT);
    fflush(stdout);  // ahead of any error line on standard error
    Config config;
    CommandLine command_line = parse_command_line(argc, argv, &config);
    if (command_line.stop)
        return command_line.exit_status;
    // Without a terminal on both ends the dashboard would run blind, its
    // screen read by nobody and its way out (a key) out of reach.
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        log_line(LogLevel::error,
                 "Error: The dashboard needs a terminal on its standard input and output; "
                 "run it on one, or with --headless as a service.");
        return 1;
    }
    if (command_line.file_given && !store_paths_usable(config.service.store))
        return 1;

    bool noticed = print_notices(command_line, config);
    // A refused -m's error line gets the same pause, so that it can be read
    // before the dashboard clears the screen.
    if (noticed || command_line.mac_refused) {
        fflush(stdout);
        sleep(NOTICE_PAUSE_SECONDS);
    }
    fflush(stdout);

    settle_reconnect(&config);
    return serve(config, DASHBOARD_FRONT_END);
}
