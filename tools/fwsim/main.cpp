// ecat-fwsim: a simulated device firmware, so that ecat-companion can run
// (and be tested) without a board. It listens where the program's
// rpmsg-char stand-in connects and plays the firmware's end of both
// conversations: process data on remote endpoint 13, the handshake, MAC
// address and NVM requests on 14. One thread per endpoint, because the
// program talks on both at once from two threads of its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "endpoint.h"
#include "exchange_log.h"
#include "link/messages.h"
#include "options.h"
#include "pcapng.h"
#include "process_data.h"
#include "project_version.h"
#include "replay.h"
#include "script.h"
#include "service_peer.h"
#include "sim_dir.h"
#include "stop_signal.h"
#include "trace_reader.h"

namespace {

constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_FAILED = 1;
// A command line that is refused: the same status as the other programs.
constexpr int EXIT_BAD_COMMAND_LINE = 1;
// A script or trace that cannot be read.
constexpr int EXIT_UNREADABLE = 2;
// How long a restarting firmware is away: its endpoints gone, not yet back.
constexpr int RESTART_PAUSE_MS = 100;

int fail(const std::string& why) {
    fprintf(stderr, "ecat-fwsim: %s\n", why.c_str());
    return EXIT_FAILED;
}

void log_start(ExchangeLog& log, const Options& options, const std::string& dir) {
    log.note("ecat-fwsim %s serving %s (pid %d) for core %u", VERSION_TEXT, dir.c_str(),
             static_cast<int>(getpid()), options.core);
    log.note("device type \"%s\", version \"%s\", NVM image %u bytes", options.device_type.c_str(),
             options.device_version.c_str(), options.nvm_size);
    if (options.pd_fault != PdFault::none_set)
        log.note("fault: process-data exchange %u of every run gets reply '%s'",
                 options.pd_fault_at, pd_fault_name(options.pd_fault));
    if (options.handshake_fault != HandshakeFault::none_set)
        log.note("fault: handshake reply '%s'", handshake_fault_name(options.handshake_fault));
    if (!options.script_path.empty())
        log.note("script %s replaces the boot", options.script_path.c_str());
    if (!options.replay_path.empty())
        log.note("replay of %s replaces the firmware", options.replay_path.c_str());
}

// Runs counted so far on each endpoint, so that the log counts on across
// restarts.
struct RunCounts {
    unsigned service = 0;
    unsigned process_data = 0;
};

// Serves both endpoints, one thread each, until the stop or a restart;
// closes both. With replay, the trace plays the firmware's side instead.
void serve_session(int service_fd, int pd_fd, const Options& options, ExchangeLog& log,
                   Script& script, ScriptVerdict& verdict, Replay* replay, RunCounts& runs) {
    Endpoint service("ep14", service_fd, log, runs.service);
    Endpoint process_data("ep13", pd_fd, log, runs.process_data);
    // The workers inherit a mask that keeps the stop signals away from
    // them; the main thread takes them in stop_signal_wait.
    stop_signal_block_in_this_thread();
    std::thread service_thread, pd_thread;
    if (replay != nullptr) {
        service_thread =
            std::thread(&Replay::play_endpoint, replay, std::ref(service), SERVICE_REMOTE_EPT);
        pd_thread =
            std::thread(&Replay::play_endpoint, replay, std::ref(process_data), PD_REMOTE_EPT);
    } else {
        service_thread =
            std::thread(serve_service, std::ref(service), std::cref(options), std::ref(log),
                        options.script_path.empty() ? nullptr : &script, &verdict);
        pd_thread = std::thread(serve_process_data, std::ref(process_data), std::cref(options),
                                std::ref(log));
    }
    stop_signal_unblock_in_this_thread();

    stop_signal_wait();
    service_thread.join();
    pd_thread.join();
    runs.service = service.run();
    runs.process_data = process_data.run();
}

// Both endpoints, the process-data one first: the program opens the
// service endpoint first and closes it again when the other is missing, so
// a program that sees the service endpoint finds both.
bool listen_both(SimDir& dir, int* service_fd, int* pd_fd, std::string& error) {
    *pd_fd = dir.listen_endpoint(PD_REMOTE_EPT, error);
    if (*pd_fd < 0)
        return false;
    *service_fd = dir.listen_endpoint(SERVICE_REMOTE_EPT, error);
    if (*service_fd < 0) {
        close(*pd_fd);
        return false;
    }
    return true;
}

// --trace-to-pcapng: every run of the trace into one capture.
int convert_to_pcapng(const Options& options) {
    Trace trace;
    TraceReadOptions reading;
    reading.max_gap_micros = uint64_t{options.trace_max_gap_ms} * 1000;
    reading.all_runs = true;
    reading.allow_wildcards = false;
    reading.verb = "convert";
    std::string error;
    if (!load_trace(options.pcapng_trace, reading, trace, error)) {
        fprintf(stderr, "ecat-fwsim: %s\n", error.c_str());
        return EXIT_UNREADABLE;
    }
    std::string capture = pcapng_of(trace, static_cast<uint16_t>(options.pcapng_link_type));
    FILE* out = fopen(options.pcapng_out.c_str(), "wb");
    if (out == nullptr)
        return fail("cannot write " + options.pcapng_out + ": " + strerror(errno));
    bool written = fwrite(capture.data(), 1, capture.size(), out) == capture.size();
    int err = errno;
    if (fclose(out) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written)
        return fail("cannot write " + options.pcapng_out + ": " + strerror(err));
    return EXIT_STOPPED;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parse_options(argc, argv, options)) {
        case ParseResult::help:
            print_help(stdout);
            return EXIT_STOPPED;
        case ParseResult::version:
            printf("ecat-fwsim %s\n", VERSION_TEXT);
            return EXIT_STOPPED;
        case ParseResult::bad:
            return EXIT_BAD_COMMAND_LINE;
        case ParseResult::run:
            break;
    }
    Script script;
    std::string error;
    if (!options.script_path.empty() && !load_script(options.script_path, script, error)) {
        fprintf(stderr, "ecat-fwsim: %s\n", error.c_str());
        return EXIT_UNREADABLE;
    }
    if (!options.pcapng_trace.empty())
        return convert_to_pcapng(options);
    Trace trace;
    bool replaying = !options.replay_path.empty();
    TraceReadOptions reading;
    reading.max_gap_micros = uint64_t{options.trace_max_gap_ms} * 1000;
    reading.ignore_linux_in = options.replay_ignore_linux_in;
    if (replaying && !load_trace(options.replay_path, reading, trace, error)) {
        fprintf(stderr, "ecat-fwsim: %s\n", error.c_str());
        return EXIT_UNREADABLE;
    }

