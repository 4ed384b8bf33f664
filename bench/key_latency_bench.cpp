// How fast the dashboard answers the keyboard, measured from the outside: the
// real program in a pseudo-terminal against a fake firmware that answers at
// once, keys typed at random moments of its cycle.
//
//   key to screen   'A' typed until a block showing the raised word arrives
//   x to exit       'x' typed until the process has ended (service stopped)
//   x, silent       the same while a process-data reply never comes
//
// Each figure stands beside its floor, the same work done the plainest way:
// a process that blocks on the terminal, makes one exchange and writes one
// frame per key, or ends at once on x (this binary re-run with --as-floor).
// A loop with a fixed pause is measured the same way for comparison:
// a blind 50 ms sleep after each cycle without a key, the key then handled
// after the next exchange (--as-fixed-pause-loop). Program and floor take turns in
// blocks in ABBA order (see blocks.h); the end of a process is seen through
// a pidfd, not by looking again and again.
//
// Run it from the bench preset: build-bench/bin/key_latency_bench [samples]
// [--rows]; with --rows it prints its results as rows for ecat_bench's
// table instead of a table of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "vt_screen.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// The fake firmware: endpoint 13 answers every request at once (or, when
// silenced, stops answering after the second one of a connection); endpoint
// 14 answers the handshake and then only listens.

std::string g_dir;
std::atomic<bool> g_silent_after_two{false};
std::atomic<bool> g_stop{false};
// Requests answered on the current connection of endpoint 13.
std::atomic<int> g_requests{0};

int listen_on(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0) {
        perror(path.c_str());
        exit(1);
    }
    return fd;
}

// Accepts the next connection, or -1 once the bench is over.
int accept_next(int listener) {
    while (!g_stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

void serve_process_data(int listener) {
    unsigned char reply[48] = {};
    reply[0] = 101;  // cmd, little-endian
    reply[44] = 8;   // operational
    for (int conn; (conn = accept_next(listener)) >= 0;) {
        unsigned char request[260];
        int n = 0;
        g_requests = 0;
        for (;;) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (g_stop)
                    break;
                continue;
            }
            if (recv(conn, request, sizeof request, 0) <= 0)
                break;
            if (++n > 2 && g_silent_after_two)
                continue;
            send(conn, reply, sizeof reply, MSG_NOSIGNAL);
            g_requests = n;
        }
        close(conn);
    }
}

void serve_identity(int listener) {
    for (int conn; (conn = accept_next(listener)) >= 0;) {
        unsigned char message[260];
        if (recv(conn, message, sizeof message, 0) == 58) {
            unsigned char reply[58] = {};
            reply[0] = 0x58;  // 600
            reply[1] = 0x02;
            reply[4] = 3;
            memcpy(reply + 6, "Bench device", 12);
            memcpy(reply + 48, "1.0", 3);
            send(conn, reply, sizeof reply, MSG_NOSIGNAL);
        }
        while (!g_stop) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(conn, message, sizeof message, 0) <= 0)
                break;
        }
        close(conn);
    }
}

// ---------------------------------------------------------------------------
// A program on a pseudo-terminal, its screen read as it comes.

// The screen is judged as a terminal shows it: after the first frame the
// program writes only the cells that change.
struct Child {
    pid_t pid = -1;
    int master = -1;
    VtScreen screen;
    // The bytes written since the caller last emptied it, for waiting on
    // what is written anew rather than on what still stands on the screen.
    std::string recent;
};

bool on_screen(const VtScreen& screen, const std::string& text) {
    for (int r = 0; r < 24; ++r)
        if (screen.row(r).find(text) != std::string::npos)
            return true;
    return false;
}

Child start_on_pty(const std::vector<std::string>& args) {
    Child child;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    child.pid = forkpty(&child.master, nullptr, nullptr, &size);
    if (child.pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child.pid < 0) {
        perror("forkpty");
        exit(1);
    }
    return child;
}

