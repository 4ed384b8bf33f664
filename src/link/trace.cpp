#include "link/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "link/messages.h"

std::atomic<int> g_trace_fd{-1};

namespace {

// Which remote endpoint each open descriptor talks to, filled at open and
// cleared at close. The two threads open and close at the same time (the
// service ends while the dashboard opens), hence the atomics.
struct TraceSlot {
    std::atomic<int> fd;
    std::atomic<uint32_t> remote_ept;
};
constexpr size_t TRACE_SLOTS = 4;
std::array<TraceSlot, TRACE_SLOTS> g_trace_slots{{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}};

// Written once by trace_open, before any other thread exists.
timespec g_trace_start{};

// Longest line: time (20 digits), " ep" and 10 digits, the longest kind
// with its blank, the size (10 digits), the hex of a longest message
// (IPC_MAX_MSG bytes: two digits each, a blank every four), a decoding with
// an error text (at most 160 characters) and the line feed.
constexpr size_t TRACE_LINE_BOUND =
    20 + 13 + 13 + 11 + IPC_MAX_MSG * 2 + IPC_MAX_MSG / 4 + 160 + 1;
constexpr size_t TRACE_LINE_MAX = 1024;
static_assert(TRACE_LINE_BOUND <= TRACE_LINE_MAX, "a trace line lives on the caller's stack");

// Runs of one byte value shorter than this stay hex: "00*8" saves nothing
// on fewer bytes.
constexpr size_t TRACE_RUN_MIN = 8;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A line being built on the caller's stack, left uninitialised: only its
// first size bytes are ever read. Appends that would take the place of the
// line feed are dropped; the bound above keeps our own lines clear of that.
struct TraceLine {
    std::array<char, TRACE_LINE_MAX> text;
    size_t size;
};

void put_char(TraceLine& line, char c) {
    if (line.size + 1 < line.text.size())
        line.text[line.size++] = c;
}

void put_text(TraceLine& line, const char* text) {
    while (*text != '\0')
        put_char(line, *text++);
}

void put_decimal(TraceLine& line, uint64_t value) {
    std::array<char, 20> digits;
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        put_char(line, digits[--count]);
}

void put_hex_byte(TraceLine& line, uint8_t byte) {
    put_char(line, HEX_DIGITS[byte >> 4]);
    put_char(line, HEX_DIGITS[byte & 0x0f]);
}

// Groups of four bytes keep the little-endian words of every record in
// place; long runs (zero padding, blank NVM) shrink to "XX*N".
void put_hex(TraceLine& line, const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        put_char(line, ' ');
        size_t run = 1;
        while (at + run < size && data[at + run] == data[at])
            ++run;
        run -= run % 4;
        if (run >= TRACE_RUN_MIN) {
            put_hex_byte(line, data[at]);
            put_char(line, '*');
            put_decimal(line, run);
            at += run;
            continue;
        }
        size_t group_end = at + 4 < size ? at + 4 : size;
        for (; at < group_end; ++at)
            put_hex_byte(line, data[at]);
    }
}

uint32_t word_at(const uint8_t* data, size_t offset) {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 |
           static_cast<uint32_t>(data[offset + 3]) << 24;
}

void put_state(TraceLine& line, uint8_t state) {
    switch (state) {
        case ESM_INIT: put_text(line, "INIT"); return;
        case ESM_PREOP: put_text(line, "PreOP"); return;
        case ESM_SAFEOP: put_text(line, "SafeOP"); return;
        case ESM_OP: put_text(line, "OP"); return;
        case STATE_NOT_AVAILABLE: put_text(line, "N/A"); return;
        default:
            put_text(line, "state ");
            put_decimal(line, state);
            return;
    }
}

