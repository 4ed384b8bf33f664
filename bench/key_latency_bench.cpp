// How fast the dashboard answers the keyboard, measured from the outside: the
// real program in a pseudo-terminal against a fake firmware that answers at
// once, keys typed at random moments of its cycle.
//
//   key to screen   'A' typed until a block showing the raised word arrives
//   x to exit       'x' typed until the process has ended (service stopped)
//   x, silent       the same while a process-data reply never comes
//
// Each figure stands beside two others measured in the same run:
//   old loop  the dashboard's former pace, rebuilt here: a blind 50 ms sleep
//             after each cycle without a key, the key then handled after the
//             next exchange (this binary re-run with --as-old-loop);
//   floor     the same work done the plainest way: a process that blocks on
//             the terminal, makes one exchange and writes one frame per key,
//             or ends at once on x (--as-floor).
//
// Run it from the bench preset: build-bench/bin/key_latency_bench [samples]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Ends when the process is gone; the terminal is drained meanwhile.
bool wait_end(Child* child, int timeout_ms) {
    auto start = Clock::now();
    for (;;) {
        int status;
        if (waitpid(child->pid, &status, WNOHANG) == child->pid)
            return true;
        if (ms_since(start) > timeout_ms)
            return false;
        pollfd p{child->master, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buffer[8192];
            if (read(child->master, buffer, sizeof buffer) <= 0) {
                // The terminal is closed: the process is ending now.
                waitpid(child->pid, &status, 0);
                return true;
            }
        } else {
            // Neither output nor an end yet: a short sleep, far below the
            // figures measured, keeps this loop from spinning.
            usleep(100);
        }
    }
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

double worst(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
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
        for (int i = 0; ready && g_requests < 2 && i < 10000; ++i)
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

void print_row(const char* figure, const char* who, const Figures& f, double floor_median) {
    printf("%-22s %-10s %9.3f %9.3f %5zu", figure, who, median(f.ms), worst(f.ms), f.ms.size());
    if (floor_median > 0)
        printf("  %7.2fx", median(f.ms) / floor_median);
    else
        printf("  %8s", "");
    if (f.failures)
        printf("  (%d samples failed)", f.failures);
    printf("\n");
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

// The dashboard's former loop: exchange, draw, one key, a blind 50 ms sleep
// when there was none.
int run_old_loop() {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--as-old-loop") == 0) {
        g_dir = argv[2];
        return run_old_loop();
    }
    if (argc == 3 && strcmp(argv[1], "--as-floor") == 0) {
        g_dir = argv[2];
        return run_floor();
    }
    int samples = argc > 1 ? atoi(argv[1]) : 200;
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
    const std::vector<std::string> old_loop{self, "--as-old-loop", g_dir};
    const std::vector<std::string> floor{self, "--as-floor", g_dir};

    printf("Key latency against a fake firmware that answers at once; keys typed at\n"
           "random moments (0-60 ms apart). Times in ms. The old loop's blind 50 ms sleep\n"
           "let a key wait up to 50 ms before the exchange that carried it.\n\n");
    printf("%-22s %-10s %9s %9s %5s  %8s\n", "figure", "who", "median", "worst", "n", "/floor");

    Figures floor_keys = key_to_screen(floor, samples);
    Figures program_keys = key_to_screen(program, samples);
    Figures old_keys = key_to_screen(old_loop, samples);
    print_row("key to screen", "program", program_keys, median(floor_keys.ms));
    print_row("key to screen", "old loop", old_keys, median(floor_keys.ms));
    print_row("key to screen", "floor", floor_keys, 0);

    Figures floor_exit = x_to_exit(floor, runs, false);
    Figures program_exit = x_to_exit(program, runs, false);
    Figures old_exit = x_to_exit(old_loop, runs, false);
    print_row("x to exit", "program", program_exit, median(floor_exit.ms));
    print_row("x to exit", "old loop", old_exit, median(floor_exit.ms));
    print_row("x to exit", "floor", floor_exit, 0);

    Figures silent_exit = x_to_exit(program, runs, true);
    print_row("x to exit, silent fw", "program", silent_exit, median(floor_exit.ms));
    printf("%-22s %-10s %9s   (the old loop could only be killed)\n", "x to exit, silent fw",
           "old loop", "never");

    g_stop = true;
    pd_peer.join();
    id_peer.join();
    close(pd_listener);
    close(id_listener);
    unlink((g_dir + "/rpmsg-raw.2.13").c_str());
    unlink((g_dir + "/rpmsg-raw.2.14").c_str());
    unlink(flash.c_str());
    rmdir(dir);
    bool failed = program_keys.failures || program_exit.failures || silent_exit.failures;
    return failed ? 1 : 0;
}
