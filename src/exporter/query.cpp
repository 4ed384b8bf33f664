#include "exporter/query.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Linux gives one number for both; a non-blocking call is compared with EAGAIN alone.
static_assert(EAGAIN == EWOULDBLOCK);

namespace {

// The board service's runtime directory, as the companion's unit makes it.
constexpr const char* SERVICE_RUNTIME_DIR = "/run/ecat-companion";
constexpr char REQUEST[] = "status\nget\n";
// A status reply with both identity texts escaped at six bytes a byte,
// and a get reply, with room to spare.
constexpr size_t REPLY_BUFFER_SIZE = 4096;
constexpr int MAX_CORE = 255;

bool is_directory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool copy_text(const char* text, std::array<char, TARGET_PATH_SIZE>* out) {
    size_t n = strlen(text);
    if (n >= out->size())
        return false;
    memcpy(out->data(), text, n + 1);
    return true;
}

bool path_listed(const TargetList& list, const char* path) {
    for (size_t i = 0; i < list.count; ++i)
        if (strcmp(list.targets[i].path.data(), path) == 0)
            return true;
    return false;
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Asking {
    int fd;     // -1: finished
    int lines;  // replies read: 0 status awaited, 1 get awaited
    size_t held;
    std::array<char, REPLY_BUFFER_SIZE> buffer;
};

void finish(Asking* a) {
    close(a->fd);
    a->fd = -1;
}

// Takes the complete lines held. Finished once both replies are read, or
// the status says the companion is not to be read.
void take_lines(Asking* a, CoreReading* reading) {
    for (;;) {
        char* end = static_cast<char*>(memchr(a->buffer.data(), '\n', a->held));
        if (end == nullptr)
            return;
        size_t length = static_cast<size_t>(end - a->buffer.data());
        if (a->lines == 0) {
            read_status_reply(a->buffer.data(), length, reading);
            a->lines = 1;
            if (!reading->up) {
                finish(a);
                return;
            }
        } else {
            read_get_reply(a->buffer.data(), length, reading);
            a->lines = 2;
            finish(a);
            return;
        }
        memmove(a->buffer.data(), end + 1, a->held - length - 1);
        a->held -= length + 1;
    }
}

void read_replies(Asking* a, CoreReading* reading) {
    for (;;) {
        if (a->held == a->buffer.size()) {
            reading_down(reading, "a reply longer than %zu bytes", a->buffer.size());
            finish(a);
            return;
        }
        ssize_t n = read(a->fd, a->buffer.data() + a->held, a->buffer.size() - a->held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN))
            return;
        if (n <= 0) {
            // Gone before its replies; after the status alone it stays up
            // without the words.
            if (a->lines == 0)
                reading_down(reading, "closed without a reply%s%s", n < 0 ? ": " : "",
                             n < 0 ? strerror(errno) : "");
            finish(a);
            return;
        }
        a->held += static_cast<size_t>(n);
        take_lines(a, reading);
        if (a->fd < 0)
            return;
    }
}

// Why a connect failed, for people.
const char* connect_failure(int error) {
    switch (error) {
        case ENOENT:
            return "its socket is gone";
        case ECONNREFUSED:
            return "nobody answers on its socket (a companion that ended without removing it)";
        case EAGAIN:
            return "its queue of connections waiting to be taken is full";
        default:
            return strerror(error);
    }
}

// Connects without waiting and sends both requests; false (the reading
// down) when the companion cannot be reached now.
bool start_asking(const Target& target, Asking* a, CoreReading* reading) {
    a->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (a->fd < 0) {
        reading_down(reading, "socket: %s", strerror(errno));
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, target.path.data(), sizeof address.sun_path);
    if (connect(a->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reading_down(reading, "%s", connect_failure(errno));
        finish(a);
        return false;
    }
    ssize_t sent = send(a->fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof REQUEST - 1)) {
        reading_down(reading, "cannot send: %s", sent < 0 ? strerror(errno) : "sent in part");
        finish(a);
        return false;
    }
    return true;
}

}  // namespace

int core_of_socket_name(const char* name) {
    if (strncmp(name, "core", 4) != 0)
        return -1;
    const char* digits = name + 4;
    int value = 0;
    int count = 0;
    while (digits[count] >= '0' && digits[count] <= '9') {
        value = value * 10 + (digits[count] - '0');
        if (++count > 3)
            return -1;
    }
    if (count == 0 || (count > 1 && digits[0] == '0') || value > MAX_CORE)
        return -1;
    return strcmp(digits + count, ".sock") == 0 ? value : -1;
}

