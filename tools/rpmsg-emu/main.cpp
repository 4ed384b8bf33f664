// ecat-rpmsg-emu: the kernel's rpmsg char interface of a board, emulated
// under a root directory, with ecat-fwsim as the firmware behind it.
//
//   ROOT/sys    the board's sysfs as plain files: the SoC family, the
//               remote processor (name, state, firmware), its rpmsg bus
//               with the channels the firmware announced, the control
//               device and the endpoint devices made through it
//   ROOT/dev    the device nodes, as links into ROOT/fuse (plus links to
//               the host's own null, tty, pts, ... for a namespace that
//               puts ROOT/dev in /dev's place)
//   ROOT/fuse   a FUSE file system: rpmsg_ctrlN and rpmsgM
//   ROOT/fw     the socket directory that ecat-fwsim serves (--dir or
//               RPMSG_SIM_DIR): a listening socket rpmsg-raw.<core>.<port>
//               is the firmware's announcement of that port; the core runs
//               while one is there
//
// Endpoint devices follow the kernel driver: one write is one message of
// at most 496 bytes (EMSGSIZE beyond); 256 transmit buffers shared by the
// core's endpoints, given back as the firmware takes messages (a blocking
// write waits up to 15 s, O_NONBLOCK gives EAGAIN); one read is one message,
// cut to the reader's buffer; poll gives POLLIN and POLLERR, and POLLOUT
// only with --pollout (kernels since late 2025); EPIPE once the endpoint is
// gone. SIGUSR1 makes the firmware stop taking messages (its transmit
// buffers run out), SIGUSR2 takes them again.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/rpmsg.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t MSG_MAX = 496;
constexpr int TX_BUFFERS = 256;
constexpr int BLOCKING_WRITE_S = 15;
constexpr size_t RX_QUEUE_MAX = 512;
constexpr int VIRTIO = 0;
constexpr int REMOTEPROC = 0;
constexpr int CTRL = 0;

struct Endpoint {
    int number;
    std::string name;
    uint32_t src, dst;
    int sock = -1;               // the connection to the firmware's port, -1 for none
    bool gone = false;           // destroyed, or its firmware stopped
    bool node = true;            // its device node is there
    std::deque<std::string> rx;  // messages from the firmware
    std::deque<std::string> tx;  // messages taken by writes, not yet by the firmware
    fuse_pollhandle* poll = nullptr;
};

struct Emu {
    std::string root;
    std::string core_name = "78000000.r5f";
    uint32_t core = 2;
    bool pollout = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::set<uint32_t> announced;
    std::map<int, Endpoint> endpoints;
    int next_endpoint = 0;
    int free_buffers = TX_BUFFERS;
    std::atomic<bool> stalled{false};
    std::atomic<bool> quit{false};
    int wake[2] = {-1, -1};
};

Emu g;

std::string path(const std::string& rel) { return g.root + rel; }

// Replaced whole, so that a reader never sees it empty.
void write_file(const std::string& file, const std::string& text) {
    std::string temporary = file + ".new";
    FILE* f = fopen(temporary.c_str(), "w");
    if (f == nullptr)
        return;
    fputs(text.c_str(), f);
    fclose(f);
    rename(temporary.c_str(), file.c_str());
}

void make_dirs(const std::string& dir) {
    std::string partial;
    for (size_t at = 1; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        partial = dir.substr(0, at);
        mkdir(partial.c_str(), 0755);
    }
}

// A device node of the emulation: a link to the file that FUSE serves. One
// that cannot be made is said; one already there is left as it is.
void link_node(const std::string& target, const std::string& node) {
    if (symlink(target.c_str(), node.c_str()) != 0 && errno != EEXIST)
        fprintf(stderr, "ecat-rpmsg-emu: cannot link %s to %s: %s\n", node.c_str(), target.c_str(),
                strerror(errno));
}