// What a person needs at a glance: the kind, for NVM the operation, offset
// and length, for process data the device state.
void put_decoding(TraceLine& line, const uint8_t* data, size_t size, bool sent) {
    put_text(line, " # ");
    if (size < 4) {
        put_text(line, size == 0 ? "empty" : "short");
        return;
    }
    uint32_t cmd = word_at(data, 0);
    if (sent && size == sizeof(StatusMsg)) {
        put_text(line, cmd == IPC_STATUS_DONE      ? "status done"
                       : cmd == IPC_STATUS_REFUSED ? "status refused"
                                                   : "status ");
        if (cmd != IPC_STATUS_DONE && cmd != IPC_STATUS_REFUSED)
            put_decimal(line, cmd);
        return;
    }
    switch (cmd) {
        case IPC_CMD_PD_REQUEST:
            put_text(line, "pd request");
            return;
        case IPC_CMD_PD_RESPONSE:
            put_text(line, "pd reply");
            if (size > offsetof(PdResponse, device_state)) {
                put_char(line, ' ');
                put_state(line, data[offsetof(PdResponse, device_state)]);
            }
            return;
        case IPC_CMD_HANDSHAKE:
            put_text(line, "handshake");
            return;
        case IPC_CMD_NVM: {
            put_text(line, "nvm ");
            if (size < NVM_HEADER_SIZE) {
                put_text(line, "short");
                return;
            }
            uint8_t op = data[offsetof(NvmMsg, op)];
            if (op == NVM_OP_READ) {
                put_text(line, "read");
            } else if (op == NVM_OP_READ_REPLY) {
                put_text(line, "read-reply");
            } else if (op == NVM_OP_WRITE) {
                put_text(line, "write");
            } else {
                put_text(line, "op ");
                put_decimal(line, op);
            }
            put_text(line, " off ");
            put_decimal(line, word_at(data, offsetof(NvmMsg, offset)));
            put_text(line, " len ");
            put_decimal(line, word_at(data, offsetof(NvmMsg, length)));
            return;
        }
        case IPC_CMD_MAC_REQUEST:
            put_text(line, "mac request");
            return;
        case IPC_CMD_MAC_REPLY:
            put_text(line, "mac reply");
            if (size >= sizeof(MacReply)) {
                for (size_t i = 0; i < MAC_SIZE; ++i) {
                    put_char(line, i == 0 ? ' ' : ':');
                    put_hex_byte(line, data[offsetof(MacReply, mac) + i]);
                }
            }
            return;
        default:
            put_text(line, "cmd ");
            put_decimal(line, cmd);
            return;
    }
}

uint32_t remote_ept_of(int fd) {
    for (TraceSlot& slot : g_trace_slots)
        if (slot.fd.load(std::memory_order_relaxed) == fd)
            return slot.remote_ept.load(std::memory_order_relaxed);
    return 0;
}

// "MICROSECONDS epN KIND"
void put_head(TraceLine& line, uint32_t remote_ept, const char* kind) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t micros = (static_cast<int64_t>(now.tv_sec) - g_trace_start.tv_sec) * 1000000 +
                     (now.tv_nsec - g_trace_start.tv_nsec) / 1000;
    put_decimal(line, micros < 0 ? 0 : static_cast<uint64_t>(micros));
    put_text(line, " ep");
    put_decimal(line, remote_ept);
    put_char(line, ' ');
    put_text(line, kind);
}

void put_error(TraceLine& line, int err) {
    std::array<char, 128> buffer;
    put_text(line, strerror_r(err, buffer.data(), buffer.size()));
}

// One line, one write. A trace that cannot be written stops, with one
// message, rather than cost every later message a failing system call.
void emit(TraceLine& line) {
    line.text[line.size++] = '\n';
    int fd = g_trace_fd.load(std::memory_order_relaxed);
    if (fd < 0)
        return;
    ssize_t written;
    do {
        written = write(fd, line.text.data(), line.size);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size))
        return;
    int err = written < 0 ? errno : ENOSPC;
    if (g_trace_fd.compare_exchange_strong(fd, -1)) {
        std::array<char, 128> buffer;
        fprintf(stderr, "Trace file write failed (%s), tracing stopped\n",
                strerror_r(err, buffer.data(), buffer.size()));
    }
}

