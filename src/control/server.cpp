#include "control/server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "control/command.h"
#include "control/json.h"
#include "control/round_trip.h"
#include "log/log.h"

// Linux gives one number for both; a non-blocking call is compared with EAGAIN alone.
static_assert(EAGAIN == EWOULDBLOCK);

namespace {

// Room for the longest reply (status, with both identity texts escaped at
// six bytes a byte); requests are read only while this much is free.
constexpr size_t REPLY_MAX = 1536;
// Output waiting for a client: about forty watch snapshots.
constexpr size_t CLIENT_OUT_SIZE = 16384;
constexpr size_t ACCEPTS_PER_CALL = 64;
// Watch lines go out in batches: when this much is queued, or this long
// after the last send, whichever comes first. At the default period every
// line goes at once; at period 0 one send carries a dozen lines, and the
// watcher wakes a dozen times less.
constexpr size_t WATCH_BATCH_BYTES = 4096;
constexpr int64_t WATCH_BATCH_US = 2000;
// Supplementary groups of a client read at once; a client with more is
// looked up in its /proc entry instead.
constexpr size_t MAX_GROUPS = 256;

// What a waiting client waits for.
enum class WaitKind : uint8_t {
    state,     // the device state (wait-state)
    out_word,  // a LINUX_OUT word at a value (wait-out)
    in_word,   // a LINUX_IN word at a value (wait-in)
};

// Descriptors kept for the rest of the program when the clients are capped
// by the process's limit: the flash file, its journal and their directory,
// the endpoints opened again after a firmware restart, the device watch,
// the stop pipe, the watchdog's timer, the notify socket, a client being
// turned away, with room to spare. NVM comes before the clients.
constexpr size_t RESERVED_FDS = 20;
// A failed accept (no descriptor to spare, no memory) leaves the socket
// ready: it is not polled again for this long, instead of failing at once.
constexpr int64_t ACCEPT_BACKOFF_US = 100000;

struct ControlClient {
    int fd;                    // -1: the slot is free
    int64_t idle_deadline_us;  // closed then unless busy (watching, waiting)
    bool input_done;           // the client sent its last byte (or must not be read)
    bool close_when_flushed;
    bool watching;
    bool waiting;
    bool watch_sent;  // a snapshot went out since watch began
    WaitKind wait_kind;
    uint8_t wait_state;
    uint8_t wait_index;   // out_word, in_word: the word
    uint32_t wait_value;  // out_word, in_word: its value awaited
    uint32_t every_ms;
    uint64_t last_watch_us;
    uint64_t dropped;
    int64_t wait_deadline_us;  // monotonic; -1 without a timeout
    int64_t last_send_us;      // monotonic
    int64_t send_due_us;       // watch lines held back until then; -1 none
    uint32_t wait_timeout_ms;
    bool told;  // the watcher has been told of it, with told_events
    short told_events;
    size_t in_length;
    size_t out_head;
    size_t out_tail;
    std::array<char, CONTROL_LINE_MAX + 1> in;
    std::array<char, CLIENT_OUT_SIZE> out;
};

struct ControlServer {
    int listen_fd;
    int timer_fd;      // readable when a wait-state's time is up
    int64_t timer_at;  // when the timer fires (monotonic µs); -1: not set
    gid_t group;       // the socket file's group: its members may connect
    std::array<char, sizeof(sockaddr_un::sun_path)> path;
    ControlHooks hooks;
    ControlWatcher watcher;  // null members: none
    bool have_snapshot;
    ControlSnapshot last;
    RoundTripRing round_trip;
    size_t clients_open;
    std::array<ControlClient, CONTROL_MAX_CLIENTS> clients;
    size_t max_clients;        // the slots used: fewer under a low descriptor limit
    int64_t accept_resume_us;  // accepts paused until then; -1: not paused
};

ControlServer g_control{-1, -1, -1, 0, {}, {}, {}, false, {}, {}, 0, {}, CONTROL_MAX_CLIENTS, -1};
int64_t g_idle_limit_us = int64_t{CONTROL_IDLE_LIMIT_MS} * 1000;

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Sets the timer to the earliest deadline of the waits. A timer set for
// a deadline that went away is left to fire for nothing: one wake-up costs
// less than a system call to stop it at every send of a watch batch. Only a
// set timer is polled.
void arm_timer() {
    int64_t next = -1;
    if (g_control.accept_resume_us >= 0)
        next = g_control.accept_resume_us;
    for (const ControlClient& c : g_control.clients) {
        if (c.fd < 0)
            continue;
        if (c.waiting && c.wait_deadline_us >= 0 && (next < 0 || c.wait_deadline_us < next))
            next = c.wait_deadline_us;
        if (!c.waiting && !c.watching && (next < 0 || c.idle_deadline_us < next))
            next = c.idle_deadline_us;
        if (c.send_due_us >= 0 && (next < 0 || c.send_due_us < next))
            next = c.send_due_us;
    }
    if (next < 0 || (g_control.timer_at >= 0 && g_control.timer_at <= next))
        return;
    itimerspec when{};
    // A deadline already past still needs a non-zero time to fire.
    when.it_value.tv_sec = next / 1000000;
    when.it_value.tv_nsec = (next % 1000000) * 1000 + 1;
    if (timerfd_settime(g_control.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        g_control.timer_at = next;
}

size_t out_free(const ControlClient& c) { return CLIENT_OUT_SIZE - (c.out_tail - c.out_head); }

// What to poll a client for now: read while a request could be answered
// (a full output waits for the client to take it); room to write while
// output waits that is not held back for its batch.
short client_events(const ControlClient& c) {
    short events = 0;
    if (!c.input_done && !c.waiting && out_free(c) >= REPLY_MAX && c.in_length < c.in.size())
        events |= POLLIN;
    if (c.out_head != c.out_tail && c.send_due_us < 0)
        events |= POLLOUT;
    return events;
}

// Tells the watcher what a client is to be polled for, when that changed.
void tell(ControlClient* c) {
    if (g_control.watcher.watch == nullptr || c->fd < 0)
        return;
    short events = client_events(*c);
    if (!c->told)
        g_control.watcher.watch(c->fd, events);
    else if (events != c->told_events)
        g_control.watcher.change(c->fd, events);
    c->told = true;
    c->told_events = events;
}

void tell_all() {
    for (ControlClient& c : g_control.clients)
        tell(&c);
}

void close_client(ControlClient* c) {
    if (c->told && g_control.watcher.unwatch != nullptr)
        g_control.watcher.unwatch(c->fd);
    c->told = false;
    close(c->fd);
    c->fd = -1;
    --g_control.clients_open;
}

// Sends what is queued, as much as the socket takes now. False when the
// client is gone (closed here).
bool flush(ControlClient* c) {
    c->send_due_us = -1;  // what is left waits for room, not for the batch
    if (c->out_head < c->out_tail)
        c->last_send_us = monotonic_us();
    while (c->out_head < c->out_tail) {
        ssize_t n = send(c->fd, c->out.data() + c->out_head, c->out_tail - c->out_head,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            close_client(c);
            return false;
        }
        c->out_head += static_cast<size_t>(n);
    }
    if (c->out_head == c->out_tail)
        c->out_head = c->out_tail = 0;
    return true;
}

// Queues bytes; false (nothing queued) when they do not fit.
bool queue(ControlClient* c, const char* bytes, size_t n) {
    if (n > out_free(*c))
        return false;
    if (CLIENT_OUT_SIZE - c->out_tail < n) {
        memmove(c->out.data(), c->out.data() + c->out_head, c->out_tail - c->out_head);
        c->out_tail -= c->out_head;
        c->out_head = 0;
    }
    memcpy(c->out.data() + c->out_tail, bytes, n);
    c->out_tail += n;
    return true;
}

void queue_error(ControlClient* c, const char* error) {
    std::array<char, REPLY_MAX> line;
    JsonWriter w = json_begin(line.data(), line.size());
    json_key(&w, "ok");
    json_bool(&w, false);
    json_key(&w, "error");
    json_cstring(&w, error, CONTROL_LINE_MAX);
    size_t n = json_finish(&w);
    queue(c, line.data(), n);
}

void put_state(JsonWriter* w, uint8_t state) {
    json_key(w, "state");
    json_uint(w, state);
    json_key(w, "state_name");
    const char* name = state_name(state);
    if (name != nullptr)
        json_cstring(w, name, 16);
    else
        json_null(w);
}

// The fields of get and of every watch line, the object left open.
void put_snapshot(JsonWriter* w, const ControlSnapshot& s) {
    json_key(w, "ok");
    json_bool(w, true);
    json_key(w, "sequence");
    json_uint(w, s.sequence);
    json_key(w, "time_us");
    json_uint(w, s.time_us);
    json_key(w, "linux_in");
    json_u32_array(w, s.linux_in, PD_WORDS);
    json_key(w, "linux_out");
    json_u32_array(w, s.linux_out, PD_WORDS);
    put_state(w, s.state);
}

void reply_status(ControlClient* c) {
    ControlStatus status{};
    if (g_control.hooks.fill_status != nullptr)
        g_control.hooks.fill_status(&status);
    std::array<char, REPLY_MAX> line;
    JsonWriter w = json_begin(line.data(), line.size());
    json_key(&w, "ok");
    json_bool(&w, true);
    json_key(&w, "type");
    json_cstring(&w, status.device_type != nullptr ? status.device_type : "", DEVICE_TYPE_LEN);
    json_key(&w, "version");
    json_cstring(&w, status.device_version != nullptr ? status.device_version : "",
                 DEVICE_VERSION_LEN);
    json_key(&w, "firmware");
    json_cstring(&w, status.firmware_present ? "present" : "waiting", 8);
    if (!status.firmware_present) {
        json_key(&w, "reason");
        json_cstring(&w, status.waiting_reason != nullptr ? status.waiting_reason : "", 200);
    }
    if (g_control.have_snapshot) {
        put_state(&w, g_control.last.state);
    } else {
        json_key(&w, "state");
        json_null(&w);
        json_key(&w, "state_name");
        json_null(&w);
    }
    json_key(&w, "period_ms");
    json_uint(&w, status.period_ms);
    json_key(&w, "counters");
    json_open_object(&w);
    json_key(&w, "exchanges");
    json_uint(&w, status.exchanges);
    json_key(&w, "failed_exchanges");
    json_uint(&w, status.failed_exchanges);
    json_key(&w, "nvm_reads");
    json_uint(&w, status.nvm_reads);
    json_key(&w, "nvm_writes");
    json_uint(&w, status.nvm_writes);
    json_key(&w, "refused_requests");
    json_uint(&w, status.refused_requests);
    json_key(&w, "reconnects");
    json_uint(&w, status.reconnects);
    json_close_object(&w);
    RoundTripFigures rt = round_trip_figures(g_control.round_trip);
    json_key(&w, "clients");
    json_uint(&w, g_control.clients_open);
    json_key(&w, "watchers");
    json_uint(&w, control_watcher_count());
    json_key(&w, "round_trip_us");
    json_open_object(&w);
    json_key(&w, "samples");
    json_uint(&w, rt.count);
    json_key(&w, "last");
    if (rt.count != 0)
        json_uint(&w, rt.last_us);
    else
        json_null(&w);
    json_key(&w, "median");
    if (rt.count != 0)
        json_uint(&w, rt.median_us);
    else
        json_null(&w);
    json_key(&w, "p99");
    if (rt.count != 0)
        json_uint(&w, rt.p99_us);
    else
        json_null(&w);
    json_close_object(&w);
    size_t n = json_finish(&w);
    if (n == 0)
        queue_error(c, "status does not fit a reply");
    else
        queue(c, line.data(), n);
}

void reply_words(ControlClient* c) {
    std::array<char, REPLY_MAX> line;
    JsonWriter w = json_begin(line.data(), line.size());
    json_key(&w, "ok");
    json_bool(&w, true);
    uint32_t words[PD_WORDS] = {};
    if (g_control.hooks.read_words != nullptr)
        g_control.hooks.read_words(words);
    json_key(&w, "linux_in");
    json_u32_array(&w, words, PD_WORDS);
    queue(c, line.data(), json_finish(&w));
}

void reply_state_reached(ControlClient* c, const ControlSnapshot& s) {
    std::array<char, REPLY_MAX> line;
    JsonWriter w = json_begin(line.data(), line.size());
    json_key(&w, "ok");
    json_bool(&w, true);
    put_state(&w, s.state);
    json_key(&w, "sequence");
    json_uint(&w, s.sequence);
    queue(c, line.data(), json_finish(&w));
}

bool wait_met(const ControlClient& c, const ControlSnapshot& s) {
    switch (c.wait_kind) {
        case WaitKind::state:
            return s.state == c.wait_state;
        case WaitKind::out_word:
            return s.linux_out[c.wait_index] == c.wait_value;
        case WaitKind::in_word:
            return s.linux_in[c.wait_index] == c.wait_value;
    }
    return false;
}

// The answer to a wait that s meets: the state and the sequence for a
// state, the whole exchange for a word.
void reply_wait_met(ControlClient* c, const ControlSnapshot& s) {
    if (c->wait_kind == WaitKind::state) {
        reply_state_reached(c, s);
        return;
    }
    std::array<char, REPLY_MAX> line;
    JsonWriter w = json_begin(line.data(), line.size());
    put_snapshot(&w, s);
    queue(c, line.data(), json_finish(&w));
}

// "linux_out[3] did not show 51966" and the like, for a word's wait.
void describe_word_wait(const ControlClient& c, char* text, size_t size) {
    snprintf(text, size, "%s[%u] did not show %u",
             c.wait_kind == WaitKind::out_word ? "linux_out" : "linux_in",
             static_cast<unsigned>(c.wait_index), c.wait_value);
}

void end_wait_timed_out(ControlClient* c) {
    std::array<char, 160> error;
    if (c->wait_kind != WaitKind::state) {
        std::array<char, 96> what;
        describe_word_wait(*c, what.data(), what.size());
        snprintf(error.data(), error.size(), "%s within %u ms", what.data(), c->wait_timeout_ms);
    } else if (const char* name = state_name(c->wait_state); name != nullptr) {
        snprintf(error.data(), error.size(), "state %s not reached within %u ms", name,
                 c->wait_timeout_ms);
    } else {
        snprintf(error.data(), error.size(), "state %u not reached within %u ms",
                 static_cast<unsigned>(c->wait_state), c->wait_timeout_ms);
    }
    c->waiting = false;
    c->idle_deadline_us = monotonic_us() + g_idle_limit_us;  // its answer is its last line
    queue_error(c, error.data());
}

// Starts a wait: answered at once when the last exchange meets it.
void begin_wait(ControlClient* c, const Command& command) {
    c->wait_timeout_ms = command.timeout_ms;
    if (g_control.have_snapshot && wait_met(*c, g_control.last)) {
        reply_wait_met(c, g_control.last);
        return;
    }
    c->waiting = true;
    c->wait_deadline_us =
        command.has_timeout ? monotonic_us() + static_cast<int64_t>(command.timeout_ms) * 1000 : -1;
    if (command.has_timeout)
        arm_timer();
}

void run_command(ControlClient* c, const char* line, size_t length) {
    Command command{};
    const char* error = parse_command(line, length, &command);
    if (error != nullptr) {
        queue_error(c, error);
        return;
    }
    switch (command.kind) {
        case CommandKind::STATUS:
            reply_status(c);
            break;
        case CommandKind::GET: {
            if (!g_control.have_snapshot) {
                queue_error(c, "no exchange yet");
                break;
            }
            std::array<char, REPLY_MAX> out;
            JsonWriter w = json_begin(out.data(), out.size());
            put_snapshot(&w, g_control.last);
            queue(c, out.data(), json_finish(&w));
            break;
        }
        case CommandKind::SET_ONE:
        case CommandKind::SET_ALL:
            if (g_control.hooks.set_word == nullptr) {
                queue_error(c, "the words cannot be set in this run");
                break;
            }
            if (command.kind == CommandKind::SET_ONE) {
                g_control.hooks.set_word(command.index, command.values[0]);
            } else {
                for (size_t i = 0; i < PD_WORDS; ++i)
                    g_control.hooks.set_word(i, command.values[i]);
            }
            reply_words(c);
            break;
        case CommandKind::WATCH:
            c->watching = true;
            c->watch_sent = false;
            c->every_ms = command.every_ms;
            break;
        case CommandKind::WAIT_STATE:
            c->wait_kind = WaitKind::state;
            c->wait_state = command.state;
            begin_wait(c, command);
            break;
        case CommandKind::WAIT_OUT:
        case CommandKind::WAIT_IN:
            c->wait_kind =
                command.kind == CommandKind::WAIT_OUT ? WaitKind::out_word : WaitKind::in_word;
            c->wait_index = command.index;
            c->wait_value = command.values[0];
            begin_wait(c, command);
            break;
    }
}

// Runs the complete lines read so far, while the client may be answered.
void run_lines(ControlClient* c) {
    while (!c->waiting && !c->close_when_flushed && out_free(*c) >= REPLY_MAX) {
        char* end = static_cast<char*>(memchr(c->in.data(), '\n', c->in_length));
        if (end == nullptr) {
            if (c->in_length == c->in.size()) {
                queue_error(c, "request longer than 256 bytes");
                c->close_when_flushed = true;
                c->input_done = true;
            }
            return;
        }
        size_t length = static_cast<size_t>(end - c->in.data());
        size_t used = length + 1;
        if (length > 0 && c->in[length - 1] == '\r')
            --length;
        run_command(c, c->in.data(), length);
        c->idle_deadline_us = monotonic_us() + g_idle_limit_us;
        memmove(c->in.data(), c->in.data() + used, c->in_length - used);
        c->in_length -= used;
    }
}

// A client is finished when nothing more can come to it: all sent, and
// no request left to answer.
bool finished(const ControlClient& c) {
    if (c.out_head != c.out_tail)
        return false;
    if (c.close_when_flushed)
        return true;
    return c.input_done && !c.waiting && !c.watching &&
           memchr(c.in.data(), '\n', c.in_length) == nullptr;
}

// After anything happened to c: send, and close it when it is finished.
void settle(ControlClient* c) {
    if (!flush(c))
        return;
    if (finished(*c))
        close_client(c);
}

void read_client(ControlClient* c) {
    size_t room = c->in.size() - c->in_length;
    if (room == 0)
        return;
    ssize_t n = recv(c->fd, c->in.data() + c->in_length, room, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return;
        close_client(c);
        return;
    }
    if (n == 0) {
        // The requests before the end are still answered; half a line at
        // the end is no request.
        c->input_done = true;
        run_lines(c);
        return;
    }
    c->in_length += static_cast<size_t>(n);
    run_lines(c);
}

// Whether the Groups: line of /proc/<pid>/status holds group, read in
// pieces (a process may have thousands of groups). False when it cannot be
// read.
bool proc_groups_hold(pid_t pid, gid_t group) {
    std::array<char, 64> path;
    snprintf(path.data(), path.size(), "/proc/%d/status", static_cast<int>(pid));
    int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    static constexpr char KEY[] = "\nGroups:";
    constexpr size_t KEY_LENGTH = sizeof KEY - 1;
    constexpr uint64_t NOT_A_GID = uint64_t{1} << 32;
    size_t matched = 1;  // the file's start counts as a line's
    bool in_groups = false;
    bool in_number = false;
    bool done = false;
    bool found = false;
    uint64_t number = 0;
    std::array<char, 1024> chunk;
    ssize_t n = 0;
    while (!done && (n = read(fd, chunk.data(), chunk.size())) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(n) && !done; ++i) {
            char ch = chunk[i];
            if (!in_groups) {
                if (ch == KEY[matched])
                    ++matched;
                else
                    matched = ch == '\n' ? 1 : 0;
                in_groups = matched == KEY_LENGTH;
                continue;
            }
            if (ch >= '0' && ch <= '9') {
                uint64_t digit = static_cast<uint64_t>(ch - '0');
                if (!in_number)
                    number = digit;
                else if (number < NOT_A_GID)
                    number = number * 10 + digit < NOT_A_GID ? number * 10 + digit : NOT_A_GID;
                in_number = true;
                continue;
            }
            found = in_number && number == group;
            in_number = false;
            done = found || ch == '\n';
        }
    }
    close(fd);
    return found;
}

// The client's own supplementary groups, as it has them now (not those
// its user is listed in: a group given only at run time counts, one
// dropped does not). Read from the socket; where that is not answered
// (an emulator), or the client has more than MAX_GROUPS, from the
// client's /proc entry.
bool peer_in_group(int fd, pid_t pid, gid_t group) {
    std::array<gid_t, MAX_GROUPS> groups;
    socklen_t size = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0 &&
        size <= sizeof groups) {
        for (size_t i = 0; i < size / sizeof(gid_t); ++i) {
            if (groups[i] == group)
                return true;
        }
        return false;
    }
    return pid > 0 && proc_groups_hold(pid, group);
}

bool peer_allowed(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    if (peer.uid == 0 || peer.uid == geteuid() || peer.gid == g_control.group)
        return true;
    return peer_in_group(fd, peer.pid, g_control.group);
}

// Tells a client it is not taken, and closes it.
void turn_away(int fd, const char* error) {
    std::array<char, 128> line;
    JsonWriter w = json_begin(line.data(), line.size());
    json_key(&w, "ok");
    json_bool(&w, false);
    json_key(&w, "error");
    json_cstring(&w, error, 100);
    size_t n = json_finish(&w);
    ssize_t ignored = send(fd, line.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(fd);
}

// Stops polling the socket for a while: the connection that could not be
// taken stays ready, and polling it again at once would only fail again.
void pause_accepts() {
    g_control.accept_resume_us = monotonic_us() + ACCEPT_BACKOFF_US;
    if (g_control.watcher.change != nullptr)
        g_control.watcher.change(g_control.listen_fd, 0);
    arm_timer();
}

void resume_accepts(int64_t now) {
    if (g_control.accept_resume_us < 0 || now < g_control.accept_resume_us)
        return;
    g_control.accept_resume_us = -1;
    if (g_control.watcher.change != nullptr)
        g_control.watcher.change(g_control.listen_fd, POLLIN);
}

// Clients that went a whole idle limit without a complete request line,
// and are neither watching nor waiting (their request is being served) nor
// being sent to, give their slot back.
void close_idle_clients(int64_t now) {
    for (ControlClient& c : g_control.clients) {
        if (c.fd >= 0 && !c.waiting && !c.watching && c.out_head == c.out_tail &&
            now >= c.idle_deadline_us)
            close_client(&c);
    }
}

// The clients the process's descriptor limit leaves room for, beside the
// descriptors open now and those kept for the rest of the program.
size_t clients_within_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return CONTROL_MAX_CLIENTS;
    constexpr size_t PLENTY = 4096;
    size_t soft = static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, PLENTY));
    size_t in_use = 0;
    for (size_t fd = 0; fd < soft; ++fd)
        in_use += fcntl(static_cast<int>(fd), F_GETFD) >= 0 ? size_t{1} : size_t{0};
    size_t spare = soft > in_use + RESERVED_FDS ? soft - in_use - RESERVED_FDS : 0;
    return std::min(spare, CONTROL_MAX_CLIENTS);
}

