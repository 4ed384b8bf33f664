// ecat-exporter end to end: the real exporter over HTTP on 127.0.0.1, the
// real companion headless against the simulator. The metrics follow the
// run: words set on the control socket, the firmware killed and back, the
// companion stopped; four companions and one that accepts and never
// answers, every scrape bounded; HTTP as Prometheus and others speak it;
// the command line; the stop.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec_target.h"
#include "fwsim_harness.h"
#include "http_client.h"
#include "socket_client.h"

#ifndef ECAT_EXPORTER_BIN
#error "the exporter's tests need ECAT_EXPORTER_BIN"
#endif

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The exporter on 127.0.0.1, a port of the system's choosing.
class Exporter {
public:
    explicit Exporter(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        RunOptions options;
        options.args = {"--listen", "127.0.0.1:0"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = std::move(env);
        options.stdin_from_pty = false;
        run_ = std::make_unique<PtyRun>(ECAT_EXPORTER_BIN, options);
        const std::string marker = "Listening on 127.0.0.1:";
        if (run_->wait_for_err(marker) && run_->wait_for_err("\n")) {
            std::string err = run_->err();
            port_ = std::atoi(err.c_str() + err.find(marker) + marker.size());
        }
    }
    int port() const { return port_; }
    PtyRun& run() { return *run_; }

    // One scrape's text ("" when it failed), and how long it took.
    std::string scrape(long long* took_ms = nullptr) {
        auto start = Clock::now();
        std::optional<HttpResponse> r = http_get(port_, "/metrics");
        if (took_ms != nullptr)
            *took_ms = ms_since(start);
        EXPECT_TRUE(r.has_value());
        if (!r)
            return "";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return r->body;
    }

    // Scrapes until done(text) holds; the last text. Bounded: a failure
    // shows the last text.
    std::string scrape_until(const std::function<bool(const std::string&)>& done,
                             int bound_ms = 30000) {
        auto start = Clock::now();
        std::string text;
        while (ms_since(start) < bound_ms) {
            text = scrape();
            if (done(text))
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "not seen within " << bound_ms << " ms; the last scrape:\n" << text;
        return text;
    }

private:
    std::unique_ptr<PtyRun> run_;
    int port_ = 0;
};

// The value of the sample `series` (name and labels as written), or "".
std::string value_of(const std::string& text, const std::string& series) {
    size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos)
        return "";
    at += series.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

std::string word(int core, const char* direction, int index) {
    return "ecat_process_data_word{core=\"" + std::to_string(core) + "\",direction=\"" + direction +
           "\",index=\"" + std::to_string(index) + "\"}";
}

std::string series(const char* name, int core) {
    return std::string(name) + "{core=\"" + std::to_string(core) + "\"}";
}

// The companion headless for core N against the simulators of sim_dir.
std::unique_ptr<PtyRun> start_companion(const SimDir& sim_dir, int core, const std::string& control,
                                        std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.args = {"--headless",
                    "--core",
                    std::to_string(core),
                    "-m",
                    "02:00:00:00:00:01",
                    "-f",
                    sim_dir.file("flash" + std::to_string(core) + ".bin")};
    if (!control.empty()) {
        options.args.push_back("--control");
        options.args.push_back(control);
    }
    options.env = std::move(env);
    options.env["RPMSG_SIM_DIR"] = sim_dir.path();
    options.stdin_from_pty = false;
    return std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
}

// A simulator for core N; --state-step-ms 0 starts it in OPERATIONAL.
std::unique_ptr<Simulator> start_simulator(const SimDir& dir, int core) {
    auto sim = std::make_unique<Simulator>(
        dir, std::vector<std::string>{"--state-step-ms", "0", "--core", std::to_string(core)});
    EXPECT_TRUE(sim->wait_ready()) << sim->process().err();
    return sim;
}

// The companion found where it puts its socket by itself
// ($XDG_RUNTIME_DIR/ecat-companion), as the exporter looks there: the
// metrics follow a word set on the control socket, the firmware killed and
// back, and the companion's stop, which leaves it listed, down.
TEST(ExporterE2E, FollowsACompanionThroughItsRun) {
    SimDir sim_dir;
    SimDir runtime;
    const std::map<std::string, std::string> xdg{{"XDG_RUNTIME_DIR", runtime.path()}};
    auto sim = start_simulator(sim_dir, 2);
    auto companion = start_companion(sim_dir, 2, "", xdg);
    ASSERT_TRUE(companion->wait_for_err("Identity received")) << companion->err();
    Exporter exporter({"--timeout-ms", "5000"}, xdg);
    ASSERT_GT(exporter.port(), 0) << exporter.run().err();

    std::string text = exporter.scrape_until([](const std::string& t) {
        return value_of(t, series("ecat_device_state", 2)) == "8" &&
               value_of(t, series("ecat_nvm_writes_total", 2)) != "0";
    });
    EXPECT_EQ(value_of(text, series("ecat_up", 2)), "1");
    EXPECT_EQ(value_of(text, series("ecat_firmware_present", 2)), "1");
    EXPECT_NE(text.find("\necat_device_info{core=\"2\",type=\"Simulated EtherCAT "
                        "device\",version=\"1.0.0\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(value_of(text, series("ecat_nvm_reads_total", 2)), "0");
    EXPECT_EQ(value_of(text, series("ecat_failed_exchanges_total", 2)), "0");
    EXPECT_EQ(value_of(text, series("ecat_reconnects_total", 2)), "0");
    std::string median = value_of(text, "ecat_round_trip_seconds{core=\"2\",quantile=\"0.5\"}");
    EXPECT_TRUE(!median.empty() && median != "NaN" &&
                median.find_first_not_of("0123456789.") == std::string::npos)
        << median;
    EXPECT_NE(text.find("\necat_build_info{version=\"1.2.0\"} 1\n"), std::string::npos);

    // The exchange counter goes on; a word set shows both ways (the
    // simulator sends words 1 to 9 back).
    uint64_t exchanges = std::stoull(value_of(text, series("ecat_exchanges_total", 2)));
    SocketClient ctl(runtime.file("ecat-companion/core2.sock"));
    ASSERT_TRUE(ctl.connected());
    ASSERT_TRUE(ctl.ask("set IN 3 0xCAFE")["ok"].boolean);
    text = exporter.scrape_until([&](const std::string& t) {
        return value_of(t, word(2, "in", 3)) == "51966" &&
               value_of(t, word(2, "out", 3)) == "51966";
    });
    EXPECT_GT(std::stoull(value_of(text, series("ecat_exchanges_total", 2))), exchanges);
    EXPECT_EQ(value_of(text, word(2, "in", 2)), "0");

    // The firmware killed, then back.
    EXPECT_EQ(sim->stop(SIGKILL), 128 + SIGKILL);
    sim.reset();
    text = exporter.scrape_until([](const std::string& t) {
        return value_of(t, series("ecat_firmware_present", 2)) == "0";
    });
    EXPECT_EQ(value_of(text, series("ecat_up", 2)), "1");
    sim = start_simulator(sim_dir, 2);
    text = exporter.scrape_until([](const std::string& t) {
        return value_of(t, series("ecat_firmware_present", 2)) == "1" &&
               value_of(t, series("ecat_reconnects_total", 2)) == "1";
    });

    // The companion stopped: its socket goes, and it stays listed, down.
    kill(companion->pid(), SIGTERM);
    EXPECT_EQ(companion->wait_exit(), 0) << companion->err();
    text = exporter.scrape();
    EXPECT_EQ(value_of(text, series("ecat_up", 2)), "0") << text;
    EXPECT_EQ(value_of(text, series("ecat_firmware_present", 2)), "");
    EXPECT_EQ(value_of(text, word(2, "out", 0)), "");

    kill(exporter.run().pid(), SIGTERM);
    EXPECT_EQ(exporter.run().wait_exit(), 0);
    std::string log = exporter.run().err();
    EXPECT_EQ(log.substr(0, log.find("Listening")), "Version: 1.2.0\n");
    EXPECT_NE(
        log.find("Companion of core 2 found (" + runtime.path() + "/ecat-companion/core2.sock)\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("\nCompanion of core 2 no longer answers: its socket is gone\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.substr(log.size() - 22), "Stopping (Terminated)\n") << log;
}

// A companion played here that accepts every connection and never answers.
struct SilentCompanion {
    int fd;
    std::atomic<bool> done{false};
    std::thread thread;
    std::vector<int> held;
    explicit SilentCompanion(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 64), 0);
        thread = std::thread([this] {
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) > 0)
                    held.push_back(accept(fd, nullptr, nullptr));
            }
        });
    }
    ~SilentCompanion() {
        done = true;
        thread.join();
        for (int c : held)
            close(c);
        close(fd);
    }
};