void put_message(TraceLine& line, const void* msg, size_t size, bool sent) {
    const auto* data = static_cast<const uint8_t*>(msg);
    size_t shown = size < IPC_MAX_MSG ? size : IPC_MAX_MSG;
    put_char(line, ' ');
    put_decimal(line, size);
    put_hex(line, data, shown);
    put_decoding(line, data, shown, sent);
}

}  // namespace

int trace_open(const char* path, const char* program_version) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    clock_gettime(CLOCK_MONOTONIC, &g_trace_start);
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> date{};
    strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &utc);
    std::array<char, 256> header{};
    int size = snprintf(header.data(), header.size(),
                        "# ecat-companion %s trace, pid %d, started %s UTC\n"
                        "# microseconds endpoint tx|rx bytes hex # what\n",
                        program_version, static_cast<int>(getpid()), date.data());
    if (write(fd, header.data(), static_cast<size_t>(size)) != size) {
        int err = errno != 0 ? errno : ENOSPC;
        close(fd);
        errno = err;
        return -1;
    }
    g_trace_fd.store(fd);
    return 0;
}

void trace_close() {
    int fd = g_trace_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    for (TraceSlot& slot : g_trace_slots)
        slot.fd.store(-1);
}

void trace_opened(int fd, uint32_t remote_ept, int32_t local_ept) {
    int saved = errno;
    for (TraceSlot& slot : g_trace_slots) {
        int free_slot = -1;
        if (slot.fd.compare_exchange_strong(free_slot, fd)) {
            slot.remote_ept.store(remote_ept);
            break;
        }
    }
    TraceLine line;
    line.size = 0;
    put_head(line, remote_ept, "open # local ");
    put_decimal(line, static_cast<uint32_t>(local_ept));
    emit(line);
    errno = saved;
}

void trace_open_failed(uint32_t remote_ept, int err) {
    int saved = errno;
    TraceLine line;
    line.size = 0;
    put_head(line, remote_ept, "open-failed # ");
    put_error(line, err);
    emit(line);
    errno = saved;
}

uint32_t trace_forget(int fd) {
    uint32_t remote_ept = remote_ept_of(fd);
    for (TraceSlot& slot : g_trace_slots) {
        int mine = fd;
        if (slot.fd.compare_exchange_strong(mine, -1))
            break;
    }
    return remote_ept;
}

void trace_closed(uint32_t remote_ept, int result, int err) {
    int saved = errno;
    TraceLine line;
    line.size = 0;
    put_head(line, remote_ept, result < 0 ? "close-failed # " : "close");
    if (result < 0)
        put_error(line, err);
    emit(line);
    errno = saved;
}

void trace_sent(int fd, const void* msg, uint32_t len, ssize_t written, int err) {
    int saved = errno;
    bool whole = written == static_cast<ssize_t>(len);
    TraceLine line;
    line.size = 0;
    put_head(line, remote_ept_of(fd), whole ? "tx" : "tx-failed");
    put_message(line, msg, len, true);
    if (!whole) {
        if (written < 0) {
            put_text(line, ", failed: ");
            put_error(line, err);
        } else {
            put_text(line, ", ");
            put_decimal(line, static_cast<uint64_t>(written));
            put_text(line, " bytes written");
        }
    }
    emit(line);
    errno = saved;
}

void trace_received(int fd, const void* data, ssize_t count, int err) {
    int saved = errno;
    TraceLine line;
    line.size = 0;
    put_head(line, remote_ept_of(fd), count < 0 ? "rx-failed # " : "rx");
    if (count < 0)
        put_error(line, err);
    else
        put_message(line, data, static_cast<size_t>(count), false);
    emit(line);
    errno = saved;
}