    ExchangeLog log;
    if (!log.open(options.log_path))
        return fail("cannot open the log " + options.log_path + ": " + strerror(errno));
    if (!stop_signal_install())
        return fail(std::string("cannot set up the stop signals: ") + strerror(errno));

    SimDir dir;
    if (!dir.claim(choose_sim_dir(options.dir), options.core, error))
        return fail(error);
    int service_fd = -1;
    int pd_fd = -1;
    if (!listen_both(dir, &service_fd, &pd_fd, error))
        return fail(error);
    log_start(log, options, dir.path());

    ScriptVerdict verdict;
    Replay replay(trace, options, log);
    RunCounts runs;
    serve_session(service_fd, pd_fd, options, log, script, verdict, replaying ? &replay : nullptr,
                  runs);
    // A restart (--restart-after-ms): both endpoints closed and gone for a
    // moment, then listening again for the next boot.
    for (unsigned restart = 1; !stop_signal_stopping(); ++restart) {
        dir.remove_sockets();
        log.note("restart %u: endpoints closed", restart);
        if (!stop_signal_pause(RESTART_PAUSE_MS))
            break;
        stop_signal_new_session();
        if (!listen_both(dir, &service_fd, &pd_fd, error))
            return fail(error);
        log.note("restart %u: listening again", restart);
        serve_session(service_fd, pd_fd, options, log, script, verdict, nullptr, runs);
    }
    // At once: the stop has come.
    int signo = stop_signal_wait();
    dir.remove_sockets();

    if (signo != 0)
        log.note("stopped by signal %d (%s); %u mismatches in all", signo, strsignal(signo),
                 log.mismatches());
    if (replaying) {
        std::string failure;
        if (replay.passed(failure))
            return EXIT_STOPPED;
        fprintf(stderr, "ecat-fwsim: replay failed: %s\n", failure.c_str());
        return EXIT_FAILED;
    }
    if (options.script_path.empty())
        return EXIT_STOPPED;
    if (!verdict.passed) {
        fprintf(stderr, "ecat-fwsim: script failed: %s\n", verdict.failure.c_str());
        return EXIT_FAILED;
    }
    return EXIT_STOPPED;
}
