// The main thread's one wait. Every blocking wait of the main thread (for a
// process-data reply, for a key, for the pace, for the next look for the
// firmware) goes through wait_poll, so that a further concern with a
// descriptor of its own (a control socket and its clients, a watch on the
// device directory) is served inside all of them by one call of
// wait_watch_add: it joins the descriptor set of every wait from then on.
#pragma once

#include <poll.h>
#include <time.h>

#include <cstddef>

// Serves a watched descriptor that poll found ready (revents as poll gave
// them). True ends the wait at once with WAIT_WOKEN; false lets it go on.
using WatchHandler = bool (*)(int fd, short revents);

// Room for watched descriptors, and for the caller's own in one wait.
constexpr size_t WAIT_WATCH_MAX = 48;  // the control socket takes up to 34
constexpr size_t WAIT_OWN_MAX = 4;

// Adds fd (events as for poll) to every wait from now on. False when the
// table is full or fd is negative.
bool wait_watch_add(int fd, short events, WatchHandler handler);

// Changes the events fd is watched for, from the next poll on (a wait under
// way takes them at its next turn). False when fd is not watched.
bool wait_watch_change(int fd, short events);

// Takes fd out of the table; nothing happens when it is not there.
void wait_watch_remove(int fd);

// How many descriptors are watched.
size_t wait_watch_count();

// Result of wait_poll when a watch's handler ended the wait.
constexpr int WAIT_WOKEN = -2;

// Polls the caller's count descriptors (at most WAIT_OWN_MAX; negative ones
// are skipped, as poll skips them) together with the watched ones, for up to
// timeout_ms (negative: no limit). Ready watches are served and the wait
// goes on for the time left, unless a handler ends it. Gives WAIT_WOKEN
// when a handler ended it (the caller's descriptors may be ready as well),
// else the number of the caller's descriptors that are ready (their
// revents set), 0 when the time is up, or -1 with errno (EINTR: a signal
// was caught).
int wait_poll(pollfd* fds, size_t count, int timeout_ms);

// Milliseconds on the monotonic clock since `since` (a CLOCK_MONOTONIC
// reading).
long ms_since(const timespec& since);
