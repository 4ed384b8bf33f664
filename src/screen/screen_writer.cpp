#include "screen/screen_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "term/terminal.h"

// Linux gives one number for both; a non-blocking call is compared with EAGAIN alone.
static_assert(EAGAIN == EWOULDBLOCK);

namespace {

std::array<char, SCREEN_QUEUE_SIZE> g_queue{};
size_t g_queue_len = 0;
size_t g_queue_sent = 0;
size_t g_bytes_written = 0;

Grid g_shown{};
bool g_shown_known = false;

// The terminal opened anew, non-blocking: an open file description of our
// own, whose flags no other program shares. Standard output's is shared
// with the shell, so a write through it without waiting needs O_NONBLOCK
// set and cleared again around it, three calls more each frame. -1 when
// standard output is no terminal or cannot be opened again: then that way.
int g_own_out = -1;
bool g_own_out_tried = false;

int own_out() {
    if (!g_own_out_tried) {
        g_own_out_tried = true;
        if (isatty(STDOUT_FILENO))
            g_own_out = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    return g_own_out;
}

// Two runs of changed cells closer than this are written as one: the equal
// cells between them cost less than a cursor movement.
constexpr int RUN_JOIN_GAP = 4;

bool append(const char* bytes, size_t len) {
    if (len > g_queue.size() - g_queue_len)
        return false;
    memcpy(g_queue.data() + g_queue_len, bytes, len);
    g_queue_len += len;
    return true;
}

bool append_number_sequence(int count, char final_byte) {
    std::array<char, 16> text{};
    int n = snprintf(text.data(), text.size(), "\x1b[%d%c", count, final_byte);
    return append(text.data(), static_cast<size_t>(n));
}

// Where the terminal's cursor is while changes are composed. A column of -1
// is not known (after text the terminal may have drawn wider or narrower
// than its bytes, or left the cursor waiting to wrap).
struct Cursor {
    int row;
    int col;
    uint8_t attr;
};

bool move_to(Cursor* at, int row, int col) {
    if (row < at->row && !append_number_sequence(at->row - row, 'A'))
        return false;
    if (row > at->row && !append_number_sequence(row - at->row, 'B'))
        return false;
    at->row = row;
    if (col != at->col) {
        bool ok = col == 0 ? append("\r", 1) : append_number_sequence(col + 1, 'G');
        if (!ok)
            return false;
        at->col = col;
    }
    return true;
}

bool set_attr(Cursor* at, uint8_t attr) {
    if (attr == at->attr)
        return true;
    at->attr = attr;
    return attr == ATTR_REVERSE ? append("\x1b[7m", 4) : append("\x1b[0m", 4);
}

bool write_cells(Cursor* at, const Grid& picture, int row, int from, int to) {
    for (int col = from; col < to; ++col) {
        const Cell& cell = grid_at(picture, row, col);
        if (!set_attr(at, cell.attr) || !append(&cell.ch, 1))
            return false;
    }
    at->col = to < SCREEN_COLS ? to : -1;
    return true;
}

bool wide_bytes_in_row(const Grid& grid, int row) {
    for (int col = 0; col < SCREEN_COLS; ++col)
        if (static_cast<unsigned char>(grid_at(grid, row, col).ch) >= 0x80)
            return true;
    return false;
}

// A row whose text holds bytes of 128 and more (a device's text in UTF-8)
// may take fewer columns on the terminal than bytes here: it is written
// whole from its start, its end erased.
bool rewrite_row(Cursor* at, const Grid& picture, int row) {
    int end = SCREEN_COLS;
    while (end > 0 && grid_at(picture, row, end - 1).ch == ' ' &&
           grid_at(picture, row, end - 1).attr == ATTR_NONE)
        --end;
    if (!move_to(at, row, 0) || !write_cells(at, picture, row, 0, end))
        return false;
    if (end < SCREEN_COLS && (!set_attr(at, ATTR_NONE) || !append("\x1b[K", 3)))
        return false;
    at->col = -1;
    return true;
}

bool same_cell(const Cell& a, const Cell& b) { return a.ch == b.ch && a.attr == b.attr; }

bool compose_changes(const Grid& picture) {
    Cursor at{SCREEN_REST_ROW, 0, ATTR_NONE};
    bool changed = false;
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        int first = 0;
        while (first < SCREEN_COLS &&
               same_cell(grid_at(g_shown, row, first), grid_at(picture, row, first)))
            ++first;
        if (first == SCREEN_COLS)
            continue;
        changed = true;
        if (wide_bytes_in_row(g_shown, row) || wide_bytes_in_row(picture, row)) {
            if (!rewrite_row(&at, picture, row))
                return false;
            continue;
        }
        int col = first;
        while (col < SCREEN_COLS) {
            int run_end = col + 1;
            int same = 0;
            for (int c = col + 1; c < SCREEN_COLS && same <= RUN_JOIN_GAP; ++c) {
                if (same_cell(grid_at(g_shown, row, c), grid_at(picture, row, c))) {
                    ++same;
                } else {
                    same = 0;
                    run_end = c + 1;
                }
            }
            if (!move_to(&at, row, col) || !write_cells(&at, picture, row, col, run_end))
                return false;
            col = run_end;
            while (col < SCREEN_COLS &&
                   same_cell(grid_at(g_shown, row, col), grid_at(picture, row, col)))
                ++col;
        }
    }
    if (!changed)
        return true;
    return set_attr(&at, ATTR_NONE) && move_to(&at, SCREEN_REST_ROW, 0);
}

}  // namespace

