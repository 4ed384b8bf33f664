#include "link/trace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "link/messages.h"
#include "link/peer_gone.h"

namespace {

// Descriptor of the trace file; negative while no trace is written.
std::atomic<int> g_trace_fd{-1};

// Which remote endpoint each open descriptor talks to, filled at open and
// cleared at close. The two threads open and close at the same time (the
// service ends while the dashboard opens), hence the atomics.
struct TraceSlot {
    std::atomic<int> fd;
    std::atomic<uint32_t> remote_ept;
};
constexpr size_t TRACE_SLOTS = 4;
std::array<TraceSlot, TRACE_SLOTS> g_trace_slots{{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}};

// The file is written through a shared mapping, not with a write per line:
// a system call costs as much as a fifth of a whole exchange, while a store
// into the mapping costs none. What is stored there is in the kernel's page
// cache at once, so it survives the process's end by any signal, as a write
// would. Each line's place is taken with one atomic exchange, so lines of
// the two threads never mix.
//
// The file grows TRACE_CHUNK bytes at a time, filled with line feeds (blank
// lines to any reader), by whichever thread finds fewer than TRACE_AHEAD
// bytes left. At exit, and at the next run's start after a run that was
// killed, the blank tail is cut off again. The mapping grows with the file,
// one segment at a time, and a segment goes again once every byte of it
// has been stored: the thread whose store completes it unmaps it (no other
// can still have a place there), so a long trace keeps a window of a
// segment or two mapped, however long the file grows, and a line's store
// never meets a mapping that moved.
constexpr uint64_t TRACE_LIMIT = uint64_t{1} << 30;  // most lines of one run
constexpr uint64_t TRACE_SEGMENT = uint64_t{1} << 20;
constexpr size_t TRACE_SEGMENTS = TRACE_LIMIT / TRACE_SEGMENT;
constexpr uint64_t TRACE_CHUNK = 64 * 1024;
constexpr uint64_t TRACE_AHEAD = 16 * 1024;
constexpr size_t TRACE_FILL_BLOCK = 4096;
static_assert(TRACE_CHUNK % TRACE_FILL_BLOCK == 0);
static_assert(TRACE_SEGMENT % TRACE_CHUNK == 0 && TRACE_LIMIT % TRACE_SEGMENT == 0);
// A growth's error for a file that someone cut short: growing it from
// where it was would leave a hole behind the cut.
constexpr int TRACE_WAS_CUT = -1;

// Written by trace_open before any other thread exists, then only read.
timespec g_trace_start{};
int g_trace_file = -1;   // stays open until the blank tail is cut at exit
off_t g_trace_base = 0;  // a multiple of the page size: where segment 0 starts
uintptr_t g_trace_page_size = 4096;
std::array<char, TRACE_FILL_BLOCK> g_trace_fill;  // line feeds

// The file from g_trace_base on, TRACE_SEGMENT bytes each; null where not
// mapped yet. Set by the growing thread before the bytes they cover are
// made ready.
std::array<std::atomic<char*>, TRACE_SEGMENTS> g_trace_segments{};
// Bytes of each segment stored so far (those before the first line of this
// run count as stored); at TRACE_SEGMENT the segment is done with.
std::array<std::atomic<uint64_t>, TRACE_SEGMENTS> g_trace_stored{};

// Offsets into the mapping: the next free byte, and the end of what the
// file holds (bytes up to there may be stored into).
std::atomic<uint64_t> g_trace_cursor{0};
std::atomic<uint64_t> g_trace_ready{0};
// Held by the one thread that grows the file.
std::atomic<bool> g_trace_growing{false};
// Set by the SIGBUS guard: someone cut the file short under the mapping.
volatile sig_atomic_t g_trace_cut = 0;

// Longest line: time (20 digits), " ep" and 10 digits, the longest kind
// with its blank, the size (10 digits), the hex of a longest message
// (IPC_MAX_MSG bytes: two digits each, a blank every four), a decoding with
// an error text (at most 160 characters) and the line feed.
constexpr size_t TRACE_LINE_BOUND = 20 + 13 + 13 + 11 + IPC_MAX_MSG * 2 + IPC_MAX_MSG / 4 + 160 + 1;
constexpr size_t TRACE_LINE_MAX = 1024;
static_assert(TRACE_LINE_BOUND <= TRACE_LINE_MAX, "a trace line lives on the caller's stack");

// Runs of one byte value are written "XX*N" from two whole groups on: a
// single word reads better as it is ("00000000").
constexpr size_t TRACE_RUN_MIN = 8;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Room kept in front of a line for its time, which is written last: once
// the line's place in the file is known (see emit).
constexpr size_t TRACE_TIME_ROOM = 20;

// A line being built on the caller's stack, left uninitialised: only the
// bytes from TRACE_TIME_ROOM to size are ever read. Appends that would take
// the place of the line feed are dropped; the bound above keeps our own
// lines clear of that.
struct TraceLine {
    std::array<char, TRACE_TIME_ROOM + TRACE_LINE_MAX> text;
    size_t size;
};

void start_line(TraceLine& line) { line.size = TRACE_TIME_ROOM; }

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
// place; long runs (zero padding, blank NVM) shrink to "XX*N". Written
// straight into the line: this is most of a line's bytes, and the bound
// on the line's length holds for every message the link can carry.
void put_hex(TraceLine& line, const uint8_t* data, size_t size) {
    if (size > IPC_MAX_MSG)
        return;
    char* out = line.text.data() + line.size;
    auto byte_out = [&out](uint8_t byte) {
        *out++ = HEX_DIGITS[byte >> 4];
        *out++ = HEX_DIGITS[byte & 0x0f];
    };
    size_t at = 0;
    while (at < size) {
        *out++ = ' ';
        size_t run = 1;
        while (at + run < size && data[at + run] == data[at])
            ++run;
        run -= run % 4;
        if (run >= TRACE_RUN_MIN) {
            byte_out(data[at]);
            *out++ = '*';
            line.size = static_cast<size_t>(out - line.text.data());
            put_decimal(line, run);
            out = line.text.data() + line.size;
            at += run;
            continue;
        }
        size_t group_end = at + 4 < size ? at + 4 : size;
        for (; at < group_end; ++at)
            byte_out(data[at]);
    }
    line.size = static_cast<size_t>(out - line.text.data());
}

uint32_t word_at(const uint8_t* data, size_t offset) {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 |
           static_cast<uint32_t>(data[offset + 3]) << 24;
}

void put_state(TraceLine& line, uint8_t state) {
    switch (state) {
        case ESM_INIT:
            put_text(line, "INIT");
            return;
        case ESM_PREOP:
            put_text(line, "PreOP");
            return;
        case ESM_SAFEOP:
            put_text(line, "SafeOP");
            return;
        case ESM_OP:
            put_text(line, "OP");
            return;
        case STATE_NOT_AVAILABLE:
            put_text(line, "N/A");
            return;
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

// " epN KIND"; the time goes in front when the line is stored.
void put_head(TraceLine& line, uint32_t remote_ept, const char* kind) {
    put_text(line, " ep");
    put_decimal(line, remote_ept);
    put_char(line, ' ');
    put_text(line, kind);
}

// The time since the trace's start, in microseconds, written just before
// the line's first byte; gives where the line now starts.
size_t put_time(TraceLine& line) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t micros = (static_cast<int64_t>(now.tv_sec) - g_trace_start.tv_sec) * 1000000 +
                     (now.tv_nsec - g_trace_start.tv_nsec) / 1000;
    uint64_t value = micros < 0 ? 0 : static_cast<uint64_t>(micros);
    size_t at = TRACE_TIME_ROOM;
    do {
        line.text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    return at;
}

void put_error(TraceLine& line, int err) {
    std::array<char, 128> buffer;
    put_text(line, strerror_r(err, buffer.data(), buffer.size()));
}

// While the terminal on standard input is raw, a line feed alone does not
// bring the cursor back to the line's start.
const char* line_end() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_oflag & OPOST) == 0)
        return "\r\n";
    return "\n";
}