// Reads what is there, waiting up to timeout_ms for the first byte. False
// when the terminal has closed.
bool read_screen(Child* child, int timeout_ms) {
    pollfd p{child->master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char buffer[8192];
    ssize_t n = read(child->master, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    child->screen.feed(std::string(buffer, static_cast<size_t>(n)));
    child->recent.append(buffer, static_cast<size_t>(n));
    return true;
}

// Like wait_screen, for `needle` written since recent was emptied.
bool wait_recent(Child* child, const std::string& needle, int timeout_ms) {
    auto start = Clock::now();
    while (child->recent.find(needle) == std::string::npos) {
        if (ms_since(start) > timeout_ms || !read_screen(child, 5))
            return false;
    }
    return true;
}

// Keeps reading (so the program never blocks on a full terminal) until the
// screen holds `needle` or the time runs out.
bool wait_screen(Child* child, const std::string& needle, int timeout_ms) {
    auto start = Clock::now();
    while (!on_screen(child->screen, needle)) {
        if (ms_since(start) > timeout_ms || !read_screen(child, 5))
            return false;
    }
    return true;
}

void drain_for(Child* child, double ms) {
    auto start = Clock::now();
    for (double left = ms; left > 0; left = ms - ms_since(start))
        read_screen(child, static_cast<int>(left) + 1);
}

// Ends when the process is gone; the terminal is drained meanwhile. The
// process's end is seen through a pidfd, in the same poll as its output.
bool wait_end(Child* child, int timeout_ms) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0));
    if (pidfd < 0) {
        perror("pidfd_open");
        return false;
    }
    auto start = Clock::now();
    bool ended = false;
    while (!ended) {
        double left = timeout_ms - ms_since(start);
        if (left <= 0)
            break;
        pollfd p[2] = {{pidfd, POLLIN, 0}, {child->master, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left) + 1) < 0 && errno != EINTR)
            break;
        if (p[0].revents != 0)
            ended = true;
        if (p[1].revents != 0) {
            char buffer[8192];
            if (read(child->master, buffer, sizeof buffer) <= 0)
                p[1].fd = -1;  // the terminal is closed; the end follows
            if (p[1].fd < 0) {
                pollfd end{pidfd, POLLIN, 0};
                ended = poll(&end, 1, static_cast<int>(left) + 1) > 0;
            }
        }
    }
    close(pidfd);
    if (ended)
        waitpid(child->pid, nullptr, 0);
    return ended;
}

void finish(Child* child) {
    if (waitpid(child->pid, nullptr, WNOHANG) == 0) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
    }
    close(child->master);
}

void type(Child* child, char key) {
    if (write(child->master, &key, 1) != 1)
        perror("type");
}

std::string in_word_text(uint32_t value) {
    char text[32];
    snprintf(text, sizeof text, "LINUX_IN_0: 0x%08X", value);
    return text;
}

// ---------------------------------------------------------------------------
// The measurements.

