#include "link/device_watch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "link/board_look.h"

#include "loop/wait.h"

namespace {

// The inotify instance lives as long as the process; only its watch comes
// and goes. Closing an instance right after its watch was in use waits for
// the kernel to retire the watch (some milliseconds), and that wait would
// fall between the firmware's return and the first frame. A watch removed
// is retired in the background.
int g_inotify_fd = -1;
int g_watch = -1;  // the watch descriptor while watching, else -1
bool g_changed = false;

// The directory the platform's library opens the endpoints in.
const char* device_dir(std::array<char, PATH_MAX>* buffer) {
    const char* root = board_root();
    if (root != nullptr && root[0] != '\0') {
        snprintf(buffer->data(), buffer->size(), "%s/dev", root);
        return buffer->data();
    }
#ifdef ECAT_DEVICE_DIR_IS_STANDIN
    if (root == nullptr) {
        const char* dir = getenv("RPMSG_SIM_DIR");
        if (dir != nullptr && dir[0] != '\0')
            return dir;
        snprintf(buffer->data(), buffer->size(), "/tmp/rpmsg-sim-%u",
                 static_cast<unsigned>(getuid()));
        return buffer->data();
    }
#endif
    return "/dev";
}

// An endpoint device ("rpmsg" and its number): every open of an endpoint
// makes one, the program's own opens included, so it tells nothing of the
// firmware. What does is a control device (a core's bus that came), or
// the stand-in's sockets.
bool endpoint_device(const char* name) {
    if (strncmp(name, "rpmsg", 5) != 0 || name[5] == '\0')
        return false;
    for (const char* c = name + 5; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// Reads every event queued (the descriptor does not block); true when one
// of them may mean the firmware is back.
bool drain(int fd) {
    alignas(inotify_event) std::array<char, 4096> events;
    bool telling = false;
    for (;;) {
        ssize_t got = read(fd, events.data(), events.size());
        if (got <= 0)
            return telling;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0 || event->len == 0 ||
                !endpoint_device(event->name))
                telling = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Takes every event there is: only whether one of them tells of the
// firmware matters.
bool on_change(int fd, short /*revents*/) {
    if (!drain(fd))
        return false;
    g_changed = true;
    return true;
}

}  // namespace

bool device_watch_start() {
    if (g_watch >= 0)
        return true;
    if (g_inotify_fd < 0)
        g_inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_inotify_fd < 0)
        return false;
    // What the last watch left behind (its events, the notice of its
    // removal) says nothing about now.
    drain(g_inotify_fd);
    std::array<char, PATH_MAX> buffer{};
    int watch =
        inotify_add_watch(g_inotify_fd, device_dir(&buffer), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    if (watch < 0)
        return false;
    if (!wait_watch_add(g_inotify_fd, POLLIN, on_change)) {
        inotify_rm_watch(g_inotify_fd, watch);
        return false;
    }
    g_watch = watch;
    g_changed = false;
    return true;
}

void device_watch_stop() {
    if (g_watch < 0)
        return;
    wait_watch_remove(g_inotify_fd);
    inotify_rm_watch(g_inotify_fd, g_watch);
    g_watch = -1;
    g_changed = false;
}

bool device_watch_take() {
    bool changed = g_changed;
    g_changed = false;
    return changed;
}
