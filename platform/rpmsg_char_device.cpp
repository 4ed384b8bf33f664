// The stand-in's device backend: endpoints opened as the platform's library
// opens them on the board, through sysfs and the rpmsg control device, so
// that the program's descriptors are endpoint devices (rpmsg_char_sim.h).
#include "rpmsg_char_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/rpmsg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/core_names.h"

namespace {

using Path = std::array<char, PATH_MAX>;

bool g_initialised = false;

const char* root() {
    const char* value = getenv("RPMSG_SIM_ROOT");
    return value != nullptr ? value : "";
}

__attribute__((format(printf, 2, 3))) bool path_of(Path* path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(path->data(), path->size(), format, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < path->size();
}

bool read_line(const char* path, char* text, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got < 0)
        return false;
    text[got] = '\0';
    text[strcspn(text, "\n")] = '\0';
    return true;
}

int number_after(const char* name, const char* prefix) {
    size_t length = strlen(prefix);
    if (strncmp(name, prefix, length) != 0 || name[length] == '\0')
        return -1;
    long value = 0;
    for (const char* c = name + length; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 1000000)
            return -1;
        value = value * 10 + (*c - '0');
    }
    return static_cast<int>(value);
}

// The first entry of dir whose name is prefix and a number: the number, or -1.
int first_numbered(const char* dir_path, const char* prefix) {
    DIR* dir = opendir(dir_path);
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        found = number_after(entry->d_name, prefix);
        if (found >= 0)
            break;
    }
    closedir(dir);
    return found;
}

// The directory of the remote processor named name: its number, or -1.
int find_core(const char* name, std::array<char, 32>* state) {
    Path class_dir{};
    if (!path_of(&class_dir, "%s/sys/class/remoteproc", root()))
        return -1;
    DIR* dir = opendir(class_dir.data());
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        int k = number_after(entry->d_name, "remoteproc");
        std::array<char, 64> text{};
        Path file{};
        if (k < 0 || !path_of(&file, "%s/%s/name", class_dir.data(), entry->d_name) ||
            !read_line(file.data(), text.data(), text.size()) || strcmp(text.data(), name) != 0)
            continue;
        if (path_of(&file, "%s/%s/state", class_dir.data(), entry->d_name) &&
            read_line(file.data(), state->data(), state->size()))
            found = k;
        break;
    }
    closedir(dir);
    return found;
}

// The virtio device of remote processor k (remoteprocK/<vdev>/virtioV): V, or -1.
int find_virtio(int k) {
    Path core_dir{};
    if (!path_of(&core_dir, "%s/sys/class/remoteproc/remoteproc%d", root(), k))
        return -1;
    DIR* dir = opendir(core_dir.data());
    if (dir == nullptr)
        return -1;
    int virtio = -1;
    while (dirent* entry = readdir(dir)) {
        Path vdev{};
        if (strstr(entry->d_name, "#vdev") == nullptr ||
            !path_of(&vdev, "%s/%s", core_dir.data(), entry->d_name))
            continue;
        virtio = first_numbered(vdev.data(), "virtio");
        if (virtio >= 0)
            break;
    }
    closedir(dir);
    return virtio;
}

// The endpoint device made for name with addresses src and dst: its number M
// (sysfs class rpmsg, rpmsgM/{name,src,dst}), or -1.
int find_endpoint_device(const char* name, unsigned int src, unsigned int dst) {
    Path class_dir{};
    if (!path_of(&class_dir, "%s/sys/class/rpmsg", root()))
        return -1;
    DIR* dir = opendir(class_dir.data());
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        int m = number_after(entry->d_name, "rpmsg");
        if (m < 0)
            continue;
        std::array<char, 64> text{};
        Path file{};
        if (!path_of(&file, "%s/%s/name", class_dir.data(), entry->d_name) ||
            !read_line(file.data(), text.data(), text.size()) || strcmp(text.data(), name) != 0)
            continue;
        if (!path_of(&file, "%s/%s/src", class_dir.data(), entry->d_name) ||
            !read_line(file.data(), text.data(), text.size()) ||
            strtoul(text.data(), nullptr, 0) != src)
            continue;
        if (!path_of(&file, "%s/%s/dst", class_dir.data(), entry->d_name) ||
            !read_line(file.data(), text.data(), text.size()) ||
            strtoul(text.data(), nullptr, 0) != dst)
            continue;
        found = m;
        break;
    }
    closedir(dir);
    return found;
}

// The library's own handler: a line, and the end of the process.
void exiting_handler(int signo) {
    const char line[] = "rpmsg_char: signal caught, exiting\n";
    ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
    (void)signo;
    _exit(1);
}