struct Figures {
    std::vector<double> ms;
    int failures = 0;
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::mt19937 g_random{12345};

// A pause of 0 to 60 ms, so that keys land at every moment of a 50 ms cycle.
double random_phase_ms() { return std::uniform_real_distribution<double>(0, 60)(g_random); }

Figures key_to_screen(const std::vector<std::string>& args, int samples) {
    Figures f;
    Child child = start_on_pty(args);
    if (!wait_screen(&child, in_word_text(0), 10000)) {
        f.failures = samples;
        finish(&child);
        return f;
    }
    for (int i = 1; i <= samples; ++i) {
        drain_for(&child, random_phase_ms());
        auto start = Clock::now();
        type(&child, 'A');
        if (wait_screen(&child, in_word_text(static_cast<uint32_t>(i)), 10000))
            f.ms.push_back(ms_since(start));
        else
            ++f.failures;
    }
    type(&child, 'x');
    wait_end(&child, 10000);
    finish(&child);
    return f;
}

Figures x_to_exit(const std::vector<std::string>& args, int samples, bool silent) {
    Figures f;
    g_silent_after_two = silent;
    for (int i = 0; i < samples; ++i) {
        Child child = start_on_pty(args);
        // Two blocks drawn (the second request answered); when silenced, the
        // third reply then never comes.
        bool ready = wait_screen(&child, in_word_text(0), 10000);
        for (int tries = 0; ready && g_requests < 2 && tries < 10000; ++tries)
            drain_for(&child, 1);
        if (ready)
            drain_for(&child, silent ? 60 + random_phase_ms() : random_phase_ms());
        auto start = Clock::now();
        type(&child, 'x');
        if (ready && wait_end(&child, 10000))
            f.ms.push_back(ms_since(start));
        else
            ++f.failures;
        finish(&child);
    }
    g_silent_after_two = false;
    return f;
}

// A figure measured in blocks in ABBA order: each quarter of a block takes
// `per_quarter` samples from one side through measure(args, n); a block's
// figure per side is the median of its two quarters' samples, in
// microseconds.
using Measure = std::function<Figures(const std::vector<std::string>& args, int n, bool project)>;

FigureResult abba(const char* name, const std::vector<std::string>& project,
                  const std::vector<std::string>& floor, int blocks, int per_quarter,
                  const Measure& measure) {
    fprintf(stderr, "measuring %s...\n", name);
    std::vector<double> project_us, floor_us;
    int failures = 0;
    for (int b = 0; b < blocks; ++b) {
        Figures p1 = measure(project, per_quarter, true);
        Figures f1 = measure(floor, per_quarter, false);
        Figures f2 = measure(floor, per_quarter, false);
        Figures p2 = measure(project, per_quarter, true);
        failures += p1.failures + p2.failures + f1.failures + f2.failures;
        p1.ms.insert(p1.ms.end(), p2.ms.begin(), p2.ms.end());
        f1.ms.insert(f1.ms.end(), f2.ms.begin(), f2.ms.end());
        if (p1.ms.empty() || f1.ms.empty())
            continue;
        project_us.push_back(median(p1.ms) * 1000);
        floor_us.push_back(median(f1.ms) * 1000);
    }
    FigureResult r = summarise(name, project_us, floor_us);
    if (failures != 0)
        r.failure = std::to_string(failures) + " samples failed";
    return r;
}

// ---------------------------------------------------------------------------
// The two stand-ins that run on the terminal in place of the program.

int connect_process_data() {
    std::string path = g_dir + "/rpmsg-raw.2.13";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        _exit(2);
    return fd;
}

void exchange(int fd) {
    unsigned char request[44] = {100};
    unsigned char reply[260];
    if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
        read(fd, reply, sizeof reply) <= 0)
        _exit(3);
}

// A frame of the block's size with the word shown.
void draw(uint32_t word) {
    char frame[1400];
    int n = snprintf(frame, sizeof frame, "\x1b[17A%s\r\n", in_word_text(word).c_str());
    memset(frame + n, '-', sizeof frame - static_cast<size_t>(n) - 2);
    memcpy(frame + sizeof frame - 2, "\r\n", 2);
    if (write(STDOUT_FILENO, frame, sizeof frame) < 0)
        _exit(4);
}

