#include "app/sequence.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dashboard/pd_exchange.h"
#include "link/endpoint.h"
#include "link/rpmsg_char.h"
#include "log/log.h"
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

long ms_since(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Waits until RETRY_MS after `last_try` through the front end's pause:
// false when the run is to end.
bool pause_before_next_try(const FrontEnd& front, const timespec& last_try) {
    for (;;) {
        long left = RETRY_MS - ms_since(last_try);
        if (left <= 0)
            return true;
        if (!front.pause(static_cast<int>(left)))
            return false;
    }
}

// Tries until the firmware is there; with pause_first, the first try comes
// only after a pause (a firmware that just went is not back at once). The
// waiting line is shown once, with the first failure's reason, unless
// *line_shown says it stands already. False when the run is to end.
bool wait_for_firmware(const FrontEnd& front, bool* line_shown, bool pause_first) {
    Reason why{};
    timespec last_try{};
    clock_gettime(CLOCK_MONOTONIC, &last_try);
    if (pause_first && !pause_before_next_try(front, last_try))
        return false;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &last_try);
        if (try_firmware(&why))
            return true;
        if (!*line_shown) {
            front.show_waiting(why.data(), false);
            *line_shown = true;
        }
        if (!pause_before_next_try(front, last_try))
            return false;
    }
}

// The service thread starts with the stop signals blocked, so that they are
// taken by the main thread, the one that drives the front end (the
// dashboard gives the terminal back on them).
void block_stop_signals(sigset_t* previous) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signo : TERM_STOP_SIGNALS)
        sigaddset(&stop_signals, signo);
    pthread_sigmask(SIG_BLOCK, &stop_signals, previous);
}

// Plain run: opens the service endpoint itself, with the service's lines
// on failure. True when the thread runs.
bool start_service_opening() {
    sigset_t previous;
    block_stop_signals(&previous);
    bool started = nvm_service_start(&g_device_type_text, &g_device_version_text) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Reconnecting: starts the thread on the service endpoint that the wait
// opened. False when it could not start (its message printed); its endpoint
// is then closed, and the session runs without the service.
bool start_service_on_open_endpoint() {
    service_reset_identity(&g_device_type_text, &g_device_version_text);
    sigset_t previous;
    block_stop_signals(&previous);
    bool started = service_thread_start() == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        ept_close(g_service_channel);
        g_service_channel = nullptr;
    }
    return started;
}

void show_loss(const FrontEnd& front, const FirmwareLoss& loss) {
    Reason why{};
    snprintf(why.data(), why.size(), "endpoint %u: %s", loss.remote_ept,
             loss.error == 0 ? "hung up" : strerror(loss.error));
    front.show_waiting(why.data(), true);
}

// The plain run's bring-up: the library, with its line and negative result
// on failure (*status).
bool bring_up_once(bool* service_running, int* status) {
    int init = rpmsg_char_init(nullptr);
    if (init < 0) {
        log_line(LogLevel::error, "rpmsg_char_init() failed ret=%d (%s)", init, strerror(errno));
        *status = init;
        return false;
    }
    g_library_ready = true;
    *service_running = start_service_opening();
    return true;
}

}  // namespace

int run_sequence(const FrontEnd& front, bool reconnect) {
    // A SIGUSR1 from outside, before the first start, must not end the run.
    service_install_stop_handler();
    front.begin();
    int status = 0;
    bool line_shown = false;
    bool pause_first = false;
    for (;;) {
        bool service_running = false;
        if (reconnect) {
            if (!wait_for_firmware(front, &line_shown, pause_first))
                break;
            service_running = start_service_on_open_endpoint();
        } else if (!bring_up_once(&service_running, &status)) {
            return status;
        }
        FirmwareLoss loss{};
        // A plain run's session needs the process-data channel; without it
        // the run ends quietly.
        SessionEnd end = SessionEnd::failed;
        if (reconnect || pd_channel_open() == 0)
            end = front.session(reconnect ? &loss : nullptr);
        if (service_running)
            nvm_service_stop();
        if (end == SessionEnd::failed && front.status_after_failure != 0)
            status = front.status_after_failure;
        if (!reconnect || end != SessionEnd::firmware_gone)
            break;
        pd_channel_close();
        show_loss(front, loss);
        line_shown = true;
        pause_first = true;
    }
    if (g_library_ready)
        rpmsg_char_exit();
    return status;
}
