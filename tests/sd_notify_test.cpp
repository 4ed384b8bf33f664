// The service manager's notification protocol, written by hand: the
// address forms of NOTIFY_SOCKET, the watchdog's interval, and the
// datagrams as they arrive at a socket of the test's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "notify/sd_notify.h"

namespace {

struct AddressCase {
    const char* value;
    bool accepted;
    std::string sun_path;  // the bytes of sun_path that the length covers
};

TEST(NotifyAddress, PathOrAbstractNameElseRefused) {
    const std::string longest_path = "/" + std::string(106, 'p');  // 107 + its zero: 108
    const std::string too_long_path = longest_path + "p";
    const AddressCase cases[] = {
        {"/run/systemd/notify", true, std::string("/run/systemd/notify") + '\0'},
        {"@ecat/notify", true, std::string("\0ecat/notify", 12)},
        {longest_path.c_str(), true, longest_path + '\0'},
        {too_long_path.c_str(), false, ""},
        {"@", false, ""},
        {"", false, ""},
        {"relative/notify", false, ""},
        {nullptr, false, ""},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(null)" : c.value);
        sockaddr_un address{};
        socklen_t length = 0;
        ASSERT_EQ(notify_parse_address(c.value, &address, &length), c.accepted);
        if (!c.accepted)
            continue;
        EXPECT_EQ(address.sun_family, AF_UNIX);
        ASSERT_EQ(length, offsetof(sockaddr_un, sun_path) + c.sun_path.size());
        EXPECT_EQ(std::string(address.sun_path, c.sun_path.size()), c.sun_path);
    }
}

struct WatchdogCase {
    const char* usec;
    const char* pid;  // "self" for this process
    uint64_t interval_us;
};

TEST(NotifyWatchdog, HalfTheTimeAskedOfThisProcessElseNone) {
    const WatchdogCase cases[] = {
        {"300000", nullptr, 150000}, {"300000", "self", 150000}, {"3", nullptr, 1},
        {"300000", "1", 0},          {"300000", "", 0},          {"300000", "12x", 0},
        {"0", nullptr, 0},           {"", nullptr, 0},           {"-300000", nullptr, 0},
        {"30s", nullptr, 0},         {nullptr, nullptr, 0},
    };
    const std::string self = std::to_string(getpid());
    for (const WatchdogCase& c : cases) {
        SCOPED_TRACE(std::string(c.usec == nullptr ? "(null)" : c.usec) + " / " +
                     (c.pid == nullptr ? "(null)" : c.pid));
        const char* pid = c.pid != nullptr && strcmp(c.pid, "self") == 0 ? self.c_str() : c.pid;
        EXPECT_EQ(notify_watchdog_interval_us(c.usec, pid, getpid()), c.interval_us);
    }
}

std::optional<std::string> next_datagram(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0)
        return std::nullopt;
    char text[512];
    ssize_t n = recv(fd, text, sizeof text, 0);
    if (n < 0)
        return std::nullopt;
    return std::string(text, static_cast<size_t>(n));
}

// One datagram per message, the status only when it changed; WATCHDOG=1
// each time it is asked for, and only when the manager asked for it.
TEST(NotifySend, OneDatagramPerMessageToTheAbstractSocket) {
    const std::string name = "ecat-notify-test-" + std::to_string(getpid());
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1), 0);
    ASSERT_EQ(setenv("WATCHDOG_USEC", "3600000000", 1), 0);
    ASSERT_EQ(unsetenv("WATCHDOG_PID"), 0);
    ASSERT_TRUE(notify_open());
    EXPECT_EQ(notify_watchdog_period_us(), 1800000000u);

    EXPECT_TRUE(notify_send("READY=1"));
    notify_status("serving Test device 0.1");
    notify_status("serving Test device 0.1");
    notify_status("waiting for the firmware: endpoint 14: hung up");
    notify_watchdog();
    notify_watchdog();
    EXPECT_TRUE(notify_send("STOPPING=1"));

    const char* expected[] = {"READY=1",
                              "STATUS=serving Test device 0.1",
                              "STATUS=waiting for the firmware: endpoint 14: hung up",
                              "WATCHDOG=1",
                              "WATCHDOG=1",
                              "STOPPING=1"};
    for (const char* text : expected)
        EXPECT_EQ(next_datagram(manager, 10000), std::optional<std::string>(text));
    EXPECT_EQ(next_datagram(manager, 0), std::nullopt);

    // Asked of another process: no watchdog here.
    ASSERT_EQ(setenv("WATCHDOG_PID", "1", 1), 0);
    ASSERT_TRUE(notify_open());
    EXPECT_EQ(notify_watchdog_period_us(), 0u);
    notify_watchdog();
    EXPECT_TRUE(notify_send("STOPPING=1"));
    EXPECT_EQ(next_datagram(manager, 10000), std::optional<std::string>("STOPPING=1"));

    notify_close();
    EXPECT_EQ(notify_watchdog_period_us(), 0u);
    EXPECT_FALSE(notify_send("READY=1"));
    EXPECT_EQ(next_datagram(manager, 0), std::nullopt);
    unsetenv("WATCHDOG_PID");
    close(manager);
}

}  // namespace
