// What the message trace (-t) costs the dashboard: one process-data exchange
// over the rpmsg-char stand-in against a peer thread, without a trace (the
// floor) and with one, in the same run, the repetitions of the two
// interleaved at random so that a busy machine weighs on both alike. Ends
// with the ratio of the medians and the trace's size per hour at 20
// exchanges a second (the dashboard's pace).
//
// The exchange needs the stand-in (RPMSG_CHAR_BACKEND=sim); it makes a
// private stand-in directory of its own.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/pd_channel.h"
#include "link/rpmsg_char.h"
#include "link/trace.h"

namespace {

constexpr double EXCHANGES_PER_HOUR = 20.0 * 3600;

// The firmware's end of endpoint 13, as the simulator answers: word 0
// counts the exchanges, words 1 to 9 echo the request, state operational.
void answer_requests(int listener) {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0)
        return;
    unsigned char reply[48] = {};
    reply[0] = 101;  // cmd, little-endian
    reply[44] = 8;   // device state: operational
    unsigned char request[64];
    uint32_t count = 0;
    ssize_t size;
    while ((size = recv(conn, request, sizeof request, 0)) > 0) {
        ++count;
        memcpy(reply + 4, &count, sizeof count);
        if (size >= 44)
            memcpy(reply + 8, request + 8, 36);
        if (send(conn, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply))
            break;
    }
    close(conn);
}

void BM_PdExchange(benchmark::State& state) {
    bool traced = state.range(0) != 0;
    char dir[] = "/tmp/ecat-trace-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    setenv("RPMSG_SIM_DIR", dir, 1);
    std::string path = std::string(dir) + "/rpmsg-raw.2.13";
    std::string trace_path = std::string(dir) + "/trace.txt";
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
        state.SkipWithError("cannot listen on the stand-in endpoint");
        return;
    }
    std::thread peer(answer_requests, listener);

    Link link;
    PdChannel channel;
    bool ready = rpmsg_char_init(nullptr) >= 0 &&
                 (!traced || trace_open(trace_path.c_str(), "bench") == 0) &&
                 pd_channel_open(&link, &channel) == 0;
    if (!ready)
        state.SkipWithError("cannot open the trace or the process-data channel");
    struct stat before {};
    stat(trace_path.c_str(), &before);
    PdRequest request{};
    PdResponse reply{};
    int failures = 0;
    if (ready) {
        for (auto _ : state) {
            if (pd_exchange(&channel, &request, &reply) != 0)
                ++failures;
            benchmark::DoNotOptimize(reply);
        }
    }
    if (failures != 0)
        state.SkipWithError("an exchange failed");
    struct stat after {};
    stat(trace_path.c_str(), &after);
    if (ready)
        pd_channel_close(&channel);  // the peer sees the end and stops
    else
        shutdown(listener, SHUT_RDWR);
    peer.join();
    trace_close();
    rpmsg_char_exit();
    close(listener);
    unlink(path.c_str());
    unlink(trace_path.c_str());
    rmdir(dir);
    state.SetItemsProcessed(state.iterations());
    if (traced && state.iterations() > 0) {
        double per_exchange = static_cast<double>(after.st_size - before.st_size) /
                              static_cast<double>(state.iterations());
        state.counters["trace_B_per_exchange"] = per_exchange;
        state.counters["trace_MB_per_hour"] = per_exchange * EXCHANGES_PER_HOUR / 1e6;
    }
}
BENCHMARK(BM_PdExchange)->ArgName("traced")->Arg(0)->Arg(1)->UseRealTime();

// Keeps the medians of the repetitions for the closing ratios.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    struct Median {
        double real;
        double cpu;  // of the calling thread alone
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.str()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Median> medians;
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions, interleaved, unless the command line says otherwise.
    std::string repetitions = "--benchmark_repetitions=15";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args;
    args.reserve(static_cast<size_t>(argc) + 2);
    args.push_back(argv[0]);
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto untraced = reporter.medians.find("BM_PdExchange/traced:0/real_time");
    auto traced = reporter.medians.find("BM_PdExchange/traced:1/real_time");
    if (untraced == reporter.medians.end() || traced == reporter.medians.end() ||
        untraced->second.real <= 0 || untraced->second.cpu <= 0)
        return 1;
    const auto& with = traced->second;
    const auto& without = untraced->second;
    printf("\nexchange with -t / without, medians: %.3f (%.2f us / %.2f us)\n",
           with.real / without.real, with.real / 1000.0, without.real / 1000.0);
    printf("the calling thread's CPU time alone:  %.3f (%.2f us / %.2f us)\n",
           with.cpu / without.cpu, with.cpu / 1000.0, without.cpu / 1000.0);
    return 0;
}