void accept_clients() {
    for (size_t i = 0; i < ACCEPTS_PER_CALL; ++i) {
        int fd = accept4(g_control.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepts();
            return;  // none left (or one that went away before it was taken)
        }
        if (!peer_allowed(fd)) {
            turn_away(fd, "permission denied");
            continue;
        }
        ControlClient* slot = nullptr;
        for (size_t k = 0; k < g_control.max_clients; ++k) {
            if (g_control.clients[k].fd < 0) {
                slot = &g_control.clients[k];
                break;
            }
        }
        if (slot == nullptr) {
            turn_away(fd, "too many clients");
            continue;
        }
        slot->fd = fd;
        slot->told = false;
        slot->input_done = slot->close_when_flushed = false;
        slot->watching = slot->waiting = slot->watch_sent = false;
        slot->dropped = 0;
        slot->last_send_us = 0;
        slot->send_due_us = -1;
        slot->in_length = slot->out_head = slot->out_tail = 0;
        slot->idle_deadline_us = monotonic_us() + g_idle_limit_us;
        ++g_control.clients_open;
        arm_timer();
        tell(slot);
    }
}

void end_waits_due(int64_t now) {
    bool ended = false;
    for (ControlClient& c : g_control.clients) {
        if (c.fd >= 0 && c.waiting && c.wait_deadline_us >= 0 && now >= c.wait_deadline_us) {
            end_wait_timed_out(&c);
            run_lines(&c);
            settle(&c);
            ended = true;
        }
    }
    if (ended)
        arm_timer();
}