void raw_terminal() {
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    cfmakeraw(&t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

int poll_key_now() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    unsigned char byte = 0;
    if (poll(&p, 1, 0) <= 0 || read(STDIN_FILENO, &byte, 1) != 1)
        return 0;
    return byte;
}

// A loop with a fixed pause: exchange, draw, one key, a blind 50 ms sleep
// when there was none.
int run_fixed_pause_loop() {
    raw_terminal();
    int fd = connect_process_data();
    uint32_t word = 0;
    for (;;) {
        exchange(fd);
        draw(word);
        int key = poll_key_now();
        if (key == 'x')
            return 0;
        if (key == 'A')
            ++word;
        if (key == 0)
            usleep(50000);
    }
}

// The plainest way: block on the terminal; per key one exchange and one frame.
int run_floor() {
    raw_terminal();
    int fd = connect_process_data();
    uint32_t word = 0;
    exchange(fd);
    draw(word);
    for (;;) {
        unsigned char key = 0;
        if (read(STDIN_FILENO, &key, 1) != 1 || key == 'x')
            return 0;
        if (key == 'A')
            ++word;
        exchange(fd);
        draw(word);
    }
}

// ---------------------------------------------------------------------------
// A firmware that goes away and comes back: from the moment both its
// endpoints are there again to the first frame drawn after it. The firmware
// here is played by this process on a directory of its own, its endpoints
// put in place as the simulator puts them (bound under another name, then
// renamed), at a random moment after the program showed its waiting line.

struct ComingBack {
    std::string dir;
    int listener[2] = {-1, -1};  // 14, 13
    int conn[2] = {-1, -1};
};

std::string endpoint_path(const std::string& dir, int ept) {
    return dir + "/rpmsg-raw.2." + std::to_string(ept);
}

void firmware_down(ComingBack* fw) {
    for (int i = 0; i < 2; ++i) {
        if (fw->conn[i] >= 0)
            close(fw->conn[i]);
        if (fw->listener[i] >= 0)
            close(fw->listener[i]);
        fw->conn[i] = fw->listener[i] = -1;
    }
    unlink(endpoint_path(fw->dir, 14).c_str());
    unlink(endpoint_path(fw->dir, 13).c_str());
}

void firmware_up(ComingBack* fw) {
    const int epts[2] = {14, 13};
    for (int i = 0; i < 2; ++i) {
        std::string path = endpoint_path(fw->dir, epts[i]);
        std::string temporary = path + ".tmp";
        unlink(temporary.c_str());
        fw->listener[i] = listen_on(temporary);
        rename(temporary.c_str(), path.c_str());
    }
}

// Serves both endpoints (accepting, answering the handshake and every
// process-data request) and reads the screen, until the screen holds
// needle or timeout_ms passed. False on a time-out or a closed terminal.
bool serve_until(ComingBack* fw, Child* child, const std::string& needle, double timeout_ms) {
    auto start = Clock::now();
    while (child->recent.find(needle) == std::string::npos) {
        double left = timeout_ms - ms_since(start);
        if (left <= 0)
            return false;
        pollfd p[5] = {{fw->listener[0], POLLIN, 0},
                       {fw->listener[1], POLLIN, 0},
                       {fw->conn[0], POLLIN, 0},
                       {fw->conn[1], POLLIN, 0},
                       {child->master, POLLIN, 0}};
        if (poll(p, 5, static_cast<int>(left) + 1) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents != 0) {
                int c = accept4(fw->listener[i], nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    if (fw->conn[i] >= 0)
                        close(fw->conn[i]);
                    fw->conn[i] = c;
                }
            }
            if (p[2 + i].revents != 0 && fw->conn[i] >= 0) {
                unsigned char message[260];
                ssize_t n = recv(fw->conn[i], message, sizeof message, MSG_DONTWAIT);
                if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
                    close(fw->conn[i]);
                    fw->conn[i] = -1;
                } else if (i == 0 && n == 58) {
                    unsigned char reply[58] = {0x58, 0x02, 0, 0, 3};
                    memcpy(reply + 6, "Bench device", 12);
                    send(fw->conn[i], reply, sizeof reply, MSG_NOSIGNAL);
                } else if (i == 1 && n == 44) {
                    unsigned char reply[48] = {101};
                    reply[44] = 8;
                    send(fw->conn[i], reply, sizeof reply, MSG_NOSIGNAL);
                }
            }
        }
        if (p[4].revents != 0 && !read_screen(child, 0))
            return false;
    }
    return true;
}