// Four companions answer and one accepts and never does, with the default
// limit (100 ms): the silent one is down in every scrape, no scrape waits
// on it for long, and the four are up. Times are printed, not judged: a
// hang fails at a generous bound.
TEST(ExporterE2E, FourCompanionsAndOneThatNeverAnswers) {
    SimDir sim_dir;
    SimDir control;
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::unique_ptr<PtyRun>> companions;
    for (int core = 2; core <= 5; ++core) {
        sims.push_back(start_simulator(sim_dir, core));
        companions.push_back(
            start_companion(sim_dir, core, control.file("core" + std::to_string(core) + ".sock")));
    }
    for (auto& c : companions)
        ASSERT_TRUE(c->wait_for_err("Identity received")) << c->err();
    SilentCompanion silent(control.file("core9.sock"));
    Exporter exporter(
        {"--socket-dir", control.path(), "--socket", control.file("gone/core7.sock")});
    ASSERT_GT(exporter.port(), 0) << exporter.run().err();

    std::vector<long long> times;
    bool all_four = false;
    std::string text;
    auto start = Clock::now();
    while (ms_since(start) < 60000 && (times.size() < 20 || !all_four)) {
        long long took = 0;
        text = exporter.scrape(&took);
        times.push_back(took);
        ASSERT_LT(took, 10000) << "a scrape hung";
        EXPECT_EQ(value_of(text, series("ecat_up", 9)), "0");
        EXPECT_EQ(value_of(text, series("ecat_up", 7)), "0");
        bool up = true;
        for (int core = 2; core <= 5; ++core)
            up = up && value_of(text, series("ecat_up", core)) == "1";
        all_four = all_four || up;
    }
    EXPECT_TRUE(all_four) << text;
    std::sort(times.begin(), times.end());
    printf("%zu scrapes of four companions and a silent one: median %lld ms, max %lld ms\n",
           times.size(), times[times.size() / 2], times.back());
    std::string log = exporter.run().err();
    EXPECT_NE(log.find("Companion of core 9 does not answer (" + control.file("core9.sock") +
                       "): no answer within 100 ms\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Companion of core 7 does not answer (" + control.file("gone/core7.sock") +
                       "): its socket is gone\n"),
              std::string::npos)
        << log;
}