// Tracing stops for good, with one message (err 0: without an error text),
// when the file cannot take more.
void stop_tracing(const char* what, int err) {
    int fd = g_trace_fd.load();
    if (fd < 0 || !g_trace_fd.compare_exchange_strong(fd, -1))
        return;
    std::array<char, 128> buffer;
    if (err == 0)
        fprintf(stderr, "Trace file %s, tracing stopped%s", what, line_end());
    else
        fprintf(stderr, "Trace file %s (%s), tracing stopped%s", what,
                strerror_r(err, buffer.data(), buffer.size()), line_end());
}

// Maps the segments that hold [from, to) of the file from g_trace_base on.
// 0, or the error of a mapping that failed.
int map_segments(uint64_t from, uint64_t to) {
    for (uint64_t k = from / TRACE_SEGMENT; k < TRACE_SEGMENTS && k * TRACE_SEGMENT < to; ++k) {
        if (g_trace_segments[k].load() != nullptr)
            continue;
        void* map = mmap(nullptr, TRACE_SEGMENT, PROT_READ | PROT_WRITE, MAP_SHARED, g_trace_file,
                         g_trace_base + static_cast<off_t>(k * TRACE_SEGMENT));
        if (map == MAP_FAILED)
            return errno;
        g_trace_segments[k].store(static_cast<char*>(map));
    }
    return 0;
}