void install_exiting_handlers() {
    for (int signo : {SIGINT, SIGTERM}) {
        struct sigaction found {};
        if (sigaction(signo, nullptr, &found) != 0 || found.sa_handler != SIG_DFL ||
            (found.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction action {};
        action.sa_handler = exiting_handler;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, nullptr);
    }
}

// A failure as the library reports it: a line on standard error, and an
// errno that tells nothing.
rpmsg_char_dev_t* failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
rpmsg_char_dev_t* failed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    errno = EINVAL;
    return nullptr;
}

}  // namespace

bool rpmsg_device_chosen() {
    const char* backend = getenv("RPMSG_SIM_BACKEND");
    return backend != nullptr && strcmp(backend, "device") == 0;
}

int rpmsg_device_init() {
    if (g_initialised)
        return 1;
    Path path{};
    struct stat st {};
    if (!path_of(&path, "%s/sys/class/remoteproc", root()) || stat(path.data(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "rpmsg_char: the remote processor framework is not there\n");
        return -1;
    }
    install_exiting_handlers();
    g_initialised = true;
    return 0;
}

void rpmsg_device_exit() { g_initialised = false; }

rpmsg_char_dev_t* rpmsg_device_open(int id, const char* dev_name, unsigned int local_endpt,
                                    unsigned int remote_endpt, const char* eptdev_name) {
    if (dev_name == nullptr || eptdev_name == nullptr)
        return failed("rpmsg_char: no channel or endpoint name");
    std::array<char, 64> family{};
    Path path{};
    if (!path_of(&path, "%s/sys/devices/soc0/family", root()) ||
        !read_line(path.data(), family.data(), family.size()))
        return failed("rpmsg_char: the SoC family cannot be read");
    const char* core_name = core_device_name(family.data(), id);
    if (core_name == nullptr)
        return failed("rpmsg_char: no remote processor %d on %s", id, family.data());
    std::array<char, 32> state{};
    int k = find_core(core_name, &state);
    if (k < 0)
        return failed("rpmsg_char: remote processor %s not found", core_name);
    if (strcmp(state.data(), "running") != 0)
        return failed("rpmsg_char: remote processor %s is %s", core_name, state.data());
    int virtio = find_virtio(k);
    Path announced{};
    if (virtio < 0 ||
        !path_of(&announced, "%s/sys/bus/rpmsg/devices/virtio%d.%s.-1.%u", root(), virtio, dev_name,
                 remote_endpt) ||
        access(announced.data(), F_OK) != 0)
        return failed("rpmsg_char: no %s device on port %u of %s", dev_name, remote_endpt,
                      core_name);
    Path ctrl_dir{};
    int ctrl = -1;
    if (path_of(&ctrl_dir, "%s/sys/bus/rpmsg/devices/virtio%d.rpmsg_ctrl.0.0/rpmsg", root(),
                virtio))
        ctrl = first_numbered(ctrl_dir.data(), "rpmsg_ctrl");
    Path ctrl_path{};
    int ctrl_fd = -1;
    if (ctrl >= 0 && path_of(&ctrl_path, "%s/dev/rpmsg_ctrl%d", root(), ctrl))
        ctrl_fd = open(ctrl_path.data(), O_RDWR | O_CLOEXEC);
    if (ctrl_fd < 0)
        return failed("rpmsg_char: could not find the control device of %s", core_name);
    rpmsg_endpoint_info info{};
    snprintf(info.name, sizeof info.name, "%s", eptdev_name);
    info.src = local_endpt;
    info.dst = remote_endpt;
    int made = ioctl(ctrl_fd, RPMSG_CREATE_EPT_IOCTL, &info);
    close(ctrl_fd);
    if (made != 0)
        return failed("rpmsg_char: endpoint %s could not be made (%s)", eptdev_name,
                      strerror(errno));
    int m = find_endpoint_device(info.name, local_endpt, remote_endpt);
    Path device{};
    int fd = -1;
    if (m >= 0 && path_of(&device, "%s/dev/rpmsg%d", root(), m))
        fd = open(device.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return failed("rpmsg_char: endpoint device of %s could not be opened", eptdev_name);
    auto* handle = static_cast<rpmsg_char_dev_t*>(malloc(sizeof(rpmsg_char_dev_t)));
    if (handle == nullptr) {
        ioctl(fd, RPMSG_DESTROY_EPT_IOCTL);
        close(fd);
        return failed("rpmsg_char: out of memory");
    }
    handle->fd = fd;
    handle->endpt = static_cast<int>(local_endpt);
    return handle;
}

int rpmsg_device_close(rpmsg_char_dev_t* handle) {
    // The endpoint goes with its device; a firmware already gone took it.
    ioctl(handle->fd, RPMSG_DESTROY_EPT_IOCTL);
    int result = close(handle->fd);
    free(handle);
    return result;
}