// n times: the firmware goes, and at a random moment after the waiting
// line it comes back; the time from its return to the next frame.
Figures back_to_frame(const std::vector<std::string>& args, int n, const std::string& dir) {
    Figures f;
    ComingBack fw;
    fw.dir = dir;
    firmware_up(&fw);
    setenv("RPMSG_SIM_DIR", dir.c_str(), 1);
    Child child = start_on_pty(args);
    setenv("RPMSG_SIM_DIR", g_dir.c_str(), 1);
    if (!serve_until(&fw, &child, "LINUX_OUT_0", 10000)) {
        f.failures = n;
    } else {
        for (int i = 0; i < n; ++i) {
            // A firmware that ran a while before it went, not one that the
            // program backs off from for going at once.
            serve_until(&fw, &child, "\x01never shown", 300);
            firmware_down(&fw);
            child.recent.clear();
            if (!wait_recent(&child, "Waiting for the firmware", 10000)) {
                ++f.failures;
                break;
            }
            // A moment anywhere in the program's retry interval.
            drain_for(&child, std::uniform_real_distribution<double>(0, 250)(g_random));
            child.recent.clear();
            firmware_up(&fw);
            auto back = Clock::now();
            if (serve_until(&fw, &child, "LINUX_OUT_0", 10000))
                f.ms.push_back(ms_since(back));
            else
                ++f.failures;
        }
    }
    type(&child, 'x');
    wait_end(&child, 10000);
    finish(&child);
    firmware_down(&fw);
    return f;
}

