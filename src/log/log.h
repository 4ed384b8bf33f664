// Lines on standard error: the program's diagnostics and, headless, its
// events. One line, one write. Under the journal (headless, with standard
// error the stream that JOURNAL_STREAM names) each line starts with its
// syslog priority ("<3>" errors, "<4>" warnings, "<6>" events), which the
// journal takes as the line's priority and strips.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

enum class LogLevel { error = 3, warning = 4, event = 6 };

// How lines are written, set at start before any thread: with their
// priority prefix (under the journal), and whether events are logged
// (headless).
struct LogSettings {
    bool priority_prefix = false;
    bool events = false;
};
void log_configure(const LogSettings& settings);

// Back to the start's state: no prefix, no events, nothing folded (tests).
void log_reset();

// True when journal_stream (the value of JOURNAL_STREAM: "<device>:<inode>",
// both decimal) names the file open on fd. False for null, a malformed
// value, or another file.
bool log_is_journal_stream(const char* journal_stream, int fd);

// A line: prefix, the formatted text, "\n".
__attribute__((format(printf, 2, 3))) void log_line(LogLevel level, const char* format, ...);

// A line of the service thread: as log_line at error level, but ending in
// "\r\n" while the terminal is raw.
__attribute__((format(printf, 1, 2))) void log_service_line(const char* format, ...);

// As perror: what, ": ", the text of errno, "\n"; error level.
void log_system_error(const char* what);

// An event line (g_log_events only).
__attribute__((format(printf, 2, 3))) void log_event(LogLevel level, const char* format, ...);

// Events of the service thread that can come in bursts: at most one line a
// second per kind; the ones folded in are counted on the next line of the
// kind, or on a line of their own once the second is over (see
// log_fold_wait_ms). Service thread only.
enum class LogKind { mac_served, nvm_write, count };
__attribute__((format(printf, 2, 3))) void log_folded(LogKind kind, const char* format, ...);

// Milliseconds until folded events are due to be told (log_fold_flush),
// -1 when none are waiting.
int log_fold_wait_ms();

// Tells the folded events that are due; with all, every waiting one.
void log_fold_flush(bool all);

// While the platform's library runs with standard error taken from it (see
// link/library_lines.h), the program's own lines go to fd, a copy of the
// standard error it had; -1 gives them back to standard error. Main thread;
// lines of either thread take it at once.
void log_divert(int fd);

// A line that the platform's library wrote on standard error, told like
// the program's own: at most one a second for each text, the ones folded in
// counted on the next line of that text or by log_library_flush. Main
// thread only.
void log_library_line(const char* text);

// Tells the counts of library lines folded in and not told yet.
void log_library_flush();
