#include "control/in_run.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "control/server.h"
#include "control/socket_path.h"
#include "log/log.h"
#include "loop/wait.h"
#include "term/terminal.h"

namespace {

constexpr size_t REASON_SIZE = 128;

const FrontEnd* g_inner_front = nullptr;
Exchange* g_exchange = nullptr;
const ServiceView* g_service = nullptr;
bool g_firmware_present = false;
std::array<char, REASON_SIZE> g_waiting_reason{"not looked for yet"};
uint64_t g_sessions = 0;
uint64_t g_good_exchanges = 0;
timespec g_started{};

// The server's descriptors join every wait of the main thread, each as it
// comes, with the events the server asks for.
bool on_ready(int fd, short revents) {
    control_handle_fd(fd, revents);
    return false;  // the wait goes on: the words set show in the next exchange
}

void watch_fd(int fd, short events) { wait_watch_add(fd, events, on_ready); }
void change_fd(int fd, short events) { wait_watch_change(fd, events); }
void unwatch_fd(int fd) { wait_watch_remove(fd); }

void on_exchange(void* /*context*/, const ExchangeSnapshot& exchange) {
    ++g_good_exchanges;
    ControlSnapshot snapshot{};
    snapshot.sequence = exchange.sequence;
    // The exchange's own reading of the clock: none of ours.
    snapshot.monotonic_us = exchange.received_ns / 1000;
    const int64_t since_start_us =
        snapshot.monotonic_us - (g_started.tv_sec * 1000000LL + g_started.tv_nsec / 1000);
    snapshot.time_us = since_start_us < 0 ? 0 : static_cast<uint64_t>(since_start_us);
    int64_t round_trip_us = (exchange.round_trip_ns + 500) / 1000;
    snapshot.round_trip_us = round_trip_us < 0            ? 0
                             : round_trip_us > UINT32_MAX ? UINT32_MAX
                                                          : static_cast<uint32_t>(round_trip_us);
    snapshot.state = exchange.reply->device_state;
    memcpy(snapshot.linux_in, exchange.request->linux_in, sizeof snapshot.linux_in);
    memcpy(snapshot.linux_out, exchange.reply->linux_out, sizeof snapshot.linux_out);
    control_exchange(snapshot);
}

void fill_status(ControlStatus* status) {
    status->device_type = service_device_type(*g_service);
    status->device_version = service_device_version(*g_service);
    status->firmware_present = g_firmware_present;
    status->waiting_reason = g_waiting_reason.data();
    status->period_ms = static_cast<uint32_t>(g_exchange->settings.period_ms);
    status->exchanges = g_good_exchanges;
    status->failed_exchanges = g_exchange->failures;
    const ServiceCounters& counters = g_service->counters;
    status->nvm_reads = counters.nvm_reads.load(std::memory_order_relaxed);
    status->nvm_writes = counters.nvm_writes.load(std::memory_order_relaxed);
    status->refused_requests = counters.refused.load(std::memory_order_relaxed);
    status->reconnects = g_sessions > 0 ? g_sessions - 1 : 0;
}

void set_word(size_t index, uint32_t value) { g_exchange->request.linux_in[index] = value; }

void read_words(uint32_t* words) {
    for (size_t i = 0; i < PD_WORDS; ++i)
        words[i] = g_exchange->request.linux_in[i];
}

void note_reason(const char* reason) {
    snprintf(g_waiting_reason.data(), g_waiting_reason.size(), "%s", reason);
}

void wrapped_begin() { g_inner_front->begin(); }

SessionEnd wrapped_session(Exchange* exchange, FirmwareLoss* loss) {
    g_firmware_present = true;
    ++g_sessions;
    SessionEnd end = g_inner_front->session(exchange, loss);
    g_firmware_present = false;
    note_reason(end == SessionEnd::firmware_gone ? "the firmware went away" : "the run ends");
    if (end == SessionEnd::firmware_gone && loss != nullptr) {
        std::array<char, REASON_SIZE> how{};
        snprintf(how.data(), how.size(), "endpoint %u: %s", loss->remote_ept,
                 loss->error == 0 ? "hung up" : strerror(loss->error));
        control_firmware_gone(how.data());
    }
    return end;
}

void wrapped_show_waiting(const char* reason, bool lost) {
    note_reason(reason);
    g_inner_front->show_waiting(reason, lost);
}

bool wrapped_pause(int ms) { return g_inner_front->pause(ms); }

// Called from the stop signals' handler: async-signal-safe calls only.
void remove_socket_on_signal() { control_remove_socket_file(); }

}  // namespace

int control_run_start(const ControlSettings& settings, int remote_proc_id, Exchange* exchange,
                      const ServiceView* service) {
    clock_gettime(CLOCK_MONOTONIC, &g_started);
    g_firmware_present = false;
    snprintf(g_waiting_reason.data(), g_waiting_reason.size(), "%s", "not looked for yet");
    g_sessions = 0;
    g_good_exchanges = 0;
    std::array<char, CONTROL_PATH_SIZE> path{};
    std::array<char, CONTROL_PATH_SIZE> directory{};
    if (settings.control_path[0] != '\0') {
        path = settings.control_path;
    } else if (!control_default_path(remote_proc_id, path.data(), path.size(), directory.data(),
                                     directory.size())) {
        if (path[0] != '\0' || directory[0] != '\0') {
            log_line(LogLevel::error, "Error: the default control socket path is too long.");
            return 1;
        }
        return 0;  // no socket asked for
    }
    if (directory[0] != '\0' && mkdir(directory.data(), 0700) != 0 && errno != EEXIST) {
        log_line(LogLevel::error, "Error: cannot make %s (%s).", directory.data(), strerror(errno));
        return 1;
    }
    g_exchange = exchange;
    g_service = service;
    if (control_open(path.data(), ControlHooks{set_word, read_words, fill_status}) != 0)
        return 1;
    term_set_signal_cleanup(remove_socket_on_signal);
    exchange_hook_add(exchange, on_exchange, nullptr);
    control_watch(ControlWatcher{watch_fd, change_fd, unwatch_fd});
    return 0;
}

FrontEnd control_front_end(const FrontEnd& inner) {
    g_inner_front = &inner;
    return FrontEnd{wrapped_begin,
                    wrapped_session,
                    wrapped_show_waiting,
                    wrapped_pause,
                    inner.status_after_failure,
                    inner.takes_early_replies};
}

void control_run_stop() {
    if (!control_is_open())
        return;
    exchange_hook_remove(g_exchange, on_exchange, nullptr);
    term_set_signal_cleanup(nullptr);
    control_close();
}
