// The main thread's one wait: the caller's descriptors, and watched ones
// that are served inside every wait and may end it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

#include "loop/wait.h"
#include "term/terminal.h"

namespace {

struct Pipe {
    std::array<int, 2> fds{-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void put() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

int g_served = 0;
bool g_end_wait = false;

bool serve(int fd, short revents) {
    EXPECT_NE(revents & POLLIN, 0);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    ++g_served;
    return g_end_wait;
}

struct Case {
    const char* name;
    bool watched_ready;
    bool handler_ends_wait;
    bool own_ready;
    int result;
    int served;
};

TEST(Wait, WatchedDescriptorsAreServedInsideTheWait) {
    const Case cases[] = {
        {"own descriptor ready", false, false, true, 1, 0},
        {"watched one served, then the own one", true, false, true, 1, 1},
        {"watched one served, the time runs out", true, false, false, 0, 1},
        {"watched one ends the wait", true, true, false, WAIT_WOKEN, 1},
        {"nothing", false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe own, watched;
        ASSERT_TRUE(wait_watch_add(watched.fds[0], POLLIN, serve));
        g_served = 0;
        g_end_wait = c.handler_ends_wait;
        if (c.watched_ready)
            watched.put();
        if (c.own_ready)
            own.put();
        pollfd fds[1] = {{own.fds[0], POLLIN, 0}};
        EXPECT_EQ(wait_poll(fds, 1, c.own_ready ? -1 : 30), c.result);
        EXPECT_EQ(g_served, c.served);
        EXPECT_EQ(fds[0].revents != 0, c.own_ready);
        wait_watch_remove(watched.fds[0]);
        EXPECT_EQ(wait_watch_count(), 0u);
    }
}

// The key wait is one of the main thread's waits: a watch ends it too.
TEST(Wait, AWatchEndsTheKeyWait) {
    Pipe watched;
    ASSERT_TRUE(wait_watch_add(watched.fds[0], POLLIN, serve));
    g_served = 0;
    g_end_wait = true;
    watched.put();
    EXPECT_EQ(term_wait_key(-1, -1), TERM_WAIT_WOKEN);
    EXPECT_EQ(g_served, 1);
    wait_watch_remove(watched.fds[0]);
}

// A watched descriptor's events change in place: watched for nothing, a
// ready pipe is not served; for POLLIN again, it is.
TEST(Wait, AWatchsEventsChangeInPlace) {
    Pipe watched, other;
    EXPECT_FALSE(wait_watch_change(watched.fds[0], POLLIN));  // not watched yet
    ASSERT_TRUE(wait_watch_add(watched.fds[0], 0, serve));
    g_served = 0;
    g_end_wait = true;
    watched.put();
    EXPECT_EQ(wait_poll(nullptr, 0, 30), 0);
    EXPECT_EQ(g_served, 0);
    EXPECT_TRUE(wait_watch_change(watched.fds[0], POLLIN));
    EXPECT_EQ(wait_watch_count(), 1u);
    EXPECT_EQ(wait_poll(nullptr, 0, -1), WAIT_WOKEN);
    EXPECT_EQ(g_served, 1);
    wait_watch_remove(watched.fds[0]);
    EXPECT_FALSE(wait_watch_change(watched.fds[0], POLLIN));
    EXPECT_EQ(wait_watch_count(), 0u);
}

TEST(Wait, TheTableHasItsRoom) {
    Pipe watched;
    for (size_t i = 0; i < WAIT_WATCH_MAX; ++i)
        ASSERT_TRUE(wait_watch_add(watched.fds[0], POLLIN, serve));
    EXPECT_FALSE(wait_watch_add(watched.fds[0], POLLIN, serve));
    EXPECT_FALSE(wait_watch_add(-1, POLLIN, serve));
    for (size_t i = 0; i < WAIT_WATCH_MAX; ++i)
        wait_watch_remove(watched.fds[0]);
    EXPECT_EQ(wait_watch_count(), 0u);
}

}  // namespace
