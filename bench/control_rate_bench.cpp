// The exchange of the real program, headless at --period-ms 0 (as fast as
// the firmware answers), with its control socket open: with nobody
// connected, and with one client watching and reading every snapshot as it
// comes, and with ten such clients. The firmware is a process of its own that answers each process-data
// request at once, a run of EXCHANGES_PER_CALL requests when the benchmark
// lets it, and holds the next one meanwhile, so that the program waits idle
// while the floor is measured. The floor: the same number of raw
// SOCK_SEQPACKET ping-pongs of the same 44-byte requests and 48-byte replies
// between this process and a peer process, the least an exchange takes.
// A third figure sets the program beside a ping-pong that polls before each
// read, as any loop must that serves other descriptors too (here an event
// counter, a socket and a timer, all idle, as the program's are): what is
// left is the program's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_support.h"
#include "blocks.h"

namespace {

constexpr int EXCHANGES_PER_CALL = 500;

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr int MAX_WATCHERS = 10;

struct RateBench {
    int watchers = 0;
    bool polled_floor = false;
    int idle[3] = {-1, -1, -1};  // the polled floor's other descriptors
    std::string dir, socket_path, floor_path;
    pid_t firmware = -1, program = -1;
    int go = -1, done = -1;  // to and from the firmware's runs
    int floor_listener = -1, floor_fd = -1;
    Peer floor_peer;
    int watcher[MAX_WATCHERS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::thread reader;
    std::atomic<bool> reader_stop{false};
    std::atomic<uint64_t> lines{0};
    std::string trace;  // non-empty: the program runs with -t into it
};

RateBench g_benches[4];

// The firmware's side. Endpoint 14: the handshake answered, anything else
// refused. Endpoint 13: each request answered at once while a run lasts;
// a run is asked for by one byte on `go` and reported done on `done`.
[[noreturn]] void firmware_main(int service, int pd, int go, int done) {
    std::thread service_thread([service] {
        int c = accept(service, nullptr, nullptr);
        unsigned char message[260];
        while (c >= 0 && recv(c, message, sizeof message, 0) > 0) {
            if ((message[0] | message[1] << 8) == 600) {
                unsigned char reply[58] = {};
                put32(reply, 600);
                reply[4] = 3;
                memcpy(reply + 6, "Bench device", 12);
                memcpy(reply + 48, "1.0", 3);
                send(c, reply, sizeof reply, MSG_NOSIGNAL);
            } else {
                unsigned char refused[4] = {1, 0, 0, 0};
                send(c, refused, sizeof refused, MSG_NOSIGNAL);
            }
        }
    });
    service_thread.detach();
    int c = accept(pd, nullptr, nullptr);
    unsigned char reply[48] = {};
    put32(reply, 101);
    reply[44] = 8;
    unsigned char request[64];
    uint32_t count = 0;
    char byte = 0;
    while (c >= 0 && read(go, &byte, 1) == 1) {
        for (int i = 0; i < EXCHANGES_PER_CALL; ++i) {
            if (recv(c, request, sizeof request, 0) <= 0)
                _exit(1);
            put32(reply + 4, ++count);
            if (send(c, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
                _exit(1);
        }
        if (write(done, &byte, 1) != 1)
            _exit(1);
    }
    _exit(0);
}

int connect_stream(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One run of the firmware: EXCHANGES_PER_CALL exchanges of the program.
bool project_call(RateBench* b) {
    char byte = 'g';
    return write(b->go, &byte, 1) == 1 && read(b->done, &byte, 1) == 1;
}

bool floor_call(RateBench* b) {
    unsigned char request[44] = {};
    put32(request, 100);
    unsigned char reply[64];
    for (int i = 0; i < EXCHANGES_PER_CALL; ++i) {
        if (send(b->floor_fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request)
            return false;
        if (b->polled_floor) {
            pollfd fds[4] = {{b->floor_fd, POLLIN | POLLRDHUP, 0},
                             {b->idle[0], POLLIN, 0},
                             {b->idle[1], POLLIN, 0},
                             {b->idle[2], POLLIN, 0}};
            if (poll(fds, 4, 200) != 1 || (fds[0].revents & POLLIN) == 0)
                return false;
        }
        if (recv(b->floor_fd, reply, sizeof reply, 0) != 48)
            return false;
    }
    return true;
}

// Reads every watcher's stream as it comes, counting their lines.
void read_watch(RateBench* b) {
    char buffer[65536];
    pollfd p[MAX_WATCHERS];
    for (int i = 0; i < b->watchers; ++i)
        p[i] = pollfd{b->watcher[i], POLLIN, 0};
    while (!b->reader_stop.load()) {
        if (poll(p, static_cast<nfds_t>(b->watchers), 100) <= 0)
            continue;
        for (int w = 0; w < b->watchers; ++w) {
            if (p[w].revents == 0)
                continue;
            ssize_t n = read(p[w].fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] == '\n')
                    b->lines.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

std::string start(RateBench* b) {
    b->dir = bench_dir() + "/control";
    if (mkdir(b->dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make " + b->dir;
    b->socket_path = b->dir + "/control.sock";
    std::string flash = b->dir + "/flash.bin";
    close(open(flash.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    int service = listen_at(b->dir + "/rpmsg-raw.2.14");
    int pd = listen_at(b->dir + "/rpmsg-raw.2.13");
    int go[2], done[2];
    if (service < 0 || pd < 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)
        return "cannot make the firmware's endpoints";
    fflush(nullptr);
    b->firmware = fork();
    if (b->firmware == 0) {
        close(go[1]);
        close(done[0]);
        firmware_main(service, pd, go[0], done[1]);
    }
    close(service);
    close(pd);
    close(go[0]);
    close(done[1]);
    b->go = go[1];
    b->done = done[0];
    b->program = fork();
    if (b->program == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);  // its log lines
        setenv("RPMSG_SIM_DIR", b->dir.c_str(), 1);
        if (b->trace.empty())
            execl(ECAT_COMPANION_BIN, ECAT_COMPANION_BIN, "--headless", "--period-ms", "0",
                  "--control", b->socket_path.c_str(), "-f", flash.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(ECAT_COMPANION_BIN, ECAT_COMPANION_BIN, "--headless", "--period-ms", "0",
                  "--control", b->socket_path.c_str(), "-f", flash.c_str(), "-t", b->trace.c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    if (b->firmware < 0 || b->program < 0)
        return "cannot start the firmware or the program";
    // The program is up once its first run of exchanges is through and
    // its socket answers.
    if (!project_call(b))
        return "the program did not exchange";
    for (int tries = 0; tries < 2000; ++tries) {
        int probe = connect_stream(b->socket_path);
        if (probe >= 0) {
            close(probe);
            break;
        }
        usleep(10000);  // the socket is made at start; this bounds a failed start
    }
    if (b->watchers > 0) {
        for (int w = 0; w < b->watchers; ++w) {
            b->watcher[w] = connect_stream(b->socket_path);
            if (b->watcher[w] < 0 || send(b->watcher[w], "watch\n", 6, MSG_NOSIGNAL) != 6)
                return "cannot watch on the control socket";
        }
        b->reader_stop = false;
        b->lines = 0;
        b->reader = std::thread(read_watch, b);
    }
    if (b->polled_floor) {
        b->idle[0] = eventfd(0, EFD_CLOEXEC);                        // never written
        b->idle[1] = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // nothing comes
        b->idle[2] = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (b->idle[0] < 0 || b->idle[1] < 0 || b->idle[2] < 0)
            return "cannot make the polled floor's descriptors";
    }
    b->floor_path = b->dir + "/floor";
    b->floor_listener = listen_at(b->floor_path);
    if (b->floor_listener < 0 ||
        !peer_start(&b->floor_peer, PeerKind::PROCESS, b->floor_listener, serve_process_data))
        return "cannot start the floor's peer";
    b->floor_fd = connect_to(b->floor_path);
    if (b->floor_fd < 0)
        return "cannot connect to the floor's peer";
    return "";
}

void stop(RateBench* b) {
    if (b->reader.joinable()) {
        b->reader_stop = true;
        b->reader.join();
        fprintf(stderr, "  the watcher read %llu lines\n",
                static_cast<unsigned long long>(b->lines.load()));
    }
    for (int& fd : b->watcher) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (b->program > 0) {
        kill(b->program, SIGTERM);
        waitpid(b->program, nullptr, 0);
    }
    b->program = -1;
    for (int* fd : {&b->go, &b->done, &b->floor_fd})
        if (*fd >= 0)
            close(*fd);
    b->go = b->done = b->floor_fd = -1;
    for (int& fd : b->idle) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (b->firmware > 0) {
        kill(b->firmware, SIGTERM);
        waitpid(b->firmware, nullptr, 0);
    }
    b->firmware = -1;
    peer_join(&b->floor_peer, b->floor_listener);
    if (b->floor_listener >= 0)
        close(b->floor_listener);
    b->floor_listener = -1;
    for (const char* name :
         {"/control.sock", "/flash.bin", "/floor", "/rpmsg-raw.2.13", "/rpmsg-raw.2.14"})
        unlink((b->dir + name).c_str());
    rmdir(b->dir.c_str());
}

Figure rate_figure(const char* name, RateBench* b, int watchers, bool polled_floor) {
    b->watchers = watchers;
    b->polled_floor = polled_floor;
    Figure f;
    f.name = name;
    f.ops_per_quarter = 2;
    f.ops_per_call = EXCHANGES_PER_CALL;
    f.start = [b] { return start(b); };
    f.project = [b] { return project_call(b); };
    f.floor = [b] { return floor_call(b); };
    f.stop = [b] { stop(b); };
    return f;
}

// A field of /proc/PID/status in bytes ("VmSize:", "VmRSS:"); -1 unknown.
double status_bytes(pid_t pid, const char* field) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* status = fopen(path.c_str(), "r");
    if (status == nullptr)
        return -1;
    char line[256];
    double bytes = -1;
    size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, field, length) == 0)
            bytes = strtod(line + length, nullptr) * 1024;
    fclose(status);
    return bytes;
}

}  // namespace

void trace_memory_rows(std::vector<FigureResult>* results, double trace_mb) {
    const std::string name =
        "after " + std::to_string(static_cast<int>(trace_mb)) + " MB of trace, period 0:";
    auto failed = [&](const std::string& why) {
        FigureResult r;
        r.name = name;
        r.failure = why;
        results->push_back(r);
    };
    // With the trace: exchanges until the file holds trace_mb; then the
    // program's memory, and the same number of exchanges without a trace.
    RateBench traced;
    traced.trace = bench_dir() + "/control/trace.txt";
    std::string why = start(&traced);
    uint64_t calls = 1;
    struct stat st {};
    while (why.empty() && (stat(traced.trace.c_str(), &st) != 0 ||
                           static_cast<double>(st.st_size) < trace_mb * 1e6)) {
        if (!project_call(&traced))
            why = "the traced program stopped exchanging";
        ++calls;
    }
    double traced_size = why.empty() ? status_bytes(traced.program, "VmSize:") : -1;
    double traced_rss = why.empty() ? status_bytes(traced.program, "VmRSS:") : -1;
    unlink(traced.trace.c_str());
    stop(&traced);
    if (!why.empty())
        return failed(why);
    RateBench plain;
    why = start(&plain);
    for (uint64_t i = 1; why.empty() && i < calls; ++i)
        if (!project_call(&plain))
            why = "the program stopped exchanging";
    double plain_size = why.empty() ? status_bytes(plain.program, "VmSize:") : -1;
    double plain_rss = why.empty() ? status_bytes(plain.program, "VmRSS:") : -1;
    stop(&plain);
    if (!why.empty())
        return failed(why);
    if (traced_size < 0 || plain_size < 0 || traced_rss < 0 || plain_rss < 0)
        return failed("cannot read the program's memory");
    fprintf(stderr, "  %llu exchanges, %.0f MB of trace\n",
            static_cast<unsigned long long>(calls) * EXCHANGES_PER_CALL, trace_mb);
    static const std::string BYTES = "B";
    static const std::string NAMES[2] = {"  address space (-t / none)",
                                         "  resident memory (-t / none)"};
    for (int rss = 0; rss < 2; ++rss) {
        FigureResult r;
        r.name = NAMES[rss];
        r.project_us = rss ? traced_rss : traced_size;
        r.floor_us = rss ? plain_rss : plain_size;
        r.ratio = r.project_us / r.floor_us;
        r.unit = BYTES;
        results->push_back(r);
    }
    fprintf(stderr, "  address space %+.1f MiB, resident %+.1f MiB with the trace\n",
            (traced_size - plain_size) / 1048576.0, (traced_rss - plain_rss) / 1048576.0);
}

namespace {

[[maybe_unused]] const bool REGISTERED =
    register_figure(rate_figure("headless exchange, period 0", &g_benches[0], 0, false)) &&
    register_figure(rate_figure("  with a watcher reading all", &g_benches[1], 1, false)) &&
    register_figure(rate_figure("  with ten watchers reading all", &g_benches[3], 10, false)) &&
    register_figure(rate_figure("  against a polled ping-pong", &g_benches[2], 0, true));

}  // namespace