void screen_forget() { g_shown_known = false; }

bool screen_known() { return g_shown_known; }

bool screen_shows(const Grid& picture) {
    return g_shown_known && g_queue_len == 0 &&
           memcmp(g_shown.cells.data(), picture.cells.data(), sizeof picture.cells) == 0;
}

bool screen_has_room() {
    if (g_queue_len != 0)
        return false;
    // Through our own description the write itself tells when there is no
    // room (it takes what fits, the rest stays queued); otherwise a look
    // first. A hung-up or failing terminal counts as room: the write
    // reports it.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (own_out() < 0 && poll(&out, 1, 0) == 0)
        return false;
    int queued = 0;
    // Terminals that report no output queue (a pseudo-terminal) give 0 or fail.
    if (ioctl(STDOUT_FILENO, TIOCOUTQ, &queued) == 0 && queued > 0)
        return false;
    return true;
}

bool screen_queue(const char* bytes, size_t len) { return append(bytes, len); }

bool screen_queue_whole(const char* bytes, size_t len, const Grid& picture) {
    if (!append(bytes, len))
        return false;
    g_shown = picture;
    g_shown_known = true;
    return true;
}

void screen_queue_changes(const Grid& picture) {
    size_t before = g_queue_len;
    if (!compose_changes(picture)) {
        // More changes than room: the caller draws the frame whole instead.
        g_queue_len = before;
        g_shown_known = false;
        return;
    }
    g_shown = picture;
}

bool screen_write_queued() {
    if (g_queue_len == 0)
        return true;
    const int fd = own_out() >= 0 ? own_out() : STDOUT_FILENO;
    int flags = fd == STDOUT_FILENO ? fcntl(STDOUT_FILENO, F_GETFL) : -1;
    bool made_nonblocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (made_nonblocking) {
        term_note_stdout_nonblocking(true);
        fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
    bool lost = false;
    while (g_queue_sent < g_queue_len) {
        ssize_t n = write(fd, g_queue.data() + g_queue_sent, g_queue_len - g_queue_sent);
        if (n > 0) {
            g_queue_sent += static_cast<size_t>(n);
            g_bytes_written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        lost = n == 0 || (errno != EAGAIN);
        break;
    }
    if (made_nonblocking) {
        // Shared with every other program on this terminal (the shell after
        // us): never left non-blocking.
        fcntl(STDOUT_FILENO, F_SETFL, flags);
        term_note_stdout_nonblocking(false);
    }
    if (lost) {
        // Nothing will show it: what the terminal shows is not known.
        g_queue_sent = g_queue_len;
        g_shown_known = false;
    }
    if (g_queue_sent < g_queue_len)
        return false;
    g_queue_len = 0;
    g_queue_sent = 0;
    return true;
}

bool screen_drain(int wait_ms) {
    while (!screen_write_queued()) {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        int ready = poll(&out, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
    }
    return true;
}

size_t screen_bytes_written() { return g_bytes_written; }
