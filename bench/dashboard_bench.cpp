// The process-data exchange over the rpmsg-char stand-in (request out,
// reply back, checked) through pd_exchange, beside its floor, the same two
// messages as a plain write and read on a message socket; each with the
// firmware's end in a thread of this process and in a process of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "blocks.h"
#include "dashboard/pd_exchange.h"

namespace {

constexpr int OPS_PER_QUARTER = 500;

struct PdBench {
    PeerKind kind = PeerKind::THREAD;
    std::string project_path, floor_path;
    int project_listener = -1, floor_listener = -1;
    Peer project_peer, floor_peer;
    int floor_fd = -1;
    PdRequest request{};
    PdResponse reply{};
    unsigned char floor_request[44] = {100};
    unsigned char floor_reply[260] = {};
};

PdBench g_thread_bench;
PdBench g_process_bench;

std::string start(PdBench* b) {
    b->project_path = bench_dir() + "/rpmsg-raw.2.13";
    b->floor_path = bench_dir() + "/floor.13";
    b->project_listener = listen_at(b->project_path);
    b->floor_listener = listen_at(b->floor_path);
    if (b->project_listener < 0 || b->floor_listener < 0)
        return "cannot listen on the endpoints";
    if (!peer_start(&b->project_peer, b->kind, b->project_listener, serve_process_data) ||
        !peer_start(&b->floor_peer, b->kind, b->floor_listener, serve_process_data))
        return "cannot start the firmware's ends";
    if (pd_channel_open() != 0)
        return "cannot open the process-data channel";
    b->floor_fd = connect_to(b->floor_path);
    if (b->floor_fd < 0)
        return "cannot connect to the floor's peer";
    return "";
}

void stop(PdBench* b) {
    pd_channel_close();  // the peer sees the end and stops
    if (b->floor_fd >= 0)
        close(b->floor_fd);
    b->floor_fd = -1;
    peer_join(&b->project_peer, b->project_listener);
    peer_join(&b->floor_peer, b->floor_listener);
    for (int* fd : {&b->project_listener, &b->floor_listener})
        if (*fd >= 0)
            close(*fd);
    b->project_listener = b->floor_listener = -1;
    unlink(b->project_path.c_str());
    unlink(b->floor_path.c_str());
}

bool project_op(PdBench* b) {
    b->request.linux_in[0] += 1;
    return pd_exchange(&b->request, &b->reply) == 0;
}

// The floor: the same 44 bytes out and 48 back, one write and one read.
bool floor_op(PdBench* b) {
    b->floor_request[4] += 1;
    return write(b->floor_fd, b->floor_request, sizeof b->floor_request) ==
               static_cast<ssize_t>(sizeof b->floor_request) &&
           read(b->floor_fd, b->floor_reply, sizeof b->floor_reply) == 48;
}

Figure pd_figure(const char* name, PdBench* b) {
    Figure f;
    f.name = name;
    f.ops_per_quarter = OPS_PER_QUARTER;
    f.start = [b] { return start(b); };
    f.project = [b] { return project_op(b); };
    f.floor = [b] { return floor_op(b); };
    f.stop = [b] { stop(b); };
    return f;
}

PdBench* with_kind(PdBench* b, PeerKind kind) {
    b->kind = kind;
    return b;
}

[[maybe_unused]] const bool REGISTERED =
    register_figure(pd_figure("pd exchange, peer thread", with_kind(&g_thread_bench, PeerKind::THREAD))) &&
    register_figure(pd_figure("pd exchange, peer process", with_kind(&g_process_bench, PeerKind::PROCESS)));

}  // namespace
