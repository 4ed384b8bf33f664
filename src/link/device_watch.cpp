#include "link/device_watch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "loop/wait.h"

namespace {

int g_watch_fd = -1;
bool g_changed = false;

// The directory the platform's library opens the endpoints in.
const char* device_dir(std::array<char, PATH_MAX>* buffer) {
#ifdef ECAT_DEVICE_DIR_IS_STANDIN
    const char* dir = getenv("RPMSG_SIM_DIR");
    if (dir != nullptr && dir[0] != '\0')
        return dir;
    snprintf(buffer->data(), buffer->size(), "/tmp/rpmsg-sim-%u", static_cast<unsigned>(getuid()));
    return buffer->data();
#else
    (void)buffer;
    return "/dev";
#endif
}

// Takes every event there is (the descriptor does not block): which entry
// changed does not matter, only that one did.
bool on_change(int fd, short /*revents*/) {
    alignas(inotify_event) std::array<char, 4096> events;
    while (read(fd, events.data(), events.size()) > 0) {
    }
    g_changed = true;
    return true;
}

}  // namespace

bool device_watch_start() {
    if (g_watch_fd >= 0)
        return true;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    std::array<char, PATH_MAX> buffer{};
    if (inotify_add_watch(fd, device_dir(&buffer), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0 ||
        !wait_watch_add(fd, POLLIN, on_change)) {
        close(fd);
        return false;
    }
    g_watch_fd = fd;
    g_changed = false;
    return true;
}

void device_watch_stop() {
    if (g_watch_fd < 0)
        return;
    wait_watch_remove(g_watch_fd);
    close(g_watch_fd);
    g_watch_fd = -1;
    g_changed = false;
}

bool device_watch_take() {
    bool changed = g_changed;
    g_changed = false;
    return changed;
}