void watch_line(ControlClient* c, const char* prefix, size_t prefix_length,
                const ControlSnapshot& s) {
    if (c->every_ms != 0 && c->watch_sent &&
        s.time_us - c->last_watch_us < static_cast<uint64_t>(c->every_ms) * 1000)
        return;
    // The tail of a watcher that lost nothing is the same for all: only a
    // count of lines dropped is formatted.
    static constexpr char NOTHING_DROPPED[] = ",\"dropped\":0}\n";
    std::array<char, 48> tail;
    const char* tail_text = NOTHING_DROPPED;
    size_t n = sizeof NOTHING_DROPPED - 1;
    if (c->dropped != 0) {
        n = static_cast<size_t>(snprintf(tail.data(), tail.size(), ",\"dropped\":%llu}\n",
                                         static_cast<unsigned long long>(c->dropped)));
        tail_text = tail.data();
    }
    size_t length = prefix_length + n;
    if (length > out_free(*c)) {
        ++c->dropped;
        return;
    }
    queue(c, prefix, prefix_length);
    queue(c, tail_text, n);
    c->watch_sent = true;
    c->last_watch_us = s.time_us;
}

}  // namespace

int control_open(const char* path, const ControlHooks& hooks) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        log_line(LogLevel::error, "control socket %s: the path is too long (at most %zu bytes)",
                 path, sizeof address.sun_path - 1);
        return -1;
    }
    strcpy(address.sun_path, path);

    struct stat found {};
    if (lstat(path, &found) == 0) {
        if (!S_ISSOCK(found.st_mode)) {
            log_line(LogLevel::error,
                     "control socket %s: a file that is not a socket is in the way", path);
            return -1;
        }
        // A socket file: live when a program answers on it, else left by a
        // run that was killed, and ours to replace.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            log_line(LogLevel::error, "control socket %s: %s", path, strerror(errno));
            return -1;
        }
        int answered = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int connect_errno = errno;
        close(probe);
        if (answered == 0 || connect_errno != ECONNREFUSED) {
            log_line(LogLevel::error, "control socket %s: another program is answering on it",
                     path);
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            log_line(LogLevel::error, "control socket %s: cannot remove the stale socket: %s", path,
                     strerror(errno));
            return -1;
        }
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line(LogLevel::error, "control socket %s: %s", path, strerror(errno));
        return -1;
    }
    // The file takes its mode from the socket as bind makes it: 0660 set
    // on the socket, the umask (which would narrow it) set aside for the
    // bind alone. No path is followed to set it afterwards, where a link
    // put in its place would lead the change elsewhere.
    mode_t umask_before = umask(0117);
    int bound = fchmod(fd, 0660) == 0
                    ? bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                    : -1;
    int bind_errno = errno;
    umask(umask_before);
    if (bound != 0) {
        log_line(LogLevel::error, "control socket %s: %s", path, strerror(bind_errno));
        close(fd);
        return -1;
    }
    struct stat made {};
    int timer = -1;
    if (lstat(path, &made) != 0 || listen(fd, 64) != 0 ||
        (timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) < 0) {
        log_line(LogLevel::error, "control socket %s: %s", path, strerror(errno));
        unlink(path);
        close(fd);
        return -1;
    }
    g_control.listen_fd = fd;
    g_control.timer_fd = timer;
    g_control.timer_at = -1;
    g_control.group = made.st_gid;
    strcpy(g_control.path.data(), path);
    g_control.hooks = hooks;
    g_control.watcher = ControlWatcher{nullptr, nullptr, nullptr};
    g_control.have_snapshot = false;
    round_trip_clear(&g_control.round_trip);
    g_control.clients_open = 0;
    g_control.max_clients = clients_within_limit();
    g_control.accept_resume_us = -1;
    for (ControlClient& c : g_control.clients) {
        c.fd = -1;
        c.told = false;
    }
    return 0;
}