void remove_tree(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = dir + "/" + name;
            struct stat st {};
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void wake_bridge() {
    char c = 1;
    ssize_t n = write(g.wake[1], &c, 1);
    (void)n;
}

// Tells a poll waiting on the endpoint to look again. Mutex held.
void notify(Endpoint& e) {
    if (e.poll != nullptr) {
        fuse_notify_poll(e.poll);
        fuse_pollhandle_destroy(e.poll);
        e.poll = nullptr;
    }
}

std::string proc_dir() {
    return path("/sys/class/remoteproc/remoteproc" + std::to_string(REMOTEPROC));
}
std::string bus_dir() { return path("/sys/bus/rpmsg/devices"); }

void remove_endpoint_device(Endpoint& e) {
    if (!e.node)
        return;
    e.node = false;
    unlink(path("/dev/rpmsg" + std::to_string(e.number)).c_str());
    remove_tree(path("/sys/class/rpmsg/rpmsg" + std::to_string(e.number)));
}

// The endpoint is gone: reads and writes fail with EPIPE, poll gives POLLERR.
void kill_endpoint(Endpoint& e) {
    e.gone = true;
    if (e.sock >= 0)
        close(e.sock);
    e.sock = -1;
    g.free_buffers += static_cast<int>(e.tx.size());
    e.tx.clear();
    notify(e);
}

// Mutex held.
void core_starts() {
    g.running = true;
    write_file(proc_dir() + "/state", "running\n");
    std::string vdev = proc_dir() + "/remoteproc0#vdev0buffer/virtio" + std::to_string(VIRTIO);
    make_dirs(vdev);
    make_dirs(bus_dir() + "/virtio0.rpmsg_ctrl.0.0/rpmsg/rpmsg_ctrl" + std::to_string(CTRL));
    std::string node = path("/dev/rpmsg_ctrl" + std::to_string(CTRL));
    link_node(path("/fuse/rpmsg_ctrl" + std::to_string(CTRL)), node);
    fprintf(stderr, "ecat-rpmsg-emu: core %u running\n", g.core);
}

// Mutex held. The firmware stopped (state "offline") or died without
// withdrawing its channels ("crashed"): every endpoint of the core goes
// with its device, and so does the control device.
void core_stops(const char* state) {
    g.running = false;
    for (auto& [number, e] : g.endpoints) {
        kill_endpoint(e);
        remove_endpoint_device(e);
    }
    g.free_buffers = TX_BUFFERS;
    unlink(path("/dev/rpmsg_ctrl" + std::to_string(CTRL)).c_str());
    remove_tree(bus_dir() + "/virtio0.rpmsg_ctrl.0.0");
    remove_tree(proc_dir() + "/remoteproc0#vdev0buffer");
    write_file(proc_dir() + "/state", std::string(state) + "\n");
    g.changed.notify_all();
    fprintf(stderr, "ecat-rpmsg-emu: core %u %s\n", g.core, state);
}

std::string port_dir(uint32_t port) {
    return bus_dir() + "/virtio0.rpmsg-raw.-1." + std::to_string(port);
}

// The firmware's sockets, looked at: announcements made and withdrawn, the
// core started and stopped. Mutex held.
void look_at_firmware() {
    std::set<uint32_t> now;
    DIR* d = opendir(path("/fw").c_str());
    std::string prefix = "rpmsg-raw." + std::to_string(g.core) + ".";
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix, 0) != 0)
                continue;
            struct stat st {};
            if (stat(path("/fw/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                now.insert(
                    static_cast<uint32_t>(strtoul(name.c_str() + prefix.size(), nullptr, 10)));
        }
        closedir(d);
    }
    // ecat-fwsim holds a lock on its directory while it runs: sockets
    // without it are those of a firmware that died (SIGKILL). Sockets with
    // no lock file at all are served by some other firmware, taken as alive.
    bool alive = true;
    int lock_fd = open(path("/fw/.ecat-fwsim." + std::to_string(g.core) + ".lock").c_str(),
                       O_RDWR | O_CLOEXEC);
    if (lock_fd >= 0) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        alive = fcntl(lock_fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        close(lock_fd);
    }
    bool crashed = !alive && !now.empty();
    if (!alive)
        now.clear();
    if (now == g.announced)
        return;
    if (!now.empty() && !g.running)
        core_starts();
    for (uint32_t port : now)
        if (g.announced.count(port) == 0)
            make_dirs(port_dir(port));
    for (uint32_t port : g.announced)
        if (now.count(port) == 0)
            remove_tree(port_dir(port));
    g.announced = now;
    if (now.empty() && g.running)
        core_stops(crashed ? "crashed" : "offline");
}

