#include "app/reconnect.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dashboard/dashboard.h"
#include "dashboard/pd_exchange.h"
#include "link/endpoint.h"
#include "link/rpmsg_char.h"
#include "service/service.h"
#include "term/terminal.h"

namespace {

constexpr size_t REASON_SIZE = 112;
using Reason = std::array<char, REASON_SIZE>;

// The library is initialised once per process, by the first attempt that
// finds it ready.
bool g_library_ready = false;

// The system's text for err; a library that failed without saying why
// leaves 0.
const char* error_text(int err) { return err != 0 ? strerror(err) : "not available"; }

bool try_library(Reason* why) {
    errno = 0;
    if (rpmsg_char_init(nullptr) >= 0)
        return true;
    snprintf(why->data(), why->size(), "rpmsg_char_init: %s", error_text(errno));
    return false;
}

// Both endpoints or none: a service endpoint without its process-data
// endpoint is closed again, so that each try starts from nothing.
bool try_endpoints(Reason* why) {
    errno = 0;
    if (ept_open(&g_service_channel, SERVICE_REMOTE_EPT) != 0) {
        snprintf(why->data(), why->size(), "endpoint %u: %s", SERVICE_REMOTE_EPT,
                 error_text(errno));
        return false;
    }
    errno = 0;
    if (pd_channel_open() != 0) {
        int err = errno;
        ept_close(g_service_channel);
        g_service_channel = nullptr;
        snprintf(why->data(), why->size(), "endpoint %u: %s", PD_REMOTE_EPT, error_text(err));
        return false;
    }
    return true;
}

bool try_firmware(Reason* why) {
    if (!g_library_ready) {
        if (!try_library(why))
            return false;
        g_library_ready = true;
    }
    return try_endpoints(why);
}

void show_waiting_line(const char* reason) {
    printf("Waiting for the firmware... (%s)\r\n", reason);
    fflush(stdout);
}

long ms_since(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Waits until RETRY_MS after `last_try`, watching the keyboard: false when
// x or X was pressed. Other keys mean nothing while there is no firmware.
bool pause_before_next_try(const timespec& last_try) {
    for (;;) {
        long left = RETRY_MS - ms_since(last_try);
        if (left <= 0)
            return true;
        int key = term_wait_key(-1, static_cast<int>(left));
        if (key == 'x' || key == 'X')
            return false;
    }
}

// Tries until the firmware is there; with pause_first, the first try comes
// only after a pause (a firmware that just went is not back at once). The
// waiting line is drawn once, with the first failure's reason, unless
// *line_shown says it stands already. False when the user left.
bool wait_for_firmware(bool* line_shown, bool pause_first) {
    Reason why{};
    timespec last_try{};
    clock_gettime(CLOCK_MONOTONIC, &last_try);
    if (pause_first && !pause_before_next_try(last_try))
        return false;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &last_try);
        if (try_firmware(&why))
            return true;
        if (!*line_shown) {
            show_waiting_line(why.data());
            *line_shown = true;
        }
        if (!pause_before_next_try(last_try))
            return false;
    }
}

// Starts the service thread on the open service endpoint. The stop signals
// are blocked in it, so that they are taken by this thread, the one that
// draws. False when it could not start (its message printed); its endpoint
// is then closed, and the dashboard runs alone.
bool start_service() {
    service_reset_identity(&g_device_type_text, &g_device_version_text);
    sigset_t stop_signals, previous_mask;
    sigemptyset(&stop_signals);
    for (int signo : TERM_STOP_SIGNALS)
        sigaddset(&stop_signals, signo);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
    bool started = service_thread_start() == 0;
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (!started) {
        ept_close(g_service_channel);
        g_service_channel = nullptr;
    }
    return started;
}

void stop_service() {
    pthread_kill(g_service_thread, SIGUSR1);
    pthread_join(g_service_thread, nullptr);
}

void show_loss(const FirmwareLoss& loss) {
    Reason why{};
    snprintf(why.data(), why.size(), "endpoint %u: %s", loss.remote_ept,
             loss.error == 0 ? "hung up" : strerror(loss.error));
    show_waiting_line(why.data());
}

}  // namespace

int run_reconnecting() {
    // The words the user sets go on from one firmware run to the next.
    PdRequest request{};
    bool line_shown = false;
    bool pause_first = false;
    while (wait_for_firmware(&line_shown, pause_first)) {
        bool service_running = start_service();
        FirmwareLoss loss{};
        DashboardEnd end = dashboard_session(&request, &loss);
        if (service_running)
            stop_service();
        if (end != DashboardEnd::firmware_gone)
            break;
        pd_channel_close();
        show_loss(loss);
        line_shown = true;
        pause_first = true;
    }
    if (g_library_ready)
        rpmsg_char_exit();
    return 0;
}