void control_watch(const ControlWatcher& watcher) {
    if (g_control.listen_fd < 0 || watcher.watch == nullptr || watcher.change == nullptr ||
        watcher.unwatch == nullptr)
        return;
    g_control.watcher = watcher;
    watcher.watch(g_control.listen_fd, g_control.accept_resume_us < 0 ? POLLIN : 0);
    // Readable only once armed and fired: watched all along.
    watcher.watch(g_control.timer_fd, POLLIN);
    tell_all();
}

void control_close() {
    if (g_control.listen_fd < 0)
        return;
    for (ControlClient& c : g_control.clients) {
        if (c.fd >= 0)
            close_client(&c);
    }
    if (g_control.watcher.unwatch != nullptr) {
        g_control.watcher.unwatch(g_control.listen_fd);
        g_control.watcher.unwatch(g_control.timer_fd);
    }
    g_control.watcher = ControlWatcher{nullptr, nullptr, nullptr};
    close(g_control.listen_fd);
    close(g_control.timer_fd);
    g_control.listen_fd = -1;
    g_control.timer_fd = -1;
    unlink(g_control.path.data());
}

void control_remove_socket_file() {
    if (g_control.listen_fd >= 0)
        unlink(g_control.path.data());
}

bool control_is_open() { return g_control.listen_fd >= 0; }

