// Runs the benchmarks (by default 10 repetitions of each, in random order,
// so that a change in the machine's load falls on both sides of a pair) and
// ends with a table: each figure's median for the project and for its
// floor, and their ratio. Google Benchmark's own options work as usual.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "link/rpmsg_char.h"

namespace {

std::string g_dir;

// Medians of every run, by name, and the order in which figures came.
struct Collected {
    std::map<std::string, double> median_us;
    std::map<std::string, std::vector<double>> single_us;  // runs without repetitions
    std::map<std::string, std::string> error;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    // In colour only on a terminal, as the library's own reporter does.
    explicit TableReporter(Collected* out)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), out_(out) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            std::string name = run.run_name.function_name;
            double us = run.GetAdjustedRealTime() *
                        (1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            if (run.error_occurred)
                out_->error[name] = run.error_message;
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                out_->median_us[name] = us;
            else if (run.run_type == Run::RT_Iteration)
                out_->single_us[name].push_back(us);
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    Collected* out_;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The median of a benchmark's runs: the aggregate when there were
// repetitions, else the median of the single runs. Negative: none.
double median_of(const Collected& c, const std::string& name) {
    auto m = c.median_us.find(name);
    if (m != c.median_us.end())
        return m->second;
    auto s = c.single_us.find(name);
    if (s == c.single_us.end() || s->second.empty())
        return -1;
    std::vector<double> v = s->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_table(const Collected& c) {
    std::vector<std::string> figures;
    auto note = [&](const std::string& name) {
        for (const char* suffix : {PROJECT_SUFFIX, FLOOR_SUFFIX})
            if (ends_with(name, suffix)) {
                std::string figure = name.substr(0, name.size() - strlen(suffix));
                if (std::find(figures.begin(), figures.end(), figure) == figures.end())
                    figures.push_back(figure);
            }
    };
    for (const auto& [name, v] : c.median_us)
        note(name);
    for (const auto& [name, v] : c.single_us)
        note(name);
    for (const auto& [name, v] : c.error)
        note(name);
    if (figures.empty())
        return;
    printf("\nMedians, real time per operation (files in %s):\n\n", g_dir.c_str());
    printf("%-28s %12s %12s %7s\n", "figure", "project", "floor", "ratio");
    for (const std::string& figure : figures) {
        double project = median_of(c, figure + PROJECT_SUFFIX);
        double floor = median_of(c, figure + FLOOR_SUFFIX);
        char p[32] = "-", f[32] = "-", r[32] = "-";
        if (project >= 0)
            snprintf(p, sizeof p, "%.2f us", project);
        if (floor >= 0)
            snprintf(f, sizeof f, "%.2f us", floor);
        if (project >= 0 && floor > 0)
            snprintf(r, sizeof r, "%.2f", project / floor);
        printf("%-28s %12s %12s %7s\n", figure.c_str(), p, f, r);
    }
    for (const auto& [name, message] : c.error)
        printf("%s: failed: %s\n", name.c_str(), message.c_str());
}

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

bool has_option(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], option, strlen(option)) == 0)
            return true;
    return false;
}

}  // namespace

const std::string& bench_dir() { return g_dir; }

int main(int argc, char** argv) {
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

    std::vector<char*> args(argv, argv + argc);
    std::string defaults[] = {"--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
    for (std::string& d : defaults)
        if (!has_option(argc, argv, d.substr(0, d.find('=')).c_str()))
            args.push_back(d.data());
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;

    Collected collected;
    TableReporter reporter(&collected);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop_service_bench();
    rpmsg_char_exit();
    benchmark::Shutdown();
    print_table(collected);

    remove_dir(g_dir);
    return 0;
}
