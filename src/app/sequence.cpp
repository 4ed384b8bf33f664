#include "app/sequence.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/board_look.h"
#include "link/device_watch.h"
#include "link/library_lines.h"
#include "link/peer_gone.h"
#include "link/rpmsg_char.h"
#include "log/log.h"
#include "loop/wait.h"
#include "term/terminal.h"

namespace {

constexpr size_t REASON_SIZE = 112;
using Reason = std::array<char, REASON_SIZE>;

// A firmware that goes away before its first reply, or sooner than
// STEADY_MS after it came back, is one that keeps going away (it accepts
// and closes at once, it crashes while it boots): it is tried again ever
// more slowly, up to BACKOFF_MAX_MS apart, and put on probation before
// anything is drawn for it: until its handshake reply, for at most
// PROBATION_MAX_MS (a firmware that stays but does not answer gets its
// session after that).
constexpr int STEADY_MS = 100;
constexpr int BACKOFF_MAX_MS = 5000;
constexpr int PROBATION_MAX_MS = 2000;

int backoff_ms(int quick_losses) {
    int shift = quick_losses < 5 ? quick_losses : 5;
    int ms = RETRY_MS << shift;
    return ms < BACKOFF_MAX_MS ? ms : BACKOFF_MAX_MS;
}

// The system's text for err; a library that failed without saying why
// leaves 0.
const char* error_text(int err) { return err != 0 ? strerror(err) : "not available"; }

bool init_library() {
    bool taken = library_lines_begin();
    int init = rpmsg_char_init(nullptr);
    library_lines_end(taken);
    return init >= 0;
}

bool try_library(Reason* why) {
    errno = 0;
    if (init_library())
        return true;
    // Tried even where sysfs shows no remote processor framework: a library
    // of another make may not need it. Its own lines, folded like any, say
    // more than this one can.
    snprintf(why->data(), why->size(), "rpmsg_char_init: %s", error_text(errno));
    return false;
}

// What sysfs tells against opening the endpoints now: the core not
// running, or a port not announced. False (and *why) when the open would
// fail; true when it may succeed, or nothing is known.
bool endpoints_may_open(int core, Reason* why) {
    BoardLook look = board_look(core);
    if (!look.core_found)
        return true;
    if (!board_core_running(look)) {
        snprintf(why->data(), why->size(), "core %d %s", core, look.state.data());
        return false;
    }
    if (look.virtio < 0)
        return true;
    for (uint32_t port : {PD_REMOTE_EPT, SERVICE_REMOTE_EPT}) {
        if (!board_port_announced(look, port)) {
            snprintf(why->data(), why->size(), "core %d running, endpoint %u not announced", core,
                     port);
            return false;
        }
    }
    return true;
}

// Why an open failed. Where sysfs tells of the core (the platform's
// library), errno after a failed open means nothing and is not shown; the
// stand-in's sockets leave a meaningful one.
void open_failed(int core, uint32_t port, int err, Reason* why) {
    if (board_look(core).core_found)
        snprintf(why->data(), why->size(), "core %d running, endpoint %u announced, open failed",
                 core, port);
    else
        snprintf(why->data(), why->size(), "endpoint %u: %s", port, error_text(err));
}

// Both endpoints or none: a service endpoint without its process-data
// endpoint is closed again, so that each try starts from nothing. The
// service endpoint into *service_channel, for the service to take.
bool try_endpoints(Run* run, EptHandle** service_channel, Reason* why) {
    const int core = run->link.settings.remote_proc_id;
    if (!endpoints_may_open(core, why))
        return false;
    errno = 0;
    if (ept_open(&run->link, service_channel, SERVICE_REMOTE_EPT) != 0) {
        open_failed(core, SERVICE_REMOTE_EPT, errno, why);
        return false;
    }
    errno = 0;
    if (pd_channel_open(&run->link, &run->exchange.channel) != 0) {
        int err = errno;
        ept_close(*service_channel);
        *service_channel = nullptr;
        open_failed(core, PD_REMOTE_EPT, err, why);
        return false;
    }
    return true;
}

// The library is initialised once per run, by the first attempt that finds
// it ready.
bool try_firmware(Run* run, EptHandle** service_channel, Reason* why) {
    if (!run->library_ready) {
        if (!try_library(why))
            return false;
        run->library_ready = true;
    }
    return try_endpoints(run, service_channel, why);
}

// Waits until ms after `last_try` through the front end's pause, or, with
// watching, until the device directory changed (the firmware may be back):
// false when the run is to end.
bool pause_before_next_try(const FrontEnd& front, const timespec& last_try, int ms = RETRY_MS,
                           bool watching = true) {
    for (;;) {
        long left = ms - ms_since(last_try);
        if (left <= 0 || (watching && device_watch_take()))
            return true;
        if (!front.pause(static_cast<int>(left)))
            return false;
    }
}

// Tries until the firmware is there; with first_pause_ms, the first try
// comes only after that pause (a firmware that just went is not back at
// once), which a change in the device directory ends early unless the
// firmware is being backed off from. The waiting line is shown once, with
// the first failure's reason, unless *line_shown says it stands already.
// False when the run is to end.
bool wait_for_firmware(const FrontEnd& front, Run* run, EptHandle** service_channel,
                       bool* line_shown, int first_pause_ms, bool backing_off) {
    Reason why{};
    timespec last_try{};
    clock_gettime(CLOCK_MONOTONIC, &last_try);
    // Watching from before the pause and before each try, so that a
    // firmware that comes meanwhile is seen; a watch that cannot be made
    // yet (no directory) is tried again before each try.
    device_watch_start();
    device_watch_take();
    bool there = false;
    if (first_pause_ms <= 0 ||
        pause_before_next_try(front, last_try, first_pause_ms, !backing_off)) {
        for (;;) {
            device_watch_start();
            device_watch_take();
            clock_gettime(CLOCK_MONOTONIC, &last_try);
            if (try_firmware(run, service_channel, &why)) {
                there = true;
                break;
            }
            if (!*line_shown) {
                front.show_waiting(why.data(), false);
                *line_shown = true;
            }
            if (!pause_before_next_try(front, last_try))
                break;
        }
    }
    device_watch_stop();
    log_library_flush();
    return there;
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
bool start_service_opening(Run* run) {
    sigset_t previous;
    block_stop_signals(&previous);
    bool started = nvm_service_start(&run->service, &run->link) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Reconnecting: starts the thread on the service endpoint that the wait
// opened. False when it could not start (its message printed); its endpoint
// is then closed, and the session runs without the service.
bool start_service_on_open_endpoint(Run* run, EptHandle* service_channel) {
    service_reset_identity(&run->service);
    sigset_t previous;
    block_stop_signals(&previous);
    bool started = service_thread_start(&run->service, service_channel, run->link.settings) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void show_loss(const FrontEnd& front, const FirmwareLoss& loss) {
    Reason why{};
    snprintf(why.data(), why.size(), "endpoint %u: %s", loss.remote_ept,
             loss.error == 0 ? "hung up" : strerror(loss.error));
    front.show_waiting(why.data(), true);
}

// A firmware that came back after going away at once: served, but with
// nothing drawn, until its handshake reply (see PROBATION_MAX_MS). 1 when
// it stayed, 0 when it went again, -1 when the run is to end.
int on_probation(const FrontEnd& front, const Run& run) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    FirmwareLoss loss{};
    for (;;) {
        if (exchange_service_lost(run.exchange, &loss) ||
            ept_fd_hung_up(pd_channel_fd(run.exchange.channel)))
            return 0;
        long left = PROBATION_MAX_MS - ms_since(start);
        if (left <= 0 || run.service.view.identity_ready.load(std::memory_order_acquire))
            return 1;
        if (!front.pause(left < 10 ? static_cast<int>(left) : 10))
            return -1;
    }
}

// The plain run's bring-up: the library, with its line and negative result
// on failure (*status).
bool bring_up_once(Run* run, bool* service_running, int* status) {
    errno = 0;
    bool taken = library_lines_begin();
    int init = rpmsg_char_init(nullptr);
    library_lines_end(taken);
    if (init < 0) {
        log_line(LogLevel::error, "rpmsg_char_init() failed ret=%d (%s)", init, strerror(errno));
        *status = init;
        return false;
    }
    run->library_ready = true;
    *service_running = start_service_opening(run);
    return true;
}

}  // namespace

void run_init(Run* run, const LinkSettings& link, const ExchangeSettings& exchange,
              const ServiceSettings& service) {
    run->link.settings = link;
    run->exchange.settings = exchange;
    run->exchange.service = &run->service.view;
    run->service.settings = service;
}

void run_hold_stop_signals() {
    sigset_t ignored;
    block_stop_signals(&ignored);
}

int run_sequence(const FrontEnd& front, Run* run, bool reconnect) {
    Exchange* exchange = &run->exchange;
    Service* service = &run->service;
    // A SIGUSR1 from outside, before the first start, must not end the run.
    service_install_stop_handler();
    front.begin();
    // The front end's handlers are in place: a stop held until now is taken.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signo : TERM_STOP_SIGNALS)
        sigaddset(&stop_signals, signo);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    exchange->takes_early_replies = front.takes_early_replies;
    if (reconnect)
        exchange_watch_service(exchange, true);
    int status = 0;
    bool line_shown = false;
    int first_pause_ms = 0;
    int quick_losses = 0;  // in a row: sessions that ended within STEADY_MS
    for (;;) {
        bool service_running = false;
        if (reconnect) {
            EptHandle* service_channel = nullptr;
            if (!wait_for_firmware(front, run, &service_channel, &line_shown, first_pause_ms,
                                   quick_losses > 0))
                break;
            service_running = start_service_on_open_endpoint(run, service_channel);
            int stayed = quick_losses > 0 ? on_probation(front, *run) : 1;
            if (stayed <= 0) {
                // Gone again (or the user left) before anything was drawn
                // for it: the waiting line still stands.
                if (service_running)
                    nvm_service_stop(service);
                pd_channel_close(&exchange->channel);
                if (stayed < 0)
                    break;
                ++quick_losses;
                first_pause_ms = backoff_ms(quick_losses);
                continue;
            }
        } else if (!bring_up_once(run, &service_running, &status)) {
            return status;
        }
        timespec session_start{};
        clock_gettime(CLOCK_MONOTONIC, &session_start);
        const uint64_t exchanges_before = exchange->count;
        FirmwareLoss loss{};
        // A plain run's session needs the process-data channel; without it
        // the run ends quietly.
        SessionEnd end = SessionEnd::failed;
        if (reconnect || pd_channel_open(&run->link, &exchange->channel) == 0)
            end = front.session(exchange, reconnect ? &loss : nullptr);
        if (service_running)
            nvm_service_stop(service);
        if (end == SessionEnd::failed && front.status_after_failure != 0)
            status = front.status_after_failure;
        if (!reconnect || end != SessionEnd::firmware_gone)
            break;
        pd_channel_close(&exchange->channel);
        show_loss(front, loss);
        line_shown = true;
        bool quick = exchange->count == exchanges_before || ms_since(session_start) < STEADY_MS;
        quick_losses = quick ? quick_losses + 1 : 0;
        first_pause_ms = quick_losses > 0 ? backoff_ms(quick_losses) : RETRY_MS;
    }
    if (reconnect)
        exchange_watch_service(exchange, false);
    // Whatever ended the session (a key, a stop signal, a failed exchange),
    // the run opened the channel and closes it.
    pd_channel_close(&exchange->channel);
    if (run->library_ready)
        rpmsg_char_exit();
    run->library_ready = false;
    return status;
}