// Carries messages between the endpoints and the firmware's connections.
void bridge() {
    std::vector<pollfd> fds;
    std::vector<int> numbers;
    std::string buffer(4096, '\0');
    while (!g.quit.load()) {
        fds.clear();
        numbers.clear();
        fds.push_back(pollfd{g.wake[0], POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            look_at_firmware();
            for (auto& [number, e] : g.endpoints) {
                if (e.sock < 0 || e.gone)
                    continue;
                short events = e.rx.size() < RX_QUEUE_MAX ? POLLIN : 0;
                if (!e.tx.empty() && !g.stalled.load())
                    events |= POLLOUT;
                fds.push_back(pollfd{e.sock, events, 0});
                numbers.push_back(number);
            }
        }
        poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN) {
            char drained[64];
            while (read(g.wake[0], drained, sizeof drained) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(g.mutex);
        for (size_t i = 1; i < fds.size(); ++i) {
            auto found = g.endpoints.find(numbers[i - 1]);
            if (found == g.endpoints.end() || found->second.sock != fds[i].fd)
                continue;
            Endpoint& e = found->second;
            if (fds[i].revents & POLLIN) {
                ssize_t got = recv(e.sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    e.rx.emplace_back(buffer.data(), static_cast<size_t>(got));
                    notify(e);
                    g.changed.notify_all();
                } else if (got == 0) {
                    kill_endpoint(e);  // the firmware closed its end
                    g.changed.notify_all();
                    continue;
                }
            } else if (fds[i].revents & (POLLHUP | POLLERR)) {
                kill_endpoint(e);
                g.changed.notify_all();
                continue;
            }
            if ((fds[i].revents & POLLOUT) && !e.tx.empty() && !g.stalled.load()) {
                const std::string& m = e.tx.front();
                if (send(e.sock, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
                    errno != EAGAIN) {
                    e.tx.pop_front();
                    ++g.free_buffers;
                    for (auto& [n, other] : g.endpoints)
                        if (g.pollout)
                            notify(other);
                    g.changed.notify_all();
                }
            }
        }
    }
}

// "/rpmsgM" or "/rpmsg_ctrlN": which node a path names.
enum class Node { none, root, ctrl, endpoint };
Node node_of(const char* p, int* number) {
    if (strcmp(p, "/") == 0)
        return Node::root;
    std::string ctrl = "/rpmsg_ctrl" + std::to_string(CTRL);
    if (ctrl == p)
        return g.running ? Node::ctrl : Node::none;
    if (strncmp(p, "/rpmsg", 6) == 0 && p[6] >= '0' && p[6] <= '9') {
        *number = atoi(p + 6);
        auto found = g.endpoints.find(*number);
        if (found != g.endpoints.end() && found->second.node)
            return Node::endpoint;
    }
    return Node::none;
}

int fs_getattr(const char* p, struct stat* st, fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g.mutex);
    int number = 0;
    memset(st, 0, sizeof *st);
    switch (node_of(p, &number)) {
        case Node::root:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case Node::ctrl:
        case Node::endpoint:
            st->st_mode = S_IFREG | 0600;
            st->st_nlink = 1;
            return 0;
        default:
            return -ENOENT;
    }
}

int fs_readdir(const char* p, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    if (strcmp(p, "/") != 0)
        return -ENOTDIR;
    std::lock_guard<std::mutex> lock(g.mutex);
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    if (g.running)
        fill(buf, ("rpmsg_ctrl" + std::to_string(CTRL)).c_str(), nullptr, 0,
             static_cast<fuse_fill_dir_flags>(0));
    for (auto& [number, e] : g.endpoints)
        if (e.node)
            fill(buf, ("rpmsg" + std::to_string(number)).c_str(), nullptr, 0,
                 static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char* p, fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(g.mutex);
    int number = -1;
    Node node = node_of(p, &number);
    if (node == Node::none)
        return -ENOENT;
    if (node == Node::root)
        return -EISDIR;
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->fh = node == Node::ctrl ? UINT64_MAX : static_cast<uint64_t>(number);
    if (node == Node::endpoint && g.endpoints[number].gone)
        return -EPIPE;
    return 0;
}

Endpoint* endpoint_of(const fuse_file_info* fi) {
    if (fi->fh == UINT64_MAX)
        return nullptr;
    auto found = g.endpoints.find(static_cast<int>(fi->fh));
    return found == g.endpoints.end() ? nullptr : &found->second;
}

int fs_release(const char*, fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(g.mutex);
    Endpoint* e = endpoint_of(fi);
    if (e != nullptr) {
        // The endpoint goes with its last descriptor; its node stays until
        // it is destroyed.
        kill_endpoint(*e);
        if (!e->node)
            g.endpoints.erase(e->number);
    }
    return 0;
}

// Waits for the condition while the request is not interrupted, up to
// seconds (negative: no limit). Lock held.
template <typename Ready>
bool wait_until(std::unique_lock<std::mutex>& lock, Ready ready, int seconds) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!ready()) {
        if (fuse_interrupted())
            return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (seconds >= 0 && now.tv_sec - start.tv_sec >= seconds)
            return false;
        g.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

int fs_read(const char*, char* buf, size_t size, off_t, fuse_file_info* fi) {
    std::unique_lock<std::mutex> lock(g.mutex);
    Endpoint* e = endpoint_of(fi);
    if (e == nullptr)
        return -EINVAL;
    int number = e->number;
    auto ready = [&] {
        auto found = g.endpoints.find(number);
        return found == g.endpoints.end() || found->second.gone || !found->second.rx.empty();
    };
    if (!ready()) {
        if (fi->flags & O_NONBLOCK)
            return -EAGAIN;
        if (!wait_until(lock, ready, -1))
            return -EINTR;
    }
    auto found = g.endpoints.find(number);
    if (found == g.endpoints.end() || found->second.gone)
        return -EPIPE;
    std::string m = std::move(found->second.rx.front());
    found->second.rx.pop_front();
    size_t n = m.size() < size ? m.size() : size;  // the rest is lost
    memcpy(buf, m.data(), n);
    return static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    std::unique_lock<std::mutex> lock(g.mutex);
    Endpoint* e = endpoint_of(fi);
    if (e == nullptr)
        return -EINVAL;
    if (e->gone)
        return -EPIPE;
    if (size > MSG_MAX)
        return -EMSGSIZE;
    int number = e->number;
    auto ready = [&] {
        auto found = g.endpoints.find(number);
        return found == g.endpoints.end() || found->second.gone || g.free_buffers > 0;
    };
    if (!ready()) {
        if (fi->flags & O_NONBLOCK)
            return -EAGAIN;
        if (!wait_until(lock, ready, BLOCKING_WRITE_S))
            return fuse_interrupted() ? -EINTR : -ETIMEDOUT;
    }
    auto found = g.endpoints.find(number);
    if (found == g.endpoints.end() || found->second.gone)
        return -EPIPE;
    if (--g.free_buffers == 0)
        fprintf(stderr, "ecat-rpmsg-emu: every transmit buffer taken\n");
    if (found->second.sock >= 0)
        found->second.tx.emplace_back(buf, size);
    else
        ++g.free_buffers;  // no one at that address: the message is dropped
    wake_bridge();
    return static_cast<int>(size);
}

int fs_poll(const char*, fuse_file_info* fi, fuse_pollhandle* ph, unsigned* reventsp) {
    std::lock_guard<std::mutex> lock(g.mutex);
    Endpoint* e = endpoint_of(fi);
    if (e == nullptr) {
        if (ph != nullptr)
            fuse_pollhandle_destroy(ph);
        *reventsp = 0;
        return 0;
    }
    if (ph != nullptr) {
        if (e->poll != nullptr)
            fuse_pollhandle_destroy(e->poll);
        e->poll = ph;
    }
    unsigned mask = 0;
    if (!e->rx.empty())
        mask |= POLLIN | POLLRDNORM;
    if (e->gone)
        mask |= POLLERR;
    if (g.pollout && !e->gone && g.free_buffers > 0)
        mask |= POLLOUT | POLLWRNORM;
    *reventsp = mask;
    return 0;
}

int fs_ioctl(const char*, unsigned int cmd, void*, fuse_file_info* fi, unsigned int flags,
             void* data) {
    if (flags & FUSE_IOCTL_COMPAT)
        return -ENOSYS;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (cmd == RPMSG_CREATE_EPT_IOCTL && fi->fh == UINT64_MAX) {
        if (!g.running)
            return -ENODEV;
        rpmsg_endpoint_info info{};
        memcpy(&info, data, sizeof info);
        info.name[sizeof info.name - 1] = '\0';
        int number = g.next_endpoint++;
        Endpoint& e = g.endpoints[number];
        e.number = number;
        e.name = info.name;
        e.src = info.src;
        e.dst = info.dst;
        std::string fw =
            path("/fw/rpmsg-raw." + std::to_string(g.core) + "." + std::to_string(info.dst));
        int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fw.c_str());
        if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            e.sock = sock;
        } else if (sock >= 0) {
            close(sock);  // nobody at dst: messages to it are lost, as on the board
        }
        std::string dir = path("/sys/class/rpmsg/rpmsg" + std::to_string(number));
        make_dirs(dir);
        write_file(dir + "/name", e.name + "\n");
        write_file(dir + "/src", std::to_string(e.src) + "\n");
        write_file(dir + "/dst", std::to_string(e.dst) + "\n");
        link_node(path("/fuse/rpmsg" + std::to_string(number)),
                  path("/dev/rpmsg" + std::to_string(number)));
        wake_bridge();
        return 0;
    }
    if (cmd == RPMSG_DESTROY_EPT_IOCTL && fi->fh != UINT64_MAX) {
        Endpoint* e = endpoint_of(fi);
        if (e == nullptr)
            return -EINVAL;
        kill_endpoint(*e);
        remove_endpoint_device(*e);
        return 0;
    }
    return -ENOTTY;
}

void on_stall(int signo) { g.stalled.store(signo == SIGUSR1); }

void make_tree() {
    make_dirs(path("/sys/devices/soc0"));
    write_file(path("/sys/devices/soc0/family"), "AM64X\n");
    make_dirs(proc_dir());
    write_file(proc_dir() + "/name", g.core_name + "\n");
    write_file(proc_dir() + "/state", "offline\n");
    write_file(proc_dir() + "/firmware", "ecat-fwsim\n");
    make_dirs(bus_dir());
    make_dirs(path("/sys/class/rpmsg"));
    make_dirs(path("/dev"));
    make_dirs(path("/fuse"));
    mkdir(path("/fw").c_str(), 0700);
    chmod(path("/fw").c_str(), 0700);
    // The host's own nodes, for a namespace that puts ROOT/dev over /dev
    // (ecat-rpmsg-emu-run binds the host's /dev to ROOT/host-dev first).
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts",
                             "shm", "fd", "stdin", "stdout", "stderr", "console"})
        link_node(path("/host-dev/") + name, path(std::string("/dev/") + name));
    make_dirs(path("/host-dev"));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arg_list{argv[0]};
    int at = 1;
    for (; at < argc; ++at) {
        if (strcmp(argv[at], "--pollout") == 0)
            g.pollout = true;
        else if (strcmp(argv[at], "--core") == 0 && at + 1 < argc)
            g.core = static_cast<uint32_t>(atoi(argv[++at]));
        else if (argv[at][0] == '-')
            break;
        else if (g.root.empty())
            g.root = argv[at];
        else
            break;
    }
    if (g.root.empty() || at != argc || g.root[0] != '/') {
        fprintf(stderr, "usage: ecat-rpmsg-emu [--pollout] [--core N] ABSOLUTE_ROOT\n");
        return 2;
    }
    if (g.core != 2) {
        fprintf(stderr, "ecat-rpmsg-emu: only core 2 (78000000.r5f) is known\n");
        return 2;
    }
    make_tree();
    if (pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction stall {};
    stall.sa_handler = on_stall;
    sigemptyset(&stall.sa_mask);
    sigaction(SIGUSR1, &stall, nullptr);
    sigaction(SIGUSR2, &stall, nullptr);
    signal(SIGPIPE, SIG_IGN);

    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.poll = fs_poll;
    ops.ioctl = fs_ioctl;
    std::string mount = path("/fuse");
    const char* options[] = {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0,allow_other"};
    arg_list.push_back(const_cast<char*>(options[0]));
    arg_list.push_back(const_cast<char*>(options[1]));
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arg_list.size()), arg_list.data());
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    // fuse_new may have added arguments of its own, which the list owns.
    fuse_opt_free_args(&args);
    if (f == nullptr)
        return 1;
    if (fuse_mount(f, mount.c_str()) != 0) {
        fprintf(stderr, "ecat-rpmsg-emu: cannot mount FUSE on %s\n", mount.c_str());
        fuse_destroy(f);
        return 3;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    // The stop signal must reach the thread that runs the FUSE loop (libfuse
    // blocks it in its own workers): a bridge thread that took it would
    // leave the loop waiting for a request that may never come.
    sigset_t stops{};
    sigset_t before{};
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::thread bridging(bridge);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    fprintf(stderr, "ecat-rpmsg-emu: ready, %s, POLLOUT %s\n", g.root.c_str(),
            g.pollout ? "reported" : "never reported");
    fuse_loop_config* config = fuse_loop_cfg_create();
    int result = fuse_loop_mt(f, config);
    fuse_loop_cfg_destroy(config);
    // A loop ended by the stop signal reports the signal; the stop is no failure.
    bool stopped = fuse_session_exited(fuse_get_session(f)) != 0;
    g.quit.store(true);
    wake_bridge();
    bridging.join();
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.running)
            core_stops("offline");
    }
    if (result != 0 && !stopped)
        fprintf(stderr, "ecat-rpmsg-emu: the FUSE loop ended with %d\n", result);
    return 0;
}
