#include "log/log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "term/terminal.h"

namespace {

// Process-wide: both threads write lines, and a line must not wait for a
// settings record to be handed to it.
LogSettings g_settings;

std::atomic<int> g_divert_fd{-1};

constexpr size_t LINE_SIZE = 512;

// The library's lines, folded by their text: the last few texts seen.
constexpr size_t LIBRARY_TEXTS = 8;
constexpr size_t LIBRARY_TEXT_SIZE = 200;
struct LibraryFold {
    std::array<char, LIBRARY_TEXT_SIZE> text;
    int64_t last_line_ns;  // 0: slot free
    uint32_t folded;
};
std::array<LibraryFold, LIBRARY_TEXTS> g_library_folds{};
constexpr int64_t FOLD_NS = 1000000000;

constexpr std::array<const char*, static_cast<size_t>(LogKind::count)> KIND_NAMES{
    "MAC address served", "NVM write"};

struct Fold {
    int64_t last_line_ns;  // 0: no line yet
    uint32_t folded;
};
std::array<Fold, static_cast<size_t>(LogKind::count)> g_folds{};

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Writes prefix, the text and the ending in one write, cut to the line's
// room (the ending kept).
__attribute__((format(printf, 3, 0))) void emit(LogLevel level, const char* ending,
                                                const char* format, va_list args) {
    std::array<char, LINE_SIZE> line{};
    size_t used = 0;
    if (g_settings.priority_prefix)
        used = static_cast<size_t>(
            snprintf(line.data(), line.size(), "<%d>", static_cast<int>(level)));
    size_t ending_size = strlen(ending);
    size_t room = line.size() - used - ending_size;
    int n = vsnprintf(line.data() + used, room, format, args);
    if (n > 0)
        used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    memcpy(line.data() + used, ending, ending_size);
    used += ending_size;
    // One write through the (unbuffered, locked) stream: lines of both
    // threads stay whole, and the line goes wherever stderr was pointed.
    int diverted = g_divert_fd.load(std::memory_order_acquire);
    if (diverted >= 0) {
        ssize_t written = write(diverted, line.data(), used);
        (void)written;  // a line that cannot be written is lost, as on stderr
        return;
    }
    fwrite(line.data(), 1, used, stderr);
    fflush(stderr);
}

void emit_text(LogLevel level, const char* ending, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void emit_text(LogLevel level, const char* ending, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(level, ending, format, args);
    va_end(args);
}

void tell_folded(LogKind kind, int64_t now) {
    Fold& fold = g_folds[static_cast<size_t>(kind)];
    emit_text(LogLevel::event, "\n", "%s: %" PRIu32 " more in the last second",
              KIND_NAMES[static_cast<size_t>(kind)], fold.folded);
    fold.folded = 0;
    fold.last_line_ns = now;
}

}  // namespace

void log_configure(const LogSettings& settings) { g_settings = settings; }

void log_reset() {
    g_settings = LogSettings{};
    g_folds = {};
    g_library_folds = {};
}

void log_divert(int fd) { g_divert_fd.store(fd, std::memory_order_release); }

namespace {

const char* line_ending() { return term_is_raw() ? "\r\n" : "\n"; }

void tell_library_folded(LibraryFold* fold) {
    emit_text(LogLevel::warning, line_ending(),
              "rpmsg_char: %s (%" PRIu32 " more in the last second)", fold->text.data(),
              fold->folded);
    fold->folded = 0;
}

}  // namespace

void log_library_line(const char* text) {
    int64_t now = now_ns();
    LibraryFold* slot = nullptr;
    LibraryFold* oldest = &g_library_folds[0];
    for (LibraryFold& fold : g_library_folds) {
        if (fold.last_line_ns != 0 && strncmp(fold.text.data(), text, fold.text.size() - 1) == 0) {
            slot = &fold;
            break;
        }
        if (fold.last_line_ns < oldest->last_line_ns)
            oldest = &fold;
    }
    if (slot != nullptr && now - slot->last_line_ns < FOLD_NS) {
        ++slot->folded;
        return;
    }
    if (slot == nullptr) {
        // A text not seen lately takes the slot used longest ago; what it
        // had folded is told first.
        slot = oldest;
        if (slot->folded != 0)
            tell_library_folded(slot);
        snprintf(slot->text.data(), slot->text.size(), "%s", text);
        slot->folded = 0;
    }
    if (slot->folded != 0)
        emit_text(LogLevel::warning, line_ending(),
                  "rpmsg_char: %s (and %" PRIu32 " more in the second before)", slot->text.data(),
                  slot->folded);
    else
        emit_text(LogLevel::warning, line_ending(), "rpmsg_char: %s", slot->text.data());
    slot->folded = 0;
    slot->last_line_ns = now;
}

void log_library_flush() {
    for (LibraryFold& fold : g_library_folds) {
        if (fold.folded != 0)
            tell_library_folded(&fold);
    }
}

bool log_is_journal_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr)
        return false;
    char* colon = nullptr;
    errno = 0;
    unsigned long long device = strtoull(journal_stream, &colon, 10);
    if (colon == journal_stream || *colon != ':' || errno != 0)
        return false;
    char* end = nullptr;
    unsigned long long inode = strtoull(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || errno != 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    return st.st_dev == device && st.st_ino == inode;
}

void log_line(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(level, "\n", format, args);
    va_end(args);
}

void log_service_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(LogLevel::error, term_is_raw() ? "\r\n" : "\n", format, args);
    va_end(args);
}

void log_system_error(const char* what) {
    const char* text = strerror(errno);
    emit_text(LogLevel::error, "\n", "%s: %s", what, text);
}

void log_event(LogLevel level, const char* format, ...) {
    if (!g_settings.events)
        return;
    va_list args;
    va_start(args, format);
    emit(level, "\n", format, args);
    va_end(args);
}

void log_folded(LogKind kind, const char* format, ...) {
    if (!g_settings.events)
        return;
    Fold& fold = g_folds[static_cast<size_t>(kind)];
    int64_t now = now_ns();
    if (fold.last_line_ns != 0 && now - fold.last_line_ns < FOLD_NS) {
        ++fold.folded;
        return;
    }
    std::array<char, LINE_SIZE> text{};
    va_list args;
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (fold.folded != 0)
        emit_text(LogLevel::event, "\n", "%s (and %" PRIu32 " more in the second before)",
                  text.data(), fold.folded);
    else
        emit_text(LogLevel::event, "\n", "%s", text.data());
    fold.folded = 0;
    fold.last_line_ns = now;
}

int log_fold_wait_ms() {
    int64_t now = now_ns();
    int64_t soonest = -1;
    for (const Fold& fold : g_folds) {
        if (fold.folded == 0)
            continue;
        int64_t due = fold.last_line_ns + FOLD_NS - now;
        if (due < 0)
            due = 0;
        if (soonest < 0 || due < soonest)
            soonest = due;
    }
    // Rounded up, so that the wait does not end just short of the time.
    return soonest < 0 ? -1 : static_cast<int>((soonest + 999999) / 1000000);
}

void log_fold_flush(bool all) {
    int64_t now = now_ns();
    for (size_t i = 0; i < g_folds.size(); ++i) {
        const Fold& fold = g_folds[i];
        if (fold.folded != 0 && (all || now - fold.last_line_ns >= FOLD_NS))
            tell_folded(static_cast<LogKind>(i), now);
    }
}
