#include "loop/wait.h"

#include <time.h>

#include <array>
#include <cerrno>

namespace {

struct Watch {
    int fd;
    short events;
    WatchHandler handler;
};

std::array<Watch, WAIT_WATCH_MAX> g_watches{};
size_t g_watch_count = 0;

}  // namespace

long ms_since(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

bool wait_watch_add(int fd, short events, WatchHandler handler) {
    if (fd < 0 || handler == nullptr || g_watch_count == g_watches.size())
        return false;
    g_watches[g_watch_count++] = Watch{fd, events, handler};
    return true;
}

bool wait_watch_change(int fd, short events) {
    for (size_t i = 0; i < g_watch_count; ++i) {
        if (g_watches[i].fd == fd) {
            g_watches[i].events = events;
            return true;
        }
    }
    return false;
}

void wait_watch_remove(int fd) {
    for (size_t i = 0; i < g_watch_count; ++i) {
        if (g_watches[i].fd != fd)
            continue;
        g_watches[i] = g_watches[--g_watch_count];
        return;
    }
}

size_t wait_watch_count() { return g_watch_count; }

int wait_poll(pollfd* fds, size_t count, int timeout_ms) {
    if (count > WAIT_OWN_MAX) {
        errno = EINVAL;
        return -1;
    }
    timespec start{};
    if (g_watch_count != 0 && timeout_ms > 0)
        clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // The table as it stands for this poll: a handler may change it.
        // Only the first count + watched entries are filled and polled.
        std::array<pollfd, WAIT_OWN_MAX + WAIT_WATCH_MAX> polled;
        std::array<WatchHandler, WAIT_WATCH_MAX> handlers;
        for (size_t i = 0; i < count; ++i)
            polled[i] = pollfd{fds[i].fd, fds[i].events, 0};
        size_t watched = g_watch_count;
        for (size_t i = 0; i < watched; ++i) {
            polled[count + i] = pollfd{g_watches[i].fd, g_watches[i].events, 0};
            handlers[i] = g_watches[i].handler;
        }
        int remaining = timeout_ms;
        if (timeout_ms > 0 && watched != 0) {
            long elapsed = ms_since(start);
            remaining = elapsed >= timeout_ms ? 0 : static_cast<int>(timeout_ms - elapsed);
        }
        int ready = poll(polled.data(), count + watched, remaining);
        if (ready <= 0)
            return ready;
        int own_ready = 0;
        for (size_t i = 0; i < count; ++i) {
            fds[i].revents = polled[i].revents;
            if (polled[i].revents != 0)
                ++own_ready;
        }
        bool woken = false;
        for (size_t i = 0; i < watched; ++i) {
            if (polled[count + i].revents != 0 &&
                handlers[i](polled[count + i].fd, polled[count + i].revents))
                woken = true;
        }
        // A wake is not to be lost: the caller's descriptors, if ready, are
        // still ready at its next wait.
        if (woken)
            return WAIT_WOKEN;
        if (own_ready != 0)
            return own_ready;
        if (remaining == 0)
            return 0;
    }
}
