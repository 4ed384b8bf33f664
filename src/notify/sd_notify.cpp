#include "notify/sd_notify.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace {

constexpr size_t STATUS_SIZE = 256;

int g_notify_fd = -1;
sockaddr_un g_notify_address{};
socklen_t g_notify_length = 0;
uint64_t g_watchdog_interval_us = 0;
std::array<char, STATUS_SIZE> g_last_status{};

// A whole decimal number, nothing else; false when there is none.
bool parse_decimal(const char* text, unsigned long long* value) {
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoull(text, &end, 10);
    return *end == '\0' && errno == 0;
}

}  // namespace

bool notify_parse_address(const char* value, sockaddr_un* address, socklen_t* length) {
    if (value == nullptr || (value[0] != '/' && value[0] != '@'))
        return false;
    size_t size = strlen(value);
    if (size < 2 && value[0] == '@')
        return false;
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (value[0] == '@') {
        // Abstract: a zero byte first, then the name, not terminated; the
        // length says where it ends.
        if (size > sizeof address->sun_path)
            return false;
        memcpy(address->sun_path + 1, value + 1, size - 1);
        *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
        return true;
    }
    if (size >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, value, size + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    return true;
}

uint64_t notify_watchdog_interval_us(const char* usec, const char* pid, pid_t self) {
    unsigned long long time_us = 0;
    if (!parse_decimal(usec, &time_us) || time_us == 0)
        return 0;
    if (pid != nullptr) {
        unsigned long long owner = 0;
        if (!parse_decimal(pid, &owner) || owner != static_cast<unsigned long long>(self))
            return 0;
    }
    return time_us / 2;
}

void notify_close() {
    if (g_notify_fd >= 0)
        close(g_notify_fd);
    g_notify_fd = -1;
    g_notify_address = sockaddr_un{};
    g_notify_length = 0;
    g_watchdog_interval_us = 0;
    g_last_status = {};
}

bool notify_open() {
    notify_close();
    const char* value = getenv("NOTIFY_SOCKET");
    if (value == nullptr || value[0] == '\0')
        return false;
    if (!notify_parse_address(value, &g_notify_address, &g_notify_length)) {
        log_line(LogLevel::warning,
                 "NOTIFY_SOCKET=%s names no socket; the service manager is not told", value);
        return false;
    }
    g_notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_notify_fd < 0) {
        log_system_error("Cannot open the service manager's notification socket");
        return false;
    }
    g_watchdog_interval_us =
        notify_watchdog_interval_us(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
    return true;
}

bool notify_send(const char* text) {
    if (g_notify_fd < 0)
        return false;
    ssize_t sent = sendto(g_notify_fd, text, strlen(text), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&g_notify_address), g_notify_length);
    return sent == static_cast<ssize_t>(strlen(text));
}

void notify_status(const char* text) {
    std::array<char, STATUS_SIZE> message{};
    snprintf(message.data(), message.size(), "STATUS=%s", text);
    if (strcmp(message.data(), g_last_status.data()) == 0)
        return;
    g_last_status = message;
    notify_send(message.data());
}

uint64_t notify_watchdog_period_us() { return g_notify_fd >= 0 ? g_watchdog_interval_us : 0; }

void notify_watchdog() {
    if (g_notify_fd >= 0 && g_watchdog_interval_us != 0)
        notify_send("WATCHDOG=1");
}