// The floor: the least a client that watches the directory does. It
// watches, tries both endpoints, and once they are there makes an exchange
// and draws a frame every 50 ms; when the firmware goes, it says so and
// watches again.
int run_watch_client(const std::string& dir) {
    raw_terminal();
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
        return 2;
    auto connect_to = [&](int ept) {
        std::string path = endpoint_path(dir, ept);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    };
    for (;;) {
        int service = connect_to(14);
        int pd = service >= 0 ? connect_to(13) : -1;
        if (pd < 0) {
            if (service >= 0)
                close(service);
            pollfd p[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            poll(p, 2, 200);
            char events[4096];
            if (p[0].revents != 0 && read(watch, events, sizeof events) < 0)
                return 2;
            unsigned char key = 0;
            if (p[1].revents != 0 && read(STDIN_FILENO, &key, 1) == 1 && key == 'x')
                return 0;
            continue;
        }
        for (;;) {
            unsigned char request[44] = {100};
            unsigned char reply[260];
            if (write(pd, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
                read(pd, reply, sizeof reply) <= 0)
                break;
            static const char frame[] = "LINUX_OUT_0: 0x00000000\r\n";
            if (write(STDOUT_FILENO, frame, sizeof frame - 1) < 0)
                return 2;
            pollfd key_wait{STDIN_FILENO, POLLIN, 0};
            unsigned char key = 0;
            if (poll(&key_wait, 1, 50) > 0 && read(STDIN_FILENO, &key, 1) == 1 && key == 'x')
                return 0;
        }
        close(pd);
        close(service);
        static const char waiting[] = "Waiting for the firmware\r\n";
        if (write(STDOUT_FILENO, waiting, sizeof waiting - 1) < 0)
            return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--as-fixed-pause-loop") == 0) {
        g_dir = argv[2];
        return run_fixed_pause_loop();
    }
    if (argc == 3 && strcmp(argv[1], "--as-watch-client") == 0)
        return run_watch_client(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--as-floor") == 0) {
        g_dir = argv[2];
        return run_floor();
    }
    bool rows = false;
    int samples = 200;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rows") == 0)
            rows = true;
        else
            samples = atoi(argv[i]);
    }
    if (samples < 1)
        samples = 200;
    int runs = std::max(10, samples / 5);

    char dir[] = "/tmp/ecat-key-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = dir;
    setenv("RPMSG_SIM_DIR", dir, 1);
    std::string flash = g_dir + "/flash.bin";
    close(open(flash.c_str(), O_WRONLY | O_CREAT, 0600));
    int pd_listener = listen_on(g_dir + "/rpmsg-raw.2.13");
    int id_listener = listen_on(g_dir + "/rpmsg-raw.2.14");
    std::thread pd_peer(serve_process_data, pd_listener);
    std::thread id_peer(serve_identity, id_listener);

    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = '\0';
    const std::vector<std::string> program{ECAT_COMPANION_BIN, "-m", "02:00:00:00:00:01", "-f",
                                           flash};
    const std::vector<std::string> fixed_pause_loop{self, "--as-fixed-pause-loop", g_dir};
    const std::vector<std::string> floor{self, "--as-floor", g_dir};

    auto keys = [](const std::vector<std::string>& args, int n, bool) {
        return key_to_screen(args, n);
    };
    auto exits = [](const std::vector<std::string>& args, int n, bool) {
        return x_to_exit(args, n, false);
    };
    auto silent_exits = [](const std::vector<std::string>& args, int n, bool project) {
        return x_to_exit(args, n, project);
    };
    constexpr int KEYS_PER_QUARTER = 10;
    constexpr int EXITS_PER_QUARTER = 2;
    int key_blocks = std::max(1, samples / (2 * KEYS_PER_QUARTER));
    int exit_blocks = std::max(1, runs / (2 * EXITS_PER_QUARTER));
    std::vector<FigureResult> results;
    results.push_back(abba("key to screen", program, floor, key_blocks, KEYS_PER_QUARTER, keys));
    results.push_back(abba("key to screen, fixed-pause loop", fixed_pause_loop, floor, key_blocks,
                           KEYS_PER_QUARTER, keys));
    results.push_back(abba("x to exit", program, floor, exit_blocks, EXITS_PER_QUARTER, exits));
    results.push_back(abba("x to exit, fixed-pause loop", fixed_pause_loop, floor, exit_blocks,
                           EXITS_PER_QUARTER, exits));
    results.push_back(abba("x to exit, silent firmware", program, floor, exit_blocks,
                           EXITS_PER_QUARTER, silent_exits));

    // The firmware back: the program with -r against a client that watches
    // the directory the plainest way.
    const std::string back_dir = g_dir + "/coming-back";
    mkdir(back_dir.c_str(), 0700);
    const std::vector<std::string> reconnecting{ECAT_COMPANION_BIN,  "-r", "-m",
                                                "02:00:00:00:00:01", "-f", flash};
    const std::vector<std::string> watch_client{self, "--as-watch-client", back_dir};
    constexpr int RETURNS_PER_QUARTER = 3;
    int back_blocks = std::max(1, runs / (2 * RETURNS_PER_QUARTER));
    results.push_back(abba("firmware back to first frame", reconnecting, watch_client, back_blocks,
                           RETURNS_PER_QUARTER,
                           [&](const std::vector<std::string>& args, int n, bool) {
                               return back_to_frame(args, n, back_dir);
                           }));
    rmdir(back_dir.c_str());

    if (rows) {
        for (const FigureResult& r : results)
            print_row(r);
    } else {
        printf(
            "Key latency against a fake firmware that answers at once; keys typed at\n"
            "random moments (0-60 ms apart). A loop with a blind 50 ms sleep let a key\n"
            "wait up to 50 ms before the exchange that carried it.\n\n");
        print_table(results);
    }

    g_stop = true;
    pd_peer.join();
    id_peer.join();
    close(pd_listener);
    close(id_listener);
    unlink((g_dir + "/rpmsg-raw.2.13").c_str());
    unlink((g_dir + "/rpmsg-raw.2.14").c_str());
    unlink(flash.c_str());
    rmdir(dir);
    bool failed = false;
    for (const FigureResult& r : results)
        failed = failed || !r.failure.empty();
    return failed ? 1 : 0;
}
