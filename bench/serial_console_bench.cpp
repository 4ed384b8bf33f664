// What the dashboard asks of a slow terminal, measured from the outside: the
// real program on a pseudo-terminal against a fake firmware that answers at
// once, the terminal read as a serial console takes bytes (115200 baud,
// 11,520 bytes a second) or as fast as they come.
//
//   bytes per frame  in steady state, one word changing per exchange, and
//                    nothing changing; beside its floor, the frame drawn
//                    whole (what every frame cost when each was redrawn)
//   key to screen    'A' typed at a random moment until the screen shows
//                    the raised word (median, worst)
//   exchanges/s      process-data exchanges a second while the screen runs
//
// Run it from the bench preset: build-bench/bin/serial_console_bench
// [--program PATH] [--rows] [samples]; --program measures another build (an
// older one, for its figures beside today's); --rows prints the figures as
// rows for ecat_bench's table.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

#include "blocks.h"
#include "vt_screen.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr size_t SERIAL_BYTES_PER_SECOND = 11520;

// ---------------------------------------------------------------------------
// The fake firmware: endpoint 13 answers every request at once, word 0 of
// LINUX_OUT counting the exchanges (or fixed); endpoint 14 answers the
// handshake and then only listens.

std::string g_dir;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_words_change{true};
std::atomic<long> g_requests{0};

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

