// Runs every registered figure (see blocks.h) against its floor, then (when
// no filter is given) the key latency and serial console benchmarks,
// programs of their own that drive whole processes, and ends with one table
// of them all. Options: --blocks N (default 40) blocks per figure, --filter
// TEXT only the figures of this program whose name contains TEXT (and the
// trace's memory when TEXT is part of "trace memory"), --no-pin to let the
// scheduler place everything on any processor, --trace-mb MB the length of
// trace the memory figures are taken after (default 500).
#include <dirent.h>
#include <sched.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "blocks.h"
#include "link/rpmsg_char.h"

namespace {

constexpr int DEFAULT_BLOCKS = 40;

std::string g_dir;

// The run's directory and what the benchmarks left in it (plain entries).
void remove_dir(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((path + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(path.c_str());
}

// The rows of a benchmark that runs as a program of its own (the key
// latency and the serial console drive whole processes), added to results;
// false when it could not run or failed.
bool run_rows(const char* program, std::vector<FigureResult>* results) {
    std::string command = std::string(program) + " --rows";
    fprintf(stderr, "running %s...\n", command.c_str());
    fflush(nullptr);
    FILE* rows = popen(command.c_str(), "r");
    if (rows == nullptr)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, rows) != nullptr) {
        FigureResult r;
        if (read_row(line, &r))
            results->push_back(r);
    }
    return pclose(rows) == 0;
}

// Everything on one processor: this process, its threads, the peers it
// starts and the programs they run. Where the scheduler places a side's
// threads (together, or apart with a wake-up across processors) otherwise
// changes a figure more than the work does. -1 when it cannot be done.
int pin_to_one_processor() {
    int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    const size_t chosen = static_cast<size_t>(cpu < 0 ? 0 : cpu);
    CPU_SET(chosen, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? (cpu < 0 ? 0 : cpu) : -1;
}

void usage(FILE* to) {
    fprintf(to, "Usage: ecat_bench [--blocks N] [--filter TEXT] [--no-pin] [--trace-mb MB]\n");
}

}  // namespace

const std::string& bench_dir() { return g_dir; }

int main(int argc, char** argv) {
    int blocks = DEFAULT_BLOCKS;
    std::string filter;
    bool pin = true;
    double trace_mb = 500;  // --trace-mb
    static const option OPTIONS[] = {
        {"blocks", required_argument, nullptr, 'b'}, {"filter", required_argument, nullptr, 'f'},
        {"no-pin", no_argument, nullptr, 'n'},       {"trace-mb", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "b:f:h", OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'b': {
                char* end = nullptr;
                long n = strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || n < 1 || n > 100000) {
                    fprintf(stderr, "ecat_bench: --blocks wants 1..100000, not '%s'\n", optarg);
                    return 1;
                }
                blocks = static_cast<int>(n);
                break;
            }
            case 'f':
                filter = optarg;
                break;
            case 'n':
                pin = false;
                break;
            case 't': {
                char* end = nullptr;
                trace_mb = strtod(optarg, &end);
                if (*optarg == '\0' || *end != '\0' || trace_mb < 1 || trace_mb > 100000) {
                    fprintf(stderr, "ecat_bench: --trace-mb wants 1..100000, not '%s'\n", optarg);
                    return 1;
                }
                break;
            }
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 1;
        }
    }
    if (optind != argc) {
        usage(stderr);
        return 1;
    }

    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ecat-bench-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = dir.data();
    setenv("RPMSG_SIM_DIR", g_dir.c_str(), 1);
    if (rpmsg_char_init(nullptr) < 0) {
        perror("rpmsg_char_init");
        return 1;
    }

    int cpu = pin ? pin_to_one_processor() : -1;
    if (pin && cpu < 0)
        fprintf(stderr, "ecat_bench: cannot keep to one processor: %s\n", strerror(errno));
    std::vector<FigureResult> results = run_figures(blocks, filter);
    if (filter.empty() || std::string("trace memory").find(filter) != std::string::npos) {
        fprintf(stderr, "trace memory: %.0f MB of trace...\n", trace_mb);
        trace_memory_rows(&results, trace_mb);
    }
    stop_service_bench();
    rpmsg_char_exit();
    bool others_ok = true;
    if (filter.empty()) {
        others_ok = run_rows(KEY_LATENCY_BENCH_BIN, &results);
        others_ok = run_rows(SERIAL_CONSOLE_BENCH_BIN, &results) && others_ok;
    }
    printf("\n(files in %s)\n", g_dir.c_str());
    if (cpu >= 0)
        printf("All on processor %d: the benchmark, its peers and the programs they run.\n", cpu);
    print_table(results);
    remove_dir(g_dir);
    bool failed = !others_ok;
    for (const FigureResult& r : results)
        failed = failed || !r.failure.empty();
    return failed ? 1 : 0;
}
