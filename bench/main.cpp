// Runs every registered figure (see blocks.h) against its floor, then (when
// no filter is given) the key latency benchmark, a program of its own that
// drives whole processes, and ends with one table of them all. Options:
// --blocks N (default 40) blocks per figure, --filter TEXT only the figures
// of this program whose name contains TEXT.
#include <dirent.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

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

// The key latency benchmark's rows (key_latency_bench --rows), added to
// results; false when it could not run or failed.
bool run_key_latency(std::vector<FigureResult>* results) {
    fprintf(stderr, "running %s --rows...\n", KEY_LATENCY_BENCH_BIN);
    fflush(nullptr);
    FILE* rows = popen(KEY_LATENCY_BENCH_BIN " --rows", "r");
    if (rows == nullptr)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, rows) != nullptr) {
        FigureResult r;
        char name[256] = "", failure[256] = "";
        if (sscanf(line, "ROW\t%255[^\t]\t%lf\t%lf\t%lf\t%lf\t%lf\t%zu\t%255[^\n]", name, &r.project_us,
                   &r.floor_us, &r.ratio, &r.low, &r.high, &r.blocks, failure) >= 7) {
            r.name = name;
            r.failure = failure;
            results->push_back(r);
        }
    }
    return pclose(rows) == 0;
}

void usage(FILE* to) {
    fprintf(to, "Usage: ecat_bench [--blocks N] [--filter TEXT]\n");
}

}  // namespace

const std::string& bench_dir() { return g_dir; }

int main(int argc, char** argv) {
    int blocks = DEFAULT_BLOCKS;
    std::string filter;
    static const option OPTIONS[] = {{"blocks", required_argument, nullptr, 'b'},
                                     {"filter", required_argument, nullptr, 'f'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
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
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ecat-bench-XXXXXX";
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

    std::vector<FigureResult> results = run_figures(blocks, filter);
    stop_service_bench();
    rpmsg_char_exit();
    bool key_latency_ok = filter.empty() ? run_key_latency(&results) : true;
    printf("\n(files in %s)\n", g_dir.c_str());
    print_table(results);
    remove_dir(g_dir);
    bool failed = !key_latency_ok;
    for (const FigureResult& r : results)
        failed = failed || !r.failure.empty();
    return failed ? 1 : 0;
}
