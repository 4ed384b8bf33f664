// Shared pieces of the benchmarks: the private stand-in directory, peers
// that play the firmware's end of a message socket (in a thread of this
// process or in a process of their own), and the naming that pairs each
// figure with its floor in the summary table.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

// Benchmarks are registered as "<figure>:project" and "<figure>:floor"; the
// table after the run pairs them by figure.
constexpr const char* PROJECT_SUFFIX = ":project";
constexpr const char* FLOOR_SUFFIX = ":floor";

// The stand-in directory of this run (also in RPMSG_SIM_DIR), made by main
// before any benchmark runs and removed at its end.
const std::string& bench_dir();

// A listening message socket at path (a stale socket there is replaced);
// -1 when it cannot be made.
int listen_at(const std::string& path);

// A connected message socket to path; -1 when it cannot be made.
int connect_to(const std::string& path);

// How a peer runs beside the benchmark.
enum class PeerKind { THREAD, PROCESS };

// A peer that accepts one connection on a listener and serves it with
// serve(connection) until the connection ends; started and ended around one
// benchmark run.
struct Peer {
    PeerKind kind;
    std::thread thread;
    pid_t pid = -1;
};

using ServeFn = void (*)(int connection);

// Starts a peer on listener (which stays the caller's to close). false when
// it could not be started.
bool peer_start(Peer* peer, PeerKind kind, int listener, ServeFn serve);

// Waits for the peer's end; the caller has closed its connection first (or
// never connected: then the listener is shut down to end the accept).
void peer_join(Peer* peer, int listener);

// The firmware's end of the process-data conversation: every request is
// answered with a well-formed 48-byte reply, as fast as it can.
void serve_process_data(int connection);

// Ends the service thread that the NVM benchmarks started, if they did;
// main calls it after the last benchmark.
void stop_service_bench();

// The program's address space and resident memory after trace_mb MB of
// trace at period 0, beside a run of as many exchanges without a trace: two
// rows (bytes) added to results.
struct FigureResult;
void trace_memory_rows(std::vector<FigureResult>* results, double trace_mb);
