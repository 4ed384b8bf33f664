// ecat-companion: the Linux-side companion of the EtherCAT device firmware.
// Start-up: the command line and its notices; then the one start/stop
// sequence (app/sequence.h) with the front end chosen here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/command_line.h"
#include "app/sequence.h"
#include "control/in_run.h"
#include "dashboard/dashboard.h"
#include "service/flash_store.h"

namespace {

constexpr unsigned NOTICE_PAUSE_SECONDS = 2;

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
bool print_notices(const CommandLine& command_line) {
    bool printed = false;
    if (!command_line.mac_seen) {
        printf("No MAC provided, using: %2x:%2x:%2x:%2x:%2x:%2x\n", g_mac_address[0],
               g_mac_address[1], g_mac_address[2], g_mac_address[3], g_mac_address[4],
               g_mac_address[5]);
        printed = true;
    }
    if (!command_line.file_given) {
        puts("No flash file provided, nvm service disabled");
        printed = true;
    } else if (!flash_file_opens()) {
        puts("WARNING: Provided flash file does not exist, it will be created");
        printed = true;
    }
    return printed;
}

}  // namespace

int main(int argc, char** argv) {
    occupy_standard_descriptors();
    setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);

    printf("Version: %s\n", VERSION_TEXT);
    fflush(stdout);  // ahead of any error line on standard error
    CommandLine command_line = parse_command_line(argc, argv);
    if (command_line.stop)
        return command_line.exit_status;

    bool noticed = print_notices(command_line);
    // A refused -m's error line gets the same pause, so that it can be read
    // before the dashboard clears the screen.
    if (noticed || command_line.mac_refused) {
        fflush(stdout);
        sleep(NOTICE_PAUSE_SECONDS);
    }
    fflush(stdout);

    // Before the terminal is touched: a socket that cannot be had ends the
    // run with its line alone.
    if (control_run_start() != 0)
        return 1;
    int status = run_sequence(control_front_end(DASHBOARD_FRONT_END), g_reconnect);
    control_run_stop();
    return status;
}