size_t control_poll_fds(pollfd* fds, size_t capacity) {
    if (g_control.listen_fd < 0 || capacity == 0)
        return 0;
    size_t n = 0;
    fds[n++] = {g_control.listen_fd,
                static_cast<short>(g_control.accept_resume_us < 0 ? POLLIN : 0), 0};
    if (n < capacity && g_control.timer_at >= 0)
        fds[n++] = {g_control.timer_fd, POLLIN, 0};
    for (const ControlClient& c : g_control.clients) {
        if (c.fd < 0 || n == capacity)
            continue;
        fds[n++] = {c.fd, client_events(c), 0};
    }
    return n;
}

void control_handle_fd(int fd, short revents) {
    if (g_control.listen_fd < 0 || revents == 0)
        return;
    if (fd == g_control.listen_fd) {
        accept_clients();
        return;
    }
    if (fd == g_control.timer_fd) {
        uint64_t expirations = 0;
        ssize_t ignored = read(fd, &expirations, sizeof expirations);
        (void)ignored;
        g_control.timer_at = -1;  // fired: a one-shot timer is not set any more
        int64_t now = monotonic_us();
        resume_accepts(now);
        close_idle_clients(now);
        for (ControlClient& c : g_control.clients) {
            if (c.fd >= 0 && c.send_due_us >= 0 && now >= c.send_due_us)
                settle(&c);
        }
        end_waits_due(now);
        arm_timer();
        tell_all();
        return;
    }
    ControlClient* c = nullptr;
    for (ControlClient& slot : g_control.clients) {
        if (slot.fd == fd) {
            c = &slot;
            break;
        }
    }
    if (c == nullptr)
        return;  // closed meanwhile
    if (revents & POLLIN) {
        read_client(c);
        if (c->fd < 0)
            return;
    } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        close_client(c);  // gone, and nothing more to read
        arm_timer();
        return;
    }
    run_lines(c);  // output drained may let waiting lines run
    settle(c);
    if (c->fd < 0)
        arm_timer();
    tell(c);
}

