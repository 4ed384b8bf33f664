// The dashboard's hot path: one process-data exchange (request out, reply
// back, checked) through pd_exchange over the rpmsg-char stand-in, beside
// its floor, the same two messages as a plain write and read on a message
// socket; each with the firmware's end in a thread of this process and in
// a process of its own. And the state text of a block.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "dashboard/dashboard.h"
#include "dashboard/pd_exchange.h"

namespace {

void pd_exchange_project(benchmark::State& state, PeerKind kind) {
    std::string path = bench_dir() + "/rpmsg-raw.2.13";
    int listener = listen_at(path);
    Peer peer;
    if (listener < 0 || !peer_start(&peer, kind, listener, serve_process_data)) {
        state.SkipWithError("cannot start the firmware's end of endpoint 13");
        return;
    }
    PdRequest request{};
    PdResponse reply{};
    bool ready = pd_channel_open() == 0;
    if (!ready)
        state.SkipWithError("cannot open the process-data channel");
    int failures = 0;
    if (ready) {
        for (auto _ : state) {
            request.linux_in[0] += 1;
            if (pd_exchange(&request, &reply) != 0)
                ++failures;
            benchmark::DoNotOptimize(reply);
        }
        pd_channel_close();  // the peer sees the end and stops
    }
    if (failures != 0)
        state.SkipWithError("an exchange failed");
    peer_join(&peer, listener);
    close(listener);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}

// The floor: the same 44 bytes out and 48 back, one write and one read.
void pd_exchange_floor(benchmark::State& state, PeerKind kind) {
    std::string path = bench_dir() + "/floor.13";
    int listener = listen_at(path);
    Peer peer;
    if (listener < 0 || !peer_start(&peer, kind, listener, serve_process_data)) {
        state.SkipWithError("cannot start the peer");
        return;
    }
    int fd = connect_to(path);
    if (fd < 0)
        state.SkipWithError("cannot connect to the peer");
    unsigned char request[44] = {100};
    unsigned char reply[260];
    int failures = 0;
    if (fd >= 0) {
        for (auto _ : state) {
            request[4] += 1;
            if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
                read(fd, reply, sizeof reply) != 48)
                ++failures;
            benchmark::DoNotOptimize(reply);
        }
        close(fd);
    }
    if (failures != 0)
        state.SkipWithError("an exchange failed");
    peer_join(&peer, listener);
    close(listener);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}

// Named states come from a table; the others are formatted each time.
void BM_StateText(benchmark::State& state) {
    uint8_t device_state = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(device_state);
        const char* text = state_text(device_state);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StateText)->Arg(8)->Arg(255)->Arg(16);

[[maybe_unused]] const bool REGISTERED = [] {
    struct Figure {
        const char* name;
        PeerKind kind;
    };
    for (const Figure& f : {Figure{"pd exchange, peer thread", PeerKind::THREAD},
                            Figure{"pd exchange, peer process", PeerKind::PROCESS}}) {
        benchmark::RegisterBenchmark((std::string(f.name) + PROJECT_SUFFIX).c_str(), pd_exchange_project, f.kind)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string(f.name) + FLOOR_SUFFIX).c_str(), pd_exchange_floor, f.kind)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