int accept_next(int listener) {
    while (!g_stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

bool wait_readable(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            return true;
        if (g_stop)
            return false;
    }
}

void serve_process_data(int listener) {
    for (int conn; (conn = accept_next(listener)) >= 0;) {
        unsigned char request[260];
        while (wait_readable(conn) && recv(conn, request, sizeof request, 0) > 0) {
            long n = ++g_requests;
            unsigned char reply[48] = {};
            reply[0] = 101;  // cmd, little-endian
            reply[44] = 8;   // operational
            uint32_t word = g_words_change ? static_cast<uint32_t>(n) : 7;
            memcpy(reply + 4, &word, sizeof word);
            send(conn, reply, sizeof reply, MSG_NOSIGNAL);
        }
        close(conn);
    }
}

void serve_identity(int listener) {
    for (int conn; (conn = accept_next(listener)) >= 0;) {
        unsigned char message[260];
        if (recv(conn, message, sizeof message, 0) == 58) {
            unsigned char reply[58] = {0x58, 0x02, 0, 0, 3};
            memcpy(reply + 6, "Bench device", 12);
            memcpy(reply + 48, "1.0", 3);
            send(conn, reply, sizeof reply, MSG_NOSIGNAL);
        }
        while (wait_readable(conn) && recv(conn, message, sizeof message, 0) > 0) {
        }
        close(conn);
    }
}

// ---------------------------------------------------------------------------
// The program on a pseudo-terminal, read at a given pace.

struct Child {
    pid_t pid = -1;
    int master = -1;
    size_t rate = 0;  // bytes a second; 0: as fast as they come
    Clock::time_point start;
    size_t bytes = 0;
    VtScreen screen;
};

Child start_on_pty(const std::vector<std::string>& args, size_t rate) {
    Child child;
    child.rate = rate;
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
    child.start = Clock::now();
    return child;
}

// Reads for `ms`, no faster than the child's pace allows.
void pump(Child* child, double ms) {
    auto until = Clock::now() + std::chrono::microseconds(static_cast<long>(ms * 1000));
    char buffer[4096];
    while (Clock::now() < until) {
        size_t room = sizeof buffer;
        if (child->rate > 0) {
            double allowed = ms_since(child->start) * static_cast<double>(child->rate) / 1000;
            if (allowed < static_cast<double>(child->bytes) + 16) {
                // The next 16 bytes are not due yet: a serial line is busy.
                std::this_thread::sleep_for(std::chrono::microseconds(
                    static_cast<long>((static_cast<double>(child->bytes) + 16 - allowed) * 1e6 /
                                      static_cast<double>(child->rate))));
                continue;
            }
            room = 16;
        }
        pollfd p{child->master, POLLIN, 0};
        if (poll(&p, 1, 1) <= 0)
            continue;
        ssize_t n = read(child->master, buffer, room);
        if (n <= 0)
            return;
        child->bytes += static_cast<size_t>(n);
        child->screen.feed(std::string(buffer, static_cast<size_t>(n)));
    }
}

bool on_screen(const VtScreen& screen, const std::string& text) {
    for (int r = 0; r < 24; ++r)
        if (screen.row(r).find(text) != std::string::npos)
            return true;
    return false;
}

bool pump_until_shown(Child* child, const std::string& text, double timeout_ms) {
    auto start = Clock::now();
    while (!on_screen(child->screen, text)) {
        if (ms_since(start) > timeout_ms)
            return false;
        pump(child, 1);
    }
    return true;
}

void finish(Child* child) {
    if (write(child->master, "x", 1) == 1)
        pump(child, 200);
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
    close(child->master);
}

std::string in_word_text(uint32_t value) {
    char text[32];
    snprintf(text, sizeof text, "LINUX_IN_0: 0x%08X", value);
    return text;
}

// The 17 lines of a block as a frame drawn whole writes them, the bench
// device's identity shown, after the movement up to the block's first line.
std::string whole_frame() {
    const std::string dashes(80, '-');
    std::string text = "\x1b[17A" + dashes + "\r\n";
    text += "Device Type: Bench device, Device Version: 1.0\r\n";
    text += "Device state: OPERATIONAL\r\n" + dashes + "\r\n";
    text += "   Process data to Linux:                 Process data from Linux:\r\n";
    for (int i = 0; i < 10; ++i) {
        char line[96];
        snprintf(line, sizeof line,
                 "   LINUX_OUT_%d: 0x%08X                LINUX_IN_%d: 0x%08X   +: %c  -: %c\r\n", i,
                 0u, i, 0u, 'A' + i, 'a' + i);
        text += line;
    }
    text +=
        "\r\n\x1b[7m= x: Exit   a..J A..J: modify inputs " + std::string(43, '=') + "\r\n\x1b[0m";
    return text;
}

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

// ---------------------------------------------------------------------------
// The measurements.

// Bytes a frame in steady state, and the first frame's size (the banner
// excluded: the block drawn whole).
struct FrameBytes {
    double steady;
    double whole;
};

FrameBytes bytes_per_frame(const std::vector<std::string>& program, bool words_change) {
    g_words_change = words_change;
    Child child = start_on_pty(program, 0);
    FrameBytes result{-1, -1};
    if (pump_until_shown(&child, "LINUX_IN_9", 10000)) {
        pump(&child, 300);  // the identity arrives, the start settles
        size_t bytes_at = child.bytes;
        long requests_at = g_requests;
        pump(&child, 3000);
        long exchanges = g_requests - requests_at;
        if (exchanges > 0)
            result.steady =
                static_cast<double>(child.bytes - bytes_at) / static_cast<double>(exchanges);
    }
    finish(&child);
    g_words_change = true;
    return result;
}

struct Pace {
    std::vector<double> key_ms;
    double exchanges_per_s = 0;
    int failures = 0;
};

std::mt19937 g_random{12345};

Pace keys_and_exchanges(const std::vector<std::string>& program, size_t rate, int samples) {
    Pace pace;
    Child child = start_on_pty(program, rate);
    if (!pump_until_shown(&child, in_word_text(0), 10000)) {
        pace.failures = samples;
        finish(&child);
        return pace;
    }
    pump(&child, 1000);  // past the first frame, also on a slow line
    long requests_at = g_requests;
    auto since = Clock::now();
    pump(&child, 3000);
    pace.exchanges_per_s = static_cast<double>(g_requests - requests_at) / (ms_since(since) / 1000);
    for (int i = 1; i <= samples; ++i) {
        pump(&child, std::uniform_real_distribution<double>(0, 60)(g_random));
        auto start = Clock::now();
        if (write(child.master, "A", 1) != 1)
            perror("type");
        if (pump_until_shown(&child, in_word_text(static_cast<uint32_t>(i)), 10000))
            pace.key_ms.push_back(ms_since(start));
        else
            ++pace.failures;
    }
    finish(&child);
    return pace;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program_path = ECAT_COMPANION_BIN;
    int samples = 50;
    bool rows = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program_path = argv[++i];
        else if (strcmp(argv[i], "--rows") == 0)
            rows = true;
        else if (atoi(argv[i]) > 0)
            samples = atoi(argv[i]);
    }
    char dir[] = "/tmp/ecat-serial-bench-XXXXXX";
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
    const std::vector<std::string> program{program_path, "-m", "02:00:00:00:00:01", "-f", flash};

    if (!rows)
        printf("The dashboard on a slow terminal: %s\n\n", program_path.c_str());
    FrameBytes changing = bytes_per_frame(program, true);
    FrameBytes still = bytes_per_frame(program, false);
    // The floor: the block drawn whole with the cursor movement before it,
    // which every frame once cost.
    const double WHOLE_FRAME_BYTES = static_cast<double>(whole_frame().size());
    Pace fast = keys_and_exchanges(program, 0, samples);
    Pace serial = keys_and_exchanges(program, SERIAL_BYTES_PER_SECOND, samples);

    if (rows) {
        // One measurement of each side, no blocks: the bytes are counted,
        // and the serial terminal's pace is its own, not the machine's.
        auto row = [](const char* name, double project, double floor, const char* unit,
                      bool failed) {
            FigureResult r;
            r.name = name;
            r.project_us = project;
            r.floor_us = floor;
            r.ratio = floor > 0 ? project / floor : 0;
            r.unit = unit;
            if (failed)
                r.failure = "samples failed";
            print_row(r);
        };
        row("bytes a frame, a word changing", changing.steady, WHOLE_FRAME_BYTES, "B", false);
        row("bytes a frame, nothing changing", still.steady, WHOLE_FRAME_BYTES, "B", false);
        row("key to screen, 11,520 B/s", median(serial.key_ms) * 1000, median(fast.key_ms) * 1000,
            "us", serial.failures || fast.failures);
        row("exchange, 11,520 B/s", serial.exchanges_per_s > 0 ? 1e6 / serial.exchanges_per_s : 0,
            fast.exchanges_per_s > 0 ? 1e6 / fast.exchanges_per_s : 0, "us",
            serial.failures || fast.failures);
    } else {
        printf("%-34s %10s %10s %8s\n", "bytes per frame", "measured", "whole", "ratio");
        printf("%-34s %10.1f %10.0f %8.3f\n", "one word changing per exchange", changing.steady,
               WHOLE_FRAME_BYTES, changing.steady / WHOLE_FRAME_BYTES);
        printf("%-34s %10.1f %10.0f %8.3f\n\n", "nothing changing", still.steady, WHOLE_FRAME_BYTES,
               still.steady / WHOLE_FRAME_BYTES);
        printf("%-34s %10s %10s %12s %6s\n", "terminal", "key median", "key worst", "exchanges/s",
               "n");
        printf("%-34s %10.3f %10.3f %12.1f %6zu%s\n", "fast (read as it comes)",
               median(fast.key_ms), worst(fast.key_ms), fast.exchanges_per_s, fast.key_ms.size(),
               fast.failures ? "  (samples failed)" : "");
        printf("%-34s %10.3f %10.3f %12.1f %6zu%s\n", "serial, 11,520 B/s", median(serial.key_ms),
               worst(serial.key_ms), serial.exchanges_per_s, serial.key_ms.size(),
               serial.failures ? "  (samples failed)" : "");
        printf("%-34s %10.2fx\n", "key median, serial / fast",
               median(fast.key_ms) > 0 ? median(serial.key_ms) / median(fast.key_ms) : 0);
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
    return fast.failures || serial.failures ? 1 : 0;
}