void unmap_segments() {
    for (std::atomic<char*>& segment : g_trace_segments) {
        char* map = segment.exchange(nullptr);
        if (map != nullptr)
            munmap(map, TRACE_SEGMENT);
    }
}

// Writes all of [at, at + TRACE_CHUNK) of the file as line feeds. 0, or the
// error that stopped it (a short write is followed by another, so that the
// error is the real one: a file-size limit, a full disk).
int fill(off_t at) {
    std::array<iovec, TRACE_CHUNK / TRACE_FILL_BLOCK> blocks;
    uint64_t done = 0;
    while (done < TRACE_CHUNK) {
        size_t count = 0;
        uint64_t skip = done % TRACE_FILL_BLOCK;
        for (uint64_t block = done - skip; block < TRACE_CHUNK; block += TRACE_FILL_BLOCK)
            blocks[count++] = iovec{g_trace_fill.data(), g_trace_fill.size()};
        blocks[0].iov_base = g_trace_fill.data() + skip;
        blocks[0].iov_len -= skip;
        ssize_t written = pwritev(g_trace_file, blocks.data(), static_cast<int>(count),
                                  at + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return ENOSPC;  // took nothing without saying why: no room
        done += static_cast<uint64_t>(written);
    }
    return 0;
}

// Adds TRACE_CHUNK line feeds to the file, unless another thread is at it.
// 0, or what keeps the file from growing: EFBIG for the limit of one run,
// TRACE_WAS_CUT, or the error of the mapping or the write.
int grow() {
    bool idle = false;
    if (!g_trace_growing.compare_exchange_strong(idle, true))
        return 0;
    int err = 0;
    uint64_t ready = g_trace_ready.load();
    struct stat st {};
    if (ready + TRACE_CHUNK > TRACE_LIMIT)
        err = EFBIG;
    else if (fstat(g_trace_file, &st) != 0)
        err = errno;
    else if (st.st_size < g_trace_base + static_cast<off_t>(ready))
        err = TRACE_WAS_CUT;
    else if ((err = map_segments(ready, ready + TRACE_CHUNK)) == 0 &&
             (err = fill(g_trace_base + static_cast<off_t>(ready))) == 0)
        g_trace_ready.store(ready + TRACE_CHUNK);
    g_trace_growing.store(false);
    return err;
}

void grow_or_stop() {
    int err = grow();
    if (err == EFBIG)
        stop_tracing("reached the size limit of one run", err);
    else if (err == TRACE_WAS_CUT)
        stop_tracing("was cut short by another program", 0);
    else if (err != 0)
        stop_tracing("cannot grow", err);
}

// Counts `stored` more bytes of segment k as stored; the store that
// completes the segment unmaps it.
void done_with(uint64_t k, size_t stored) {
    if (g_trace_stored[k].fetch_add(stored) + stored != TRACE_SEGMENT)
        return;
    char* map = g_trace_segments[k].exchange(nullptr);
    if (map != nullptr)
        munmap(map, TRACE_SEGMENT);
}

char* place_of(uint64_t at) {
    char* segment = g_trace_segments[at / TRACE_SEGMENT].load();
    return segment == nullptr ? nullptr : segment + at % TRACE_SEGMENT;
}

// Stores size bytes at `at` of the mapping. False when the file was cut
// short under them: a place taken and not yet written holds a line feed,
// but a cut empties the rest of its last page, and takes the pages after
// it away (see on_sigbus): the place's last byte tells, whatever side of
// the cut the line begins.
bool store(uint64_t at, const char* bytes, size_t size) {
    char* last = place_of(at + size - 1);
    if (last == nullptr || *static_cast<volatile char*>(last) != '\n' || g_trace_cut != 0)
        return false;
    while (size > 0) {
        size_t room = static_cast<size_t>(TRACE_SEGMENT - at % TRACE_SEGMENT);
        size_t part = size < room ? size : room;
        char* place = place_of(at);
        if (place == nullptr)
            return false;
        memcpy(place, bytes, part);
        if (g_trace_cut != 0)
            return false;  // the segment stays: the SIGBUS guard may still need it
        done_with(at / TRACE_SEGMENT, part);
        at += part;
        bytes += part;
        size -= part;
    }
    return true;
}

// Stores one line at the file's end; `timed`: the time goes in front. The
// time is read between the look at the next free byte and the exchange
// that takes the place from there, which holds only when no other line took
// a place meanwhile: so the times rise with the places, across threads.
void emit(TraceLine& line, bool timed = true) {
    line.text[line.size++] = '\n';
    if (g_trace_fd.load(std::memory_order_relaxed) < 0)
        return;
    uint64_t at = g_trace_cursor.load();
    size_t first = TRACE_TIME_ROOM;
    do {
        if (timed)
            first = put_time(line);
    } while (!g_trace_cursor.compare_exchange_weak(at, at + (line.size - first)));
    size_t size = line.size - first;
    uint64_t end = at + size;
    if (end + TRACE_AHEAD > g_trace_ready.load())
        grow_or_stop();
    // Only a thread that outruns a growth under way by TRACE_AHEAD bytes
    // of lines ever waits here.
    while (end > g_trace_ready.load()) {
        if (g_trace_fd.load() < 0)
            return;
        grow_or_stop();
        if (end > g_trace_ready.load())
            sched_yield();
    }
    if (!store(at, line.text.data() + first, size))
        stop_tracing("was cut short by another program", 0);
}

// A store into pages that someone cut off the file raises SIGBUS. Such a
// page is replaced by anonymous memory (zeros), so that the store
// completes, and tracing then stops. Any other SIGBUS gets its default
// action.
void on_sigbus(int signo, siginfo_t* info, void*) {
    auto* addr = static_cast<char*>(info->si_addr);
    for (std::atomic<char*>& segment : g_trace_segments) {
        char* map = segment.load();
        if (map == nullptr || addr < map || addr >= map + TRACE_SEGMENT)
            continue;
        uintptr_t page = reinterpret_cast<uintptr_t>(addr) & ~(g_trace_page_size - 1);
        // The raw call: no library wrapper is safe in a signal handler.
        if (syscall(SYS_mmap, page, g_trace_page_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != -1) {
            g_trace_cut = 1;
            return;
        }
        break;
    }
    signal(signo, SIG_DFL);  // the fault repeats and takes its normal course
}

// The end of the last line of the file: the size without the trailing line
// feeds but one. *needs_break: the file ends in something that is not a
// line feed.
off_t end_of_lines(int fd, off_t size, bool* needs_break) {
    std::array<char, 4096> block;
    off_t at = size;
    *needs_break = false;
    while (at > 0) {
        size_t count =
            at < static_cast<off_t>(block.size()) ? static_cast<size_t>(at) : block.size();
        if (pread(fd, block.data(), count, at - static_cast<off_t>(count)) !=
            static_cast<ssize_t>(count))
            return size;  // unreadable: leave the file as it is
        for (size_t i = count; i > 0; --i) {
            if (block[i - 1] != '\n') {
                off_t last = at - static_cast<off_t>(count) + static_cast<off_t>(i);
                *needs_break = last == size;
                return last == size ? size : last + 1;
            }
        }
        at -= static_cast<off_t>(count);
    }
    return 0;
}

// At exit: the blank tail goes. Never makes the file longer, so a file that
// someone else cut short stays so.
void cut_blank_tail() {
    if (g_trace_file < 0)
        return;
    struct stat st {};
    bool needs_break = false;
    if (fstat(g_trace_file, &st) == 0) {
        off_t end = end_of_lines(g_trace_file, st.st_size, &needs_break);
        if (end < st.st_size && ftruncate(g_trace_file, end) != 0) {
            // Nothing more to do: the blank lines stay, which readers skip.
        }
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

bool trace_on() { return g_trace_fd.load(std::memory_order_relaxed) >= 0; }

int trace_open(const char* path, const char* program_version) {
    bool created = true;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return errno == ELOOP ? TRACE_LINK : TRACE_OPEN_FAILED;
    auto refuse = [fd](int result, int err) {
        close(fd);
        errno = err;
        return result;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return refuse(TRACE_OPEN_FAILED, errno);
    if (!S_ISREG(st.st_mode))
        return refuse(TRACE_NOT_REGULAR, EINVAL);
    if (!created && st.st_uid != geteuid())
        return refuse(TRACE_NOT_OURS, EPERM);
    if (!created && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(TRACE_OPEN_TO_OTHERS, EPERM);
    // Two programs' lines would land on each other. A file system without
    // locks is no reason to refuse.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return refuse(TRACE_IN_USE, errno);

    // Lines go on after the last line of the file, over a blank tail that a
    // killed run may have left: the first growth writes line feeds over it
    // (the same bytes) and on. A file that cannot take that growth is
    // refused now, and given back its size; nothing else of it changed.
    bool needs_break = false;
    off_t end = end_of_lines(fd, st.st_size, &needs_break);
    long page = sysconf(_SC_PAGESIZE);
    g_trace_page_size = page > 0 ? static_cast<uintptr_t>(page) : 4096;
    g_trace_base = end - end % static_cast<off_t>(g_trace_page_size);
    g_trace_file = fd;
    g_trace_fill.fill('\n');
    g_trace_cursor.store(static_cast<uint64_t>(end - g_trace_base));
    g_trace_ready.store(static_cast<uint64_t>(end - g_trace_base));
    for (std::atomic<uint64_t>& stored : g_trace_stored)
        stored.store(0);
    g_trace_stored[0].store(static_cast<uint64_t>(end - g_trace_base));
    g_trace_cut = 0;
    // A write past a file-size limit must fail like any other, not end the
    // program.
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction guard {};
    guard.sa_sigaction = on_sigbus;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGBUS, &guard, nullptr);
    static bool s_cut_at_exit = false;
    if (!s_cut_at_exit)
        s_cut_at_exit = atexit(cut_blank_tail) == 0;

    if (int err = grow(); err != 0) {
        unmap_segments();
        g_trace_file = -1;
        struct stat now {};
        if (fstat(fd, &now) == 0 && now.st_size > st.st_size && ftruncate(fd, st.st_size) != 0) {
            // The refusal stands either way; the line feeds added are blank lines.
        }
        return refuse(TRACE_OPEN_FAILED, err == TRACE_WAS_CUT ? EIO : err);
    }
    g_trace_fd.store(fd);

    clock_gettime(CLOCK_MONOTONIC, &g_trace_start);
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> date{};
    strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &utc);
    TraceLine line;
    start_line(line);
    if (needs_break)
        put_char(line, '\n');
    put_text(line, "# ecat-companion ");
    put_text(line, program_version);
    put_text(line, " trace, pid ");
    put_decimal(line, static_cast<uint64_t>(getpid()));
    put_text(line, ", started ");
    put_text(line, date.data());
    // The column line also tells readers that a hang-up has a line of its
    // own here: in older traces it was an empty rx.
    put_text(line, " UTC\n# microseconds endpoint tx|rx|hang-up bytes hex # what");
    emit(line, false);
    return 0;
}

void trace_close() {
    g_trace_fd.store(-1);
    unmap_segments();
    cut_blank_tail();
    if (g_trace_file >= 0)
        close(g_trace_file);
    g_trace_file = -1;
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
    start_line(line);
    put_head(line, remote_ept, "open # local ");
    put_decimal(line, static_cast<uint32_t>(local_ept));
    emit(line);
    errno = saved;
}

void trace_open_failed(uint32_t remote_ept, int err) {
    int saved = errno;
    TraceLine line;
    start_line(line);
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
    start_line(line);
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
    start_line(line);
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
    start_line(line);
    // A read of nothing is an empty message, or the firmware's hang-up:
    // only the second leaves the descriptor hung up.
    bool hung_up = count == 0 && ept_fd_hung_up(fd);
    put_head(line, remote_ept_of(fd),
             count < 0 ? "rx-failed # "
             : hung_up ? "hang-up # the firmware hung up"
                       : "rx");
    if (count < 0)
        put_error(line, err);
    else if (!hung_up)
        put_message(line, data, static_cast<size_t>(count), false);
    emit(line);
    errno = saved;
}

void trace_hung_up(int fd) {
    if (g_trace_fd.load(std::memory_order_relaxed) < 0)
        return;
    int saved = errno;
    TraceLine line;
    start_line(line);
    put_head(line, remote_ept_of(fd), "hang-up # the firmware hung up");
    emit(line);
    errno = saved;
}
