#include "link/board_look.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/core_names.h"

namespace {

using Path = std::array<char, PATH_MAX>;

// A path built from format; false when it does not fit.
__attribute__((format(printf, 2, 3))) bool path_of(Path* path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(path->data(), path->size(), format, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < path->size();
}

// The first line of a small file, without its newline; false when it
// cannot be read.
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

bool is_dir(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The number N of an entry named prefix followed by N (digits only); -1
// when the name is not of that form.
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

// The virtio device under the core's directory (remoteprocK/<its vdev>/
// virtioV): V, or -1.
int find_virtio(const char* core_dir) {
    DIR* dir = opendir(core_dir);
    if (dir == nullptr)
        return -1;
    int virtio = -1;
    while (dirent* entry = readdir(dir)) {
        if (strstr(entry->d_name, "#vdev") == nullptr)
            continue;
        Path vdev{};
        DIR* inner =
            path_of(&vdev, "%s/%s", core_dir, entry->d_name) ? opendir(vdev.data()) : nullptr;
        if (inner == nullptr)
            continue;
        while (dirent* child = readdir(inner)) {
            int n = number_after(child->d_name, "virtio");
            if (n >= 0) {
                virtio = n;
                break;
            }
        }
        closedir(inner);
        if (virtio >= 0)
            break;
    }
    closedir(dir);
    return virtio;
}

}  // namespace

const char* board_root() {
#ifdef ECAT_DEVICE_DIR_IS_STANDIN
    const char* backend = getenv("RPMSG_SIM_BACKEND");
    if (backend == nullptr || strcmp(backend, "device") != 0)
        return nullptr;
    const char* root = getenv("RPMSG_SIM_ROOT");
    return root != nullptr ? root : "";
#else
    return "";
#endif
}

BoardLook board_look(int core) {
    BoardLook look{};
    const char* root = board_root();
    if (root == nullptr)
        return look;
    Path path{};
    look.framework = path_of(&path, "%s/sys/class/remoteproc", root) && is_dir(path.data());
    if (!look.framework)
        return look;
    std::array<char, 64> family{};
    Path family_path{};
    if (!path_of(&family_path, "%s/sys/devices/soc0/family", root) ||
        !read_line(family_path.data(), family.data(), family.size()))
        return look;
    const char* wanted = core_device_name(family.data(), core);
    if (wanted == nullptr)
        return look;
    DIR* dir = opendir(path.data());
    if (dir == nullptr)
        return look;
    while (dirent* entry = readdir(dir)) {
        if (number_after(entry->d_name, "remoteproc") < 0)
            continue;
        Path core_dir{};
        Path file{};
        std::array<char, 64> name{};
        if (!path_of(&core_dir, "%s/%s", path.data(), entry->d_name) ||
            !path_of(&file, "%s/name", core_dir.data()) ||
            !read_line(file.data(), name.data(), name.size()) || strcmp(name.data(), wanted) != 0)
            continue;
        // A state being rewritten reads empty: nothing is known then.
        look.core_found = path_of(&file, "%s/state", core_dir.data()) &&
                          read_line(file.data(), look.state.data(), look.state.size());
        look.core_found = look.core_found && look.state[0] != '\0';
        if (look.core_found)
            look.virtio = find_virtio(core_dir.data());
        break;
    }
    closedir(dir);
    return look;
}

bool board_core_running(const BoardLook& look) {
    return look.core_found && strcmp(look.state.data(), "running") == 0;
}

bool board_port_announced(const BoardLook& look, uint32_t port) {
    const char* root = board_root();
    if (root == nullptr || look.virtio < 0)
        return false;
    Path path{};
    return path_of(&path, "%s/sys/bus/rpmsg/devices/virtio%d.rpmsg-raw.-1.%u", root, look.virtio,
                   port) &&
           access(path.data(), F_OK) == 0;
}
