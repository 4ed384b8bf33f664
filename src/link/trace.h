// The message trace (-t FILE): one line per message that crosses the link,
// in both directions and on both endpoints, appended to a file, so that what
// the firmware and the program said to each other can be read afterwards and
// played back by ecat-fwsim --replay.
//
// A line:  MICROSECONDS epN KIND [SIZE HEX] [# what]
//   KIND is tx (sent by the program), rx (received), hang-up (the firmware
//   closed its end: a read of nothing on a hung-up endpoint), tx-failed,
//   rx-failed, open, open-failed, close or close-failed. HEX is the message in groups
//   of four bytes as they lie in memory ("64000000"); a run of two or
//   more whole groups of one byte value is written "XX*N" (N bytes).
//   After "#" comes a short decoding for people; tools ignore it.
//
// Every line is formatted on the calling thread's stack and stored whole at
// the file's end through a shared mapping of the file, at no system call per
// line: lines of the two threads never mix, and every line stored is in the
// kernel's hands at once, so a run ended by a signal leaves its trace
// complete up to its last message. While the program runs, and after a run
// that was killed, the file ends in blank lines, which the next run and
// every reader skip; a normal exit cuts them off.
#pragma once

#include <sys/types.h>

#include <cstdint>

// True while a trace is written. The endpoint calls test it before anything
// else, so without -t they do nothing more than that test. The trace is
// the process's, like the log: both threads write to it.
bool trace_on();

// Results of trace_open.
constexpr int TRACE_OPEN_FAILED = -1;     // errno tells why
constexpr int TRACE_NOT_REGULAR = -2;     // a directory, a device, a pipe
constexpr int TRACE_IN_USE = -3;          // another program traces into it
constexpr int TRACE_LINK = -4;            // a symbolic link: never followed
constexpr int TRACE_NOT_OURS = -5;        // an existing file of another user
constexpr int TRACE_OPEN_TO_OTHERS = -6;  // an existing file others may write

// Opens (creating it with mode 0600 when missing) the trace file for
// appending and writes the run's header lines, which name the program's
// version. The path is never followed through a link, and an existing
// file must be this process's user's and writable by nobody else: the
// trace shows every byte the firmware sends. 0, or one of the results above with nothing left open.
int trace_open(const char* path, const char* program_version);

// Stops tracing, cuts the blank tail and closes the file (for tests and
// benchmarks; the program's trace lives as long as the process).
void trace_close();

// The hooks of the endpoint channel. Each keeps errno as it found it.
void trace_opened(int fd, uint32_t remote_ept, int32_t local_ept);
void trace_open_failed(uint32_t remote_ept, int err);
// Before a close: the remote endpoint of fd, which the trace then forgets.
uint32_t trace_forget(int fd);
void trace_closed(uint32_t remote_ept, int result, int err);
// written: the write's result; err: errno after it.
void trace_sent(int fd, const void* msg, uint32_t len, ssize_t written, int err);
// count: the read's result; data: the bytes read (when count >= 0).
void trace_received(int fd, const void* data, ssize_t count, int err);
// A hang-up seen by a poll rather than by a read of nothing: the same line,
// so that a replay knows where the firmware went.
void trace_hung_up(int fd);