// HTTP as Prometheus speaks it (one connection kept for every scrape,
// HEAD), as a pipelining client does, and what it refuses; a client that
// stalls halfway holds no one else up.
TEST(ExporterE2E, HttpAsClientsSpeakIt) {
    SimDir empty;
    Exporter exporter({"--socket-dir", empty.path()});
    ASSERT_GT(exporter.port(), 0) << exporter.run().err();
    const std::string metrics = exporter.scrape();
    ASSERT_NE(metrics.find("ecat_build_info"), std::string::npos);

    HttpConnection kept(exporter.port());
    ASSERT_TRUE(kept.connected());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(kept.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = kept.response();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, metrics);
    }
    ASSERT_TRUE(kept.send(
        "HEAD /metrics HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\n"));
    auto head = kept.response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(metrics.size()));
    auto page = kept.response();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<a href=\"/metrics\">"), std::string::npos);
    auto missing = kept.response();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // A client that stalls within its request: others are served meanwhile.
    HttpConnection stalled(exporter.port());
    ASSERT_TRUE(stalled.send("GET /metr"));
    EXPECT_EQ(exporter.scrape(), metrics);

    struct Refusal {
        const char* name;
        std::string request;
        int status;
        bool closes;
    };
    const Refusal refusals[] = {
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, false},
        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200, true},
        {"not HTTP", "hello\r\n\r\n", 400, true},
        {"a body", "GET /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 400, true},
        {"a head too long", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         431, true},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        HttpConnection conn(exporter.port());
        ASSERT_TRUE(conn.send(c.request));
        auto r = conn.response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 405) {
            EXPECT_EQ(r->header("Allow"), "GET, HEAD");
        }
        EXPECT_EQ(r->header("Connection") == "close", c.closes);
        if (c.closes) {
            EXPECT_TRUE(conn.closed_by_server());
        }
    }
    // The stalled client finishes its request and is answered.
    ASSERT_TRUE(stalled.send("ics HTTP/1.1\r\n\r\n"));
    auto late = stalled.response();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, metrics);
}

struct Ran {
    int status;
    std::string out;
    std::string err;
};

Ran run_exporter(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    options.stdin_from_pty = false;
    PtyRun run(ECAT_EXPORTER_BIN, options);
    int status = run.wait_exit();
    return Ran{status, run.out(), program_stderr(run.err())};
}

TEST(ExporterE2E, CommandLine) {
    const std::string try_help = "Try 'ecat-exporter --help'.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--timeout-ms", "0"},
         1,
         "ecat-exporter: --timeout-ms takes a number from 1 to 60000, not '0'\n" + try_help},
        {{"--timeout-ms", "60001"},
         1,
         "ecat-exporter: --timeout-ms takes a number from 1 to 60000, not '60001'\n" + try_help},
        {{"--timeout-ms"}, 1, "ecat-exporter: --timeout-ms needs a value\n" + try_help},
        {{"--listen", "19420"},
         1,
         "ecat-exporter: --listen 19420: the address to listen on is ADDRESS:PORT\n"},
        {{"--listen", "[::1]:99999"},
         1,
         "ecat-exporter: --listen [::1]:99999: the port is a number from 0 to 65535\n"},
        {{"--socket-dir", ""}, 1, "ecat-exporter: --socket-dir takes a directory\n" + try_help},
        {{"--socket", std::string(200, 'p')},
         1,
         "ecat-exporter: --socket " + std::string(200, 'p') +
             ": not a path that a socket can have\n" + try_help},
        {{"--frobnicate"}, 1, "ecat-exporter: unknown option '--frobnicate'\n" + try_help},
        {{"extra"}, 1, "ecat-exporter: unexpected argument 'extra'\n" + try_help},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Ran r = run_exporter(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    Ran version = run_exporter({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ecat-exporter 1.2.0\n");
    Ran help = run_exporter({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, 7), "Usage: ");
    EXPECT_NE(help.out.find("--listen ADDRESS:PORT"), std::string::npos);

    // A port that is taken.
    Exporter first({});
    ASSERT_GT(first.port(), 0);
    std::string taken = "127.0.0.1:" + std::to_string(first.port());
    Ran second = run_exporter({"--listen", taken});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err,
              "Version: 1.2.0\nCannot listen on " + taken + ": Address already in use\n");
}

}  // namespace
