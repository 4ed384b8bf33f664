// The control socket: a SOCK_STREAM Unix socket on which programs ask for
// the process data and set the words sent (commands: control/command.h),
// one JSON line per reply. Shaped for the program's poll loop: the loop
// polls the descriptors that control_poll_fds gives (or keeps a table of
// its own that control_watch keeps up to date), passes the results to
// control_handle, and hands every exchange to control_exchange. Nothing
// here ever blocks: a client that reads too slowly loses watch snapshots
// (counted and reported to it), and stops being read until it catches up.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "link/messages.h"

constexpr size_t CONTROL_MAX_CLIENTS = 32;
constexpr size_t CONTROL_LINE_MAX = 256;  // bytes of a request, its line feed aside
constexpr size_t CONTROL_POLL_FDS = 2 + CONTROL_MAX_CLIENTS;  // the socket, a timer, the clients
// A client that sends no complete request line for this long, and is not
// watching or waiting, is closed: it would hold a slot for good.
constexpr uint32_t CONTROL_IDLE_LIMIT_MS = 60000;

// One process-data exchange, as the program saw it.
struct ControlSnapshot {
    uint64_t sequence;       // 1 for the first exchange of the run
    uint64_t time_us;        // since the program started
    int64_t monotonic_us;    // the same moment on CLOCK_MONOTONIC
    uint32_t round_trip_us;  // request sent to reply received
    uint8_t state;
    uint32_t linux_in[PD_WORDS];
    uint32_t linux_out[PD_WORDS];
};

// What status reports besides the last exchange and the round trip.
struct ControlStatus {
    const char* device_type;     // at most DEVICE_TYPE_LEN bytes, to a zero byte
    const char* device_version;  // at most DEVICE_VERSION_LEN bytes, to a zero byte
    bool firmware_present;
    const char* waiting_reason;  // while the firmware is not there
    uint32_t period_ms;
    uint64_t exchanges;
    uint64_t failed_exchanges;
    uint64_t nvm_reads;
    uint64_t nvm_writes;
    uint64_t refused_requests;
    uint64_t reconnects;
};

// The program's side: the words the next exchange sends (set writes them
// one by one, reply_words reads them back), and its status. A null
// set_word refuses set.
struct ControlHooks {
    void (*set_word)(size_t index, uint32_t value);
    void (*read_words)(uint32_t* words);  // PD_WORDS of them
    void (*fill_status)(ControlStatus* status);
};

// How a loop that keeps its own table of descriptors is told what to
// poll, as it changes: watch when a descriptor comes (with its events),
// change when its events change, unwatch just before it is closed.
struct ControlWatcher {
    void (*watch)(int fd, short events);
    void (*change)(int fd, short events);
    void (*unwatch)(int fd);
};

// Listens on path (mode 0660), taking as many clients at once as the
// process's descriptor limit leaves room for. A stale socket file is replaced; a live one
// (another program answers on it), or a file that is not a socket, is
// refused. 0, or -1 with its line on standard error.
int control_open(const char* path, const ControlHooks& hooks);

// From now until control_close, tells watcher of every descriptor to poll:
// the socket and its timer at once, each client as it comes and goes.
void control_watch(const ControlWatcher& watcher);

// Closes every client and the socket (unwatched first), and removes the
// socket file.
void control_close();

// Removes the socket file, nothing else: for a signal handler on the way
// out (async-signal-safe).
void control_remove_socket_file();

// True between a successful control_open and control_close.
bool control_is_open();

// Fills fds with what to poll now (at most CONTROL_POLL_FDS); the count.
size_t control_poll_fds(pollfd* fds, size_t capacity);

// Serves what poll reported in fds (as control_poll_fds filled them); a
// wait-state's time is up when its timer descriptor turns readable.
void control_handle(const pollfd* fds, size_t count);
// The same for one descriptor, for a loop that serves them one by one.
void control_handle_fd(int fd, short revents);

// Every exchange: its round trip counted, watchers and waiters served.
void control_exchange(const ControlSnapshot& snapshot);

// The firmware went away (reason: "endpoint 13: hung up" and the like):
// every wait for a word ends with an error that says so, since the value
// awaited was to come from the firmware run that ended. A wait for a state
// goes on (the next run boots through the states again).
void control_firmware_gone(const char* reason);

// Clients connected now, and those of them watching.
size_t control_client_count();
// The clients taken at once: CONTROL_MAX_CLIENTS, or fewer when the
// process's descriptor limit (as found by control_open) leaves less room
// beside what the rest of the program needs.
size_t control_client_limit();
// Sets the idle limit (CONTROL_IDLE_LIMIT_MS): for tests, which cannot
// wait a minute.
void control_set_idle_limit_ms(uint32_t ms);
size_t control_watcher_count();
