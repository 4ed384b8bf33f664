// The dashboard's hot path: one process-data exchange (request out, reply
// back, checked) over the rpmsg-char stand-in against a peer thread in this
// process, and the state text of a block.
//
// The exchange needs the stand-in (RPMSG_CHAR_BACKEND=sim); it makes a
// private stand-in directory of its own.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/pd_exchange.h"
#include "link/rpmsg_char.h"

namespace {

// The firmware's end of endpoint 13: answers each request with a well-formed
// 48-byte reply until the program's end goes away.
void answer_requests(int listener) {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0)
        return;
    unsigned char reply[48] = {};
    reply[0] = 101;   // cmd, little-endian
    reply[44] = 8;    // device state: operational
    unsigned char request[64];
    uint32_t count = 0;
    while (recv(conn, request, sizeof request, 0) > 0) {
        ++count;
        memcpy(reply + 4, &count, sizeof count);
        if (send(conn, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply))
            break;
    }
    close(conn);
}

void BM_PdExchangeRoundTrip(benchmark::State& state) {
    char dir[] = "/tmp/ecat-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    setenv("RPMSG_SIM_DIR", dir, 1);
    std::string path = std::string(dir) + "/rpmsg-raw.2.13";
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

    PdRequest request{};
    PdResponse reply{};
    bool ready = rpmsg_char_init(nullptr) >= 0 && pd_channel_open() == 0;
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
    }
    if (failures != 0)
        state.SkipWithError("an exchange failed");
    if (ready)
        pd_channel_close();  // the peer sees the end and stops
    else
        shutdown(listener, SHUT_RDWR);
    peer.join();
    rpmsg_char_exit();
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PdExchangeRoundTrip)->UseRealTime();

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

}  // namespace
