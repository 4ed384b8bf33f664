// The dashboard's cycle as the program runs it: dashboard_cycle, the same
// function the session calls (the exchange with the keyboard watched, the
// block drawn, the look for a key, the idle wait), with and without
// watching for a firmware that goes away (-r) and with and without a trace
// (-t), the pace's idle wait at zero. Beside it, its floor: the same two
// messages as a plain write, a poll on the endpoint and the keyboard, and a
// read. The firmware's ends are processes of their own, as the firmware
// is; standard input is a quiet pipe and standard output /dev/null while a
// figure runs.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "blocks.h"
#include "dashboard/dashboard.h"
#include "exchange/exchange.h"
#include "link/pd_channel.h"
#include "link/trace.h"

namespace {

constexpr int OPS_PER_QUARTER = 500;

struct CycleBench {
    bool watch_loss = false;
    bool trace = false;
    std::string project_path, floor_path, trace_path;
    int project_listener = -1, floor_listener = -1;
    Peer project_peer, floor_peer;
    int floor_fd = -1;
    int keyboard[2] = {-1, -1};
    int saved_stdin = -1, saved_stdout = -1;
    FirmwareLoss loss{};
    unsigned char floor_request[44] = {100};
    unsigned char floor_reply[260] = {};
};

CycleBench g_benches[4];

// What the program's run owns, for the cycles: the link, the exchange and
// the service whose view the dashboard shows (its thread never runs here).
Link g_link;
Service g_service;
Exchange g_exchange;

std::string start(CycleBench* b) {
    b->project_path = bench_dir() + "/rpmsg-raw.2.13";
    b->floor_path = bench_dir() + "/floor.13";
    b->project_listener = listen_at(b->project_path);
    b->floor_listener = listen_at(b->floor_path);
    if (b->project_listener < 0 || b->floor_listener < 0)
        return "cannot listen on the endpoints";
    if (!peer_start(&b->project_peer, PeerKind::PROCESS, b->project_listener, serve_process_data) ||
        !peer_start(&b->floor_peer, PeerKind::PROCESS, b->floor_listener, serve_process_data))
        return "cannot start the firmware's ends";
    if (b->trace) {
        b->trace_path = bench_dir() + "/trace.txt";
        if (trace_open(b->trace_path.c_str(), "bench") != 0)
            return "cannot open the trace";
    }
    g_exchange = Exchange{};
    g_exchange.service = &g_service.view;
    if (pd_channel_open(&g_link, &g_exchange.channel) != 0)
        return "cannot open the process-data channel";
    b->floor_fd = connect_to(b->floor_path);
    if (b->floor_fd < 0)
        return "cannot connect to the floor's peer";
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (pipe2(b->keyboard, O_CLOEXEC) != 0 || null < 0)
        return "cannot make the keyboard's pipe";
    b->saved_stdin = dup(STDIN_FILENO);
    b->saved_stdout = dup(STDOUT_FILENO);
    dup2(b->keyboard[0], STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
    g_exchange.settings.period_ms = 0;
    // Watching the firmware as the program does with -r: the service's
    // news wakes the waits.
    if (b->watch_loss)
        exchange_watch_service(&g_exchange, true);
    dashboard_begin();
    return "";
}

void stop(CycleBench* b) {
    fflush(stdout);
    if (b->saved_stdout >= 0) {
        dup2(b->saved_stdout, STDOUT_FILENO);
        close(b->saved_stdout);
    }
    if (b->saved_stdin >= 0) {
        dup2(b->saved_stdin, STDIN_FILENO);
        close(b->saved_stdin);
    }
    b->saved_stdin = b->saved_stdout = -1;
    for (int& fd : b->keyboard) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    exchange_watch_service(&g_exchange, false);
    pd_channel_close(&g_exchange.channel);  // the peer sees the end and stops
    if (b->trace) {
        trace_close();
        unlink(b->trace_path.c_str());
    }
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

bool project_op(CycleBench* b) {
    SessionEnd end{};
    return dashboard_cycle(&g_exchange, b->watch_loss ? &b->loss : nullptr, &end);
}

bool floor_op(CycleBench* b) {
    b->floor_request[4] += 1;
    if (write(b->floor_fd, b->floor_request, sizeof b->floor_request) !=
        static_cast<ssize_t>(sizeof b->floor_request))
        return false;
    pollfd fds[2] = {{b->floor_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 1 || (fds[0].revents & POLLIN) == 0)
        return false;
    return read(b->floor_fd, b->floor_reply, sizeof b->floor_reply) == 48;
}

Figure cycle_figure(const char* name, CycleBench* b, bool watch_loss, bool trace) {
    b->watch_loss = watch_loss;
    b->trace = trace;
    Figure f;
    f.name = name;
    f.ops_per_quarter = OPS_PER_QUARTER;
    f.start = [b] { return start(b); };
    f.project = [b] { return project_op(b); };
    f.floor = [b] { return floor_op(b); };
    f.stop = [b] { stop(b); };
    return f;
}

[[maybe_unused]] const bool REGISTERED =
    register_figure(cycle_figure("dashboard cycle", &g_benches[0], false, false)) &&
    register_figure(cycle_figure("dashboard cycle -r", &g_benches[1], true, false)) &&
    register_figure(cycle_figure("dashboard cycle -t", &g_benches[2], false, true)) &&
    register_figure(cycle_figure("dashboard cycle -r -t", &g_benches[3], true, true));

}  // namespace