void choose_socket_directory(const char* configured, char* out, size_t size) {
    if (configured != nullptr) {
        snprintf(out, size, "%s", configured);
        return;
    }
    const char* runtime = getenv("RUNTIME_DIRECTORY");
    if (runtime != nullptr && runtime[0] != '\0') {
        // systemd may give several directories, colon-separated: the first.
        int length = 0;
        while (runtime[length] != '\0' && runtime[length] != ':')
            ++length;
        snprintf(out, size, "%.*s", length, runtime);
        if (is_directory(out))
            return;
    }
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        snprintf(out, size, "%s/ecat-companion", xdg);
        if (is_directory(out))
            return;
    }
    snprintf(out, size, "%s", SERVICE_RUNTIME_DIR);
}

bool target_listed(const TargetList& list, const char* label) {
    for (size_t i = 0; i < list.count; ++i)
        if (strcmp(list.targets[i].label.data(), label) == 0)
            return true;
    return false;
}

void add_target(TargetList* list, const char* path, int core) {
    if (list->count == MAX_TARGETS) {
        ++list->left_out;
        return;
    }
    Target& t = list->targets[list->count];
    if (!copy_text(path, &t.path)) {
        ++list->left_out;
        return;
    }
    t.core = core;
    if (core >= 0)
        snprintf(t.label.data(), t.label.size(), "%d", core);
    if (core < 0 || target_listed(*list, t.label.data())) {
        t.core = -1;
        t.label = t.path;
    }
    ++list->count;
}

void sort_targets(TargetList* list) {
    // Few targets: an insertion sort, stable, in place.
    auto before = [](const Target& a, const Target& b) {
        if (a.core >= 0 && b.core >= 0)
            return a.core < b.core;
        return a.core >= 0 && b.core < 0;
    };
    for (size_t i = 1; i < list->count; ++i) {
        Target moving = list->targets[i];
        size_t j = i;
        while (j > 0 && before(moving, list->targets[j - 1])) {
            list->targets[j] = list->targets[j - 1];
            --j;
        }
        list->targets[j] = moving;
    }
}

void find_targets(const char* directory, const char* const* extra, size_t extra_count,
                  TargetList* list) {
    list->count = 0;
    list->left_out = 0;
    list->directory_errno = 0;
    std::array<bool, MAX_CORE + 1> cores{};
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        list->directory_errno = errno;
    } else {
        while (dirent* entry = readdir(dir)) {
            int core = core_of_socket_name(entry->d_name);
            if (core < 0)
                continue;
            struct stat st {};
            // A link to a socket counts; the companion makes the socket itself.
            if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode))
                cores[static_cast<size_t>(core)] = true;
        }
        closedir(dir);
    }
    std::array<char, TARGET_PATH_SIZE * 2> path;
    for (int core = 0; core <= MAX_CORE; ++core) {
        if (!cores[static_cast<size_t>(core)])
            continue;
        int n = snprintf(path.data(), path.size(), "%s/core%d.sock", directory, core);
        if (n > 0 && static_cast<size_t>(n) < TARGET_PATH_SIZE)
            add_target(list, path.data(), core);
        else
            ++list->left_out;
    }
    for (size_t i = 0; i < extra_count; ++i) {
        if (path_listed(*list, extra[i]))
            continue;
        const char* slash = strrchr(extra[i], '/');
        add_target(list, extra[i], core_of_socket_name(slash != nullptr ? slash + 1 : extra[i]));
    }
}

void query_targets(const TargetList& list, int timeout_ms, CoreReading* readings) {
    std::array<Asking, MAX_TARGETS> asking;
    std::array<pollfd, MAX_TARGETS> fds;
    std::array<size_t, MAX_TARGETS> which;
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (size_t i = 0; i < list.count; ++i) {
        readings[i] = CoreReading{};
        asking[i].fd = -1;
        asking[i].lines = 0;
        asking[i].held = 0;
        start_asking(list.targets[i], &asking[i], &readings[i]);
    }
    for (;;) {
        size_t count = 0;
        for (size_t i = 0; i < list.count; ++i) {
            if (asking[i].fd < 0)
                continue;
            fds[count] = pollfd{asking[i].fd, POLLIN, 0};
            which[count++] = i;
        }
        if (count == 0)
            return;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        int ready = poll(fds.data(), count, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        for (size_t k = 0; ready > 0 && k < count; ++k)
            if (fds[k].revents != 0)
                read_replies(&asking[which[k]], &readings[which[k]]);
    }
    // Out of time: those without a status are down; a status without the
    // exchange stays up without the words.
    for (size_t i = 0; i < list.count; ++i) {
        if (asking[i].fd < 0)
            continue;
        if (asking[i].lines == 0)
            reading_down(&readings[i], "no answer within %d ms", timeout_ms);
        finish(&asking[i]);
    }
}
