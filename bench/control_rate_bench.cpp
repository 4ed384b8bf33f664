// Exchanges per second of the real program at --period-ms 0 (as fast as the
// firmware answers), headless, against a fake firmware process that answers
// every process-data request at once; beside it, in the same run, its
// floor: the raw SOCK_SEQPACKET ping-pong of the same 44-byte requests and
// 48-byte replies between two processes, the least one exchange takes.
//
//   no client   the program with its control socket open, nobody connected
//   watcher     one client watching, reading every snapshot as it comes
//
// The rate is counted by the firmware (requests answered) over a window of
// WINDOW_MS, WINDOWS times for each, interleaved so that a change in the
// machine's load falls on all of them; the table gives the medians and
// each figure's ratio to the floor.
//
// Run it from the bench preset: build-bench/bin/control_rate_bench [windows]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int WINDOW_MS = 1000;

// Counted by the firmware process, read by the bench.
struct Shared {
    std::atomic<uint64_t> answered;
};
Shared* g_shared = nullptr;

int listen_seqpacket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        perror(path.c_str());
        exit(1);
    }
    return fd;
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Answers process-data requests on connection until it closes.
void answer_process_data(int connection) {
    unsigned char reply[48] = {};
    put32(reply, 101);
    reply[44] = 8;
    unsigned char request[64];
    while (recv(connection, request, sizeof request, 0) > 0) {
        uint64_t n = g_shared->answered.fetch_add(1, std::memory_order_relaxed) + 1;
        put32(reply + 4, static_cast<uint32_t>(n));
        if (send(connection, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
            break;
    }
}

// The fake firmware of the program: the handshake on endpoint 14 (other
// requests refused), every request on endpoint 13 answered at once.
pid_t start_firmware(const std::string& dir) {
    int service = listen_seqpacket(dir + "/rpmsg-raw.2.14");
    int pd = listen_seqpacket(dir + "/rpmsg-raw.2.13");
    pid_t pid = fork();
    if (pid != 0) {
        close(service);
        close(pd);
        return pid;
    }
    std::thread service_thread([service] {
        int c = accept(service, nullptr, nullptr);
        unsigned char message[260];
        while (c >= 0 && recv(c, message, sizeof message, 0) > 0) {
            uint32_t cmd = message[0] | message[1] << 8;
            if (cmd == 600) {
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
        _exit(0);
    });
    int c = accept(pd, nullptr, nullptr);
    if (c >= 0)
        answer_process_data(c);
    _exit(0);
}

// The floor's own firmware: a process answering on one end of a pair.
pid_t start_floor_peer(int* mine) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        answer_process_data(pair[1]);
        _exit(0);
    }
    close(pair[1]);
    *mine = pair[0];
    return pid;
}

// Exchanges per second of the raw ping-pong over one window.
double floor_window(int fd) {
    unsigned char request[44] = {};
    put32(request, 100);
    unsigned char reply[64];
    uint64_t count = 0;
    auto end = Clock::now() + std::chrono::milliseconds(WINDOW_MS);
    auto start = Clock::now();
    while (Clock::now() < end) {
        // A batch between clock reads, as the program reads the clock too.
        send(fd, request, sizeof request, 0);
        recv(fd, reply, sizeof reply, 0);
        ++count;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Exchanges per second the firmware answered over one window.
double program_window() {
    uint64_t before = g_shared->answered.load();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(WINDOW_MS));
    uint64_t after = g_shared->answered.load();
    return (after - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

int connect_stream(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int windows = argc > 1 ? atoi(argv[1]) : 5;
    signal(SIGPIPE, SIG_IGN);
    g_shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (g_shared) Shared{};

    char name[] = "/tmp/control-rate-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return 1;
    std::string dir = name;
    std::string socket_path = dir + "/control.sock";
    std::string flash = dir + "/flash.bin";
    close(open(flash.c_str(), O_WRONLY | O_CREAT, 0600));

    pid_t firmware = start_firmware(dir);
    pid_t program = fork();
    if (program == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);  // its log lines
        setenv("RPMSG_SIM_DIR", dir.c_str(), 1);
        execl(ECAT_COMPANION_BIN, ECAT_COMPANION_BIN, "--headless", "--period-ms", "0",
              "--control", socket_path.c_str(), "-f", flash.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Up when the socket answers and exchanges run.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    int probe = -1;
    while ((probe = connect_stream(socket_path)) < 0 || g_shared->answered.load() < 100) {
        if (probe >= 0)
            close(probe);
        if (Clock::now() > deadline) {
            fprintf(stderr, "the program did not start exchanging\n");
            kill(program, SIGTERM);
            kill(firmware, SIGTERM);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(probe);

    int floor_fd = -1;
    pid_t floor_peer = start_floor_peer(&floor_fd);

    std::vector<double> floor_rates, bare_rates, watched_rates;
    uint64_t watch_lines = 0, watch_dropped = 0;
    for (int w = 0; w < windows; ++w) {
        floor_rates.push_back(floor_window(floor_fd));
        bare_rates.push_back(program_window());

        // One watcher, reading every line as it comes.
        int watcher = connect_stream(socket_path);
        send(watcher, "watch\n", 6, MSG_NOSIGNAL);
        std::atomic<bool> stop{false};
        uint64_t lines = 0;
        std::string last;
        std::thread reader([&] {
            char buffer[65536];
            std::string partial;
            while (!stop.load()) {
                pollfd p{watcher, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                ssize_t n = read(watcher, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') {
                        ++lines;
                        last = partial;
                        partial.clear();
                    } else {
                        partial += buffer[i];
                    }
                }
            }
        });
        program_window();  // the watcher settles in
        watched_rates.push_back(program_window());
        stop = true;
        reader.join();
        close(watcher);
        watch_lines += lines;
        size_t at = last.find("\"dropped\":");
        if (at != std::string::npos)
            watch_dropped += strtoull(last.c_str() + at + 10, nullptr, 10);
    }

    kill(program, SIGTERM);
    int status = 0;
    waitpid(program, &status, 0);
    close(floor_fd);
    waitpid(floor_peer, nullptr, 0);
    kill(firmware, SIGTERM);
    waitpid(firmware, nullptr, 0);
    std::string cleanup = "rm -rf " + dir;
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());

    double floor_median = median(floor_rates);
    printf("%-34s %14s %14s %8s\n", "exchanges per second (median)", "program", "floor", "ratio");
    printf("%-34s %14.0f %14.0f %8.2f\n", "period 0, no client", median(bare_rates), floor_median,
           median(bare_rates) / floor_median);
    printf("%-34s %14.0f %14.0f %8.2f\n", "period 0, one watcher", median(watched_rates),
           floor_median, median(watched_rates) / floor_median);
    printf("watcher: %llu lines read, %llu snapshots dropped (in %d windows)\n",
           static_cast<unsigned long long>(watch_lines),
           static_cast<unsigned long long>(watch_dropped), windows);
    return 0;
}