void control_handle(const pollfd* fds, size_t count) {
    for (size_t i = 0; i < count; ++i)
        control_handle_fd(fds[i].fd, fds[i].revents);
}

void control_exchange(const ControlSnapshot& snapshot) {
    g_control.last = snapshot;
    g_control.have_snapshot = true;
    round_trip_add(&g_control.round_trip, snapshot.round_trip_us);
    if (g_control.clients_open == 0)
        return;

    // The watch line's common part, written once for every watcher.
    std::array<char, REPLY_MAX> prefix;
    size_t prefix_length = 0;
    bool timer_due = false;
    int64_t now = 0;
    for (ControlClient& c : g_control.clients) {
        if (c.fd < 0)
            continue;
        bool touched = false;
        if (c.watching) {
            if (prefix_length == 0) {
                JsonWriter w = json_begin(prefix.data(), prefix.size());
                put_snapshot(&w, snapshot);
                prefix_length = w.length;
                now = snapshot.monotonic_us;
            }
            watch_line(&c, prefix.data(), prefix_length, snapshot);
            if (c.out_tail - c.out_head >= WATCH_BATCH_BYTES ||
                now - c.last_send_us >= WATCH_BATCH_US) {
                touched = true;
            } else if (c.send_due_us < 0 && c.out_head != c.out_tail) {
                c.send_due_us = c.last_send_us + WATCH_BATCH_US;
                timer_due = true;
            }
        }
        if (c.waiting && wait_met(c, snapshot)) {
            c.waiting = false;
            c.idle_deadline_us = monotonic_us() + g_idle_limit_us;
            timer_due = timer_due || c.wait_deadline_us >= 0;
            reply_wait_met(&c, snapshot);
            run_lines(&c);
            touched = true;
        }
        if (touched)
            settle(&c);
        // Only a client this exchange touched can want other events: the
        // rest keep what they were registered with.
        if (c.watching || touched)
            tell(&c);
    }
    if (timer_due)
        arm_timer();
}

void control_firmware_gone(const char* reason) {
    if (g_control.listen_fd < 0)
        return;
    bool ended = false;
    for (ControlClient& c : g_control.clients) {
        if (c.fd < 0 || !c.waiting || c.wait_kind == WaitKind::state)
            continue;
        std::array<char, 96> what;
        describe_word_wait(c, what.data(), what.size());
        std::array<char, 320> error;
        snprintf(error.data(), error.size(), "the firmware went away (%s): %s", reason,
                 what.data());
        c.waiting = false;
        c.idle_deadline_us = monotonic_us() + g_idle_limit_us;
        queue_error(&c, error.data());
        run_lines(&c);
        settle(&c);
        ended = true;
    }
    if (ended) {
        arm_timer();
        tell_all();
    }
}

size_t control_client_count() { return g_control.clients_open; }

size_t control_client_limit() { return g_control.max_clients; }

void control_set_idle_limit_ms(uint32_t ms) { g_idle_limit_us = int64_t{ms} * 1000; }

size_t control_watcher_count() {
    size_t n = 0;
    for (const ControlClient& c : g_control.clients)
        n += (c.fd >= 0 && c.watching) ? 1 : 0;
    return n;
}
