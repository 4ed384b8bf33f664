// ecat-companion: the Linux-side companion of the EtherCAT device firmware.
// Start-up, the run and the stop, in that order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/reconnect.h"
#include "dashboard/dashboard.h"
#include "link/rpmsg_char.h"
#include "service/flash_store.h"
#include "service/service.h"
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
    } else if (flash_file_unjournaled_device()) {
        puts(UNJOURNALED_DEVICE_NOTICE);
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

    term_enter_raw();
    if (g_reconnect)
        return run_reconnecting();

    int init = rpmsg_char_init(nullptr);
    if (init < 0) {
        fprintf(stderr, "rpmsg_char_init() failed ret=%d (%s)\n", init, strerror(errno));
        return init;
    }

    // The service thread starts with the stop signals blocked, so they are
    // taken by this thread, the one that draws: once the terminal has been
    // given back, nothing more is drawn.
    sigset_t stop_signals, previous_mask;
    sigemptyset(&stop_signals);
    for (int signo : TERM_STOP_SIGNALS)
        sigaddset(&stop_signals, signo);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
    bool service_running = nvm_service_start(&g_device_type_text, &g_device_version_text) == 0;
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    dashboard_run();
    if (service_running) {
        pthread_kill(g_service_thread, SIGUSR1);
        pthread_join(g_service_thread, nullptr);
    }

    rpmsg_char_exit();
    return 0;
}
