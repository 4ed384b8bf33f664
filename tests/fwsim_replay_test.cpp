// Record and replay, end to end: the real program run with -t against
// ecat-fwsim, its trace played back by ecat-fwsim --replay against a second
// run of the program; a difference found at the right line; traces that
// cannot be read; a run ended by a signal leaves a complete trace; a trace
// turned into a script with the recipe in docs/simulator.md.
#include <regex>

#include <sys/socket.h>
#include <sys/un.h>

#include "fwsim_harness.h"
#include "machine_load.h"

namespace {

const std::string MAC = "02:00:00:00:00:01";

// Runs the program with -t against the simulator in dir until the boot is
// done and 20 exchanges have passed, types keys (if any) on the way, and
// leaves with x. Gives the trace's path.
std::string record(const SimDir& dir, const std::string& keys = "") {
    const std::string trace = dir.file("trace.txt");
    Simulator sim(dir, {"--state-step-ms", "50"});
    EXPECT_TRUE(sim.wait_ready()) << sim.process().err();
    std::unique_ptr<PtyRun> program =
        start_program(dir, {"-m", MAC, "-f", dir.file("flash.bin"), "-t", trace}, true);
    EXPECT_TRUE(sim.wait_for_log("ep14: boot done")) << sim.log();
    if (!keys.empty()) {
        EXPECT_TRUE(sim.wait_for_log("ep13 #5: "));
        program->type(keys);
    }
    EXPECT_TRUE(sim.wait_for_log("ep13 #20: ")) << sim.log();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0) << program->err();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(count_of(sim.log(), "MISMATCH"), 0u) << sim.log();
    return trace;
}

struct Replayed {
    int status;
    std::string err;
    std::string log;
};

// Plays trace against a fresh run of the program (-m mac, a flash file that
// does not exist yet, as in the recording). err_end: the last bytes that
// the simulator's standard error must come to, waited for.
// With reconnecting, the program runs with -r.
Replayed replay(const std::string& trace, std::vector<std::string> sim_args,
                const std::string& mac = MAC, const std::string& err_end = "",
                bool reconnecting = false) {
    SimDir dir;
    sim_args.insert(sim_args.begin(), {"--replay", trace});
    Simulator sim(dir, sim_args);
    EXPECT_TRUE(sim.wait_ready()) << sim.process().err();
    std::vector<std::string> args = {"-m", mac, "-f", dir.file("flash.bin")};
    if (reconnecting)
        args.push_back("-r");
    std::unique_ptr<PtyRun> program = start_program(dir, args, true);
    int status = sim.process().wait_exit();
    if (!err_end.empty()) {
        EXPECT_TRUE(sim.process().wait_for_err(err_end)) << sim.process().err();
    }
    Replayed result{status, sim.process().err(), sim.log()};
    // The simulator is gone, so the dashboard's next exchange fails; with
    // -r the program waits for it to come back, until x.
    if (reconnecting) {
        EXPECT_TRUE(program->wait_for_out("Waiting for the firmware... (")) << program->out();
        program->type("x");
    }
    EXPECT_EQ(program->wait_exit(), 0);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Line number (from 1) of the first line of the file that contains needle.
int line_with(const std::string& path, const std::string& needle) {
    std::vector<std::string> lines = lines_of(read_text(path));
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos)
            return static_cast<int>(i + 1);
    return 0;
}

TEST(FwsimReplay, ARecordedRunPlaysBackAgainstASecondRun) {
    SimDir recording;
    std::string trace = record(recording);
    for (const char* speed : {"fast", "traced"}) {
        SCOPED_TRACE(speed);
        Replayed r = replay(trace, {"--replay-speed", speed});
        EXPECT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(count_of(r.log, "MISMATCH"), 0u) << r.log;
        EXPECT_NE(r.log.find("replay " + trace + ": passed, "), std::string::npos) << r.log;
        // Every message of the trace was played: 20 exchanges at least.
        EXPECT_GE(count_of(r.log, "ep13 replay "), 40u) << r.log;
    }
}

TEST(FwsimReplay, AnotherMacAddressFailsAtTheMacReply) {
    SimDir recording;
    std::string trace = record(recording);
    int line = line_with(trace, " # mac reply 02:00:00:00:00:01");
    ASSERT_GT(line, 0);
    Replayed r = replay(trace, {"--replay-speed", "fast"}, "02:00:00:00:00:02",
                        "  got      f4 01 00 00 02 00 00 00 00 02\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ecat-fwsim: replay failed: " + trace + ":" + std::to_string(line) +
                         ": ep14 tx mismatch, first difference at byte 9\n"
                         "  expected f4 01 00 00 02 00 00 00 00 01\n"
                         "  got      f4 01 00 00 02 00 00 00 00 02\n");
    EXPECT_EQ(count_of(r.log, "MISMATCH"), 1u) << r.log;
}

TEST(FwsimReplay, WordsSentByKeysDifferUnlessIgnored) {
    SimDir recording;
    std::string trace = record(recording, "BB");
    Replayed compared = replay(trace, {"--replay-speed", "fast"}, MAC, "\n  got      64 00");
    EXPECT_EQ(compared.status, 1);
    EXPECT_NE(compared.err.find(": ep13 tx mismatch, first difference at byte 8\n"
                                "  expected 64 00 00 00 00 00 00 00 0"),
              std::string::npos)
        << compared.err;
    Replayed ignored = replay(trace, {"--replay-speed", "fast", "--replay-linux-in", "ignore"});
    EXPECT_EQ(ignored.status, 0) << ignored.err;
}

// A trace written by hand: one MAC request, then a second one 1.2 s
// later; the replies may carry any address.
const std::string HAND_TRACE =
    "0 ep14 tx 58 58020000 0300 00*52 # handshake\n"
    "100 ep14 rx 58 58020000 0300 54657374 00*38 312e30 00*7 # type Test, version 1.0\n"
    "200 ep14 rx 8 f5010000 00000000\n"
    "300 ep14 tx 10 f4010000 ..*6\n"
    "1200300 ep14 rx 8 f5010000 00000000\n"
    "1200400 ep14 tx 10 f4010000 ..*6\n";

// Seconds since the simulator's start of the first log line with needle.
double log_time(const std::string& log, const std::string& needle) {
    for (const std::string& line : lines_of(log))
        if (line.find(needle) != std::string::npos)
            return std::stod(line);
    return -1;
}

TEST(FwsimReplay, TracedPacingKeepsTheGapsBetweenFirmwareMessages) {
    SimDir dir;
    std::string trace = dir.file("hand.txt");
    write_text(trace, HAND_TRACE);
    Replayed r = replay(trace, {});
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    double first = log_time(r.log, trace + ":4: got 10 bytes");
    double second = log_time(r.log, trace + ":5: sent 8 bytes");
    ASSERT_GE(first, 0) << r.log;
    // A lower bound only: a loaded machine can make it later, never sooner.
    EXPECT_GE(second - first, 1.1) << r.log;

    Replayed fast = replay(trace, {"--replay-speed", "fast"}, "02:00:00:00:00:99");
    EXPECT_EQ(fast.status, 0) << fast.err << fast.log;
}

TEST(FwsimReplay, OnlyTheLastRunOfAFileIsPlayed) {
    SimDir dir;
    std::string trace = dir.file("two-runs.txt");
    // The first run wants an address that no program here has.
    write_text(trace,
               "# ecat-companion 1.2.0 trace, pid 1, started 2024-01-01 00:00:00 UTC\n"
               "0 ep14 tx 58 58020000 0300 00*52\n"
               "10 ep14 rx 58 58020000 0300 00*52\n"
               "20 ep14 rx 8 f5010000 00000000\n"
               "30 ep14 tx 10 f4010000 ffffffff ffff\n"
               "# ecat-companion 1.2.0 trace, pid 2, started 2024-01-01 00:01:00 UTC\n" +
                   HAND_TRACE);
    Replayed r = replay(trace, {"--replay-speed", "fast"});
    EXPECT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_NE(r.log.find(trace + ":12: got 10 bytes"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(trace + ":5:"), std::string::npos) << r.log;
}

TEST(FwsimReplay, ATraceThatCannotBeReadIsRefusedWithStatus2) {
    SimDir recording;
    std::string recorded = read_text(record(recording));
    const std::string head =
        "# ecat-companion 1.2.0 trace, pid 1, started 2024-01-01 00:00:00 UTC\n";
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // after "PATH"
    };
    const Case cases[] = {
        {"cut short", recorded.substr(0, recorded.size() - 10),
         ":" + std::to_string(count_of(recorded, "\n")) +
             ": the last line has no line end: the trace is cut short"},
        {"hex cut short", head + "20 ep14 tx 58 58020000 0300\n",
         ":2: 58 bytes announced, 6 given: the line is cut short or garbled"},
        {"time", head + "2x0 ep14 tx 4 00000000\n", ":2: '2x0' is not a time in microseconds"},
        {"endpoint", head + "20 ep15 tx 4 00000000\n",
         ":2: 'ep15' is not an endpoint that can be played (ep13 or ep14)"},
        {"kind", head + "20 ep14 tz 4 00000000\n",
         ":2: 'tz' is not a kind of trace line (tx, rx, hang-up, or a note such as open)"},
        {"hex", head + "20 ep14 tx 4 0000000g\n", ":2: '0000000g' is not hexadecimal"},
        {"wildcard sent", head + "20 ep14 rx 4 00 .. 00 00\n",
         ":2: '..' stands only in the program's messages (tx): a firmware message is sent"},
        {"size", head + "20 ep14 rx 300 00*300\n",
         ":2: '300' is not a message size (0 to 260 bytes)"},
        {"no messages", head + "10 ep14 open # local 1030\n", ":1: no messages to replay"},
        {"empty", "", ": no messages to replay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        std::string trace = dir.file("trace.txt");
        write_text(trace, c.text);
        RunOptions options;
        options.args = {"--dir", dir.path(), "--replay", trace};
        options.stdin_from_pty = false;
        PtyRun sim(ECAT_FWSIM_BIN, options);
        EXPECT_EQ(sim.wait_exit(), 2);
        sim.wait_for_err(c.message + "\n");
        EXPECT_EQ(sim.err(), "ecat-fwsim: " + trace + c.message + "\n");
        EXPECT_FALSE(exists(dir.file("rpmsg-raw.2.14"))) << "a refused trace listens nowhere";
    }
    SimDir dir;
    RunOptions options;
    options.args = {"--dir", dir.path(), "--replay", dir.file("missing.txt")};
    options.stdin_from_pty = false;
    PtyRun sim(ECAT_FWSIM_BIN, options);
    EXPECT_EQ(sim.wait_exit(), 2);
    sim.wait_for_err(": cannot be read\n");
    EXPECT_EQ(sim.err(), "ecat-fwsim: " + dir.file("missing.txt") + ": cannot be read\n");
}

TEST(FwsimReplay, ReplayOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a fragment
    };
    SimDir dir;
    write_text(dir.file("t.txt"), HAND_TRACE);
    const Case cases[] = {
        {{"--replay", dir.file("t.txt"), "--replay-speed", "slow"},
         1,
         "--replay-speed wants traced or fast, not 'slow'"},
        {{"--replay", dir.file("t.txt"), "--replay-linux-in", "maybe"},
         1,
         "--replay-linux-in wants compare or ignore, not 'maybe'"},
        {{"--replay", dir.file("t.txt"), "--script", dir.file("t.txt")},
         1,
         "--script and --replay each play the firmware's side: give one of them"},
        {{"--trace-to-pcapng", dir.file("t.txt")},
         1,
         "--trace-to-pcapng wants a trace and the pcapng file to write"},
        {{"--trace-to-pcapng", dir.file("t.txt"), dir.file("t.pcapng"), "--replay",
          dir.file("t.txt")},
         1,
         "--trace-to-pcapng converts a trace and exits: give it without --script, --replay or "
         "--restart-after-ms"},
        {{"--trace-to-pcapng", dir.file("t.txt"), dir.file("t.pcapng"), "--pcapng-link-type",
          "146"},
         1,
         "--pcapng-link-type wants a whole number from 147 to 162, not '146'"},
        {{"--help"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunOptions options;
        options.args = c.args;
        options.stdin_from_pty = false;
        PtyRun sim(ECAT_FWSIM_BIN, options);
        EXPECT_EQ(sim.wait_exit(), c.status);
        if (!c.err.empty())
            sim.wait_for_err(c.err);
        EXPECT_NE(sim.err().find(c.err), std::string::npos) << sim.err();
        if (c.status == 0) {
            sim.wait_for_out("show this text\n");
            for (const char* option :
                 {"--replay FILE", "--replay-speed", "--replay-linux-in", "--trace-max-gap-ms MS",
                  "--trace-to-pcapng TRACE OUT", "--pcapng-link-type N"})
                EXPECT_NE(sim.out().find(option), std::string::npos) << option;
        }
    }
}

// The message lines of a trace, by endpoint and direction.
struct TraceCounts {
    size_t pd_tx = 0, pd_rx = 0, service_tx = 0, service_rx = 0;
    std::string last_pd, last_service;  // message lines
};

TraceCounts count_messages(const std::string& text) {
    TraceCounts counts;
    const std::regex message("[0-9]+ (ep1[34]) (tx|rx) [0-9]+[ 0-9a-f*]*( # .*)?");
    for (const std::string& line : lines_of(text)) {
        std::smatch match;
        if (!std::regex_match(line, match, message))
            continue;
        bool pd = match[1] == "ep13";
        bool tx = match[2] == "tx";
        (pd ? (tx ? counts.pd_tx : counts.pd_rx) : (tx ? counts.service_tx : counts.service_rx))++;
        (pd ? counts.last_pd : counts.last_service) = line;
    }
    return counts;
}

TEST(FwsimReplay, ARunEndedBySignalLeavesATraceCompleteToItsLastMessage) {
    for (int signo : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signo));
        SimDir dir;
        const std::string trace = dir.file("trace.txt");
        {
            // The fifth request gets no reply: the program waits in its read.
            Simulator sim(dir, {"--pd-fault", "none@5"});
            ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
            std::unique_ptr<PtyRun> program =
                start_program(dir, {"-m", MAC, "-f", dir.file("flash.bin"), "-t", trace}, true);
            ASSERT_TRUE(sim.wait_for_log("ep14: boot done")) << sim.log();
            ASSERT_TRUE(sim.wait_for_log("ep13 #5: ")) << sim.log();
            // What the program has stored is in the file while it runs; it
            // is killed once its last message is there.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                TraceCounts now = count_messages(read_text(trace));
                if (now.pd_tx == 5 &&
                    now.last_service.ends_with(" ep14 tx 4 00000000 # status done"))
                    break;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_text(trace);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            kill(program->pid(), signo);
            EXPECT_EQ(program->wait_exit(), 128 + signo);
            EXPECT_EQ(sim.stop(), 0);
        }
        std::string text = read_text(trace);
        // Whole lines, then at most a blank tail.
        size_t content_end = text.find_last_not_of('\n');
        ASSERT_NE(content_end, std::string::npos);
        ASSERT_EQ(text[content_end + 1], '\n');
        for (const std::string& line : lines_of(text.substr(0, content_end + 1)))
            EXPECT_TRUE(line[0] == '#' ||
                        std::regex_match(line, std::regex("[0-9]+ ep1[34] [a-z-]+( .*)?")))
                << line;
        TraceCounts counts = count_messages(text);
        EXPECT_EQ(counts.pd_tx, 5u);
        EXPECT_EQ(counts.pd_rx, 4u);
        EXPECT_NE(counts.last_pd.find(" ep13 tx 44 64000000 00*40 # pd request"), std::string::npos)
            << counts.last_pd;
        EXPECT_EQ(counts.service_tx, counts.service_rx);
        EXPECT_GE(counts.service_rx, 12u);  // handshake, MAC, 5 reads, 5 writes

        // And it plays back: the program is left waiting for reply 5 again.
        Replayed r = replay(trace, {"--replay-speed", "fast"});
        EXPECT_EQ(r.status, 0) << r.err << r.log;
    }
}

// A run with -r through two restarts of the firmware: each hang-up has its
// own line, and the trace plays back against a second run with -r,
// restarts and all, at either speed; written the way older traces wrote a
// hang-up (an empty rx), it still does.
// Records a run with -r through three firmware runs (two restarts) into
// dir's trace.txt; gives its path.
std::string record_restarts(const SimDir& recording) {
    const std::string trace = recording.file("trace.txt");
    Simulator sim(recording, {"--state-step-ms", "50", "--restart-after-ms", "400"});
    EXPECT_TRUE(sim.wait_ready()) << sim.process().err();
    std::unique_ptr<PtyRun> program = start_program(
        recording, {"-r", "-m", MAC, "-f", recording.file("flash.bin"), "-t", trace}, true);
    EXPECT_TRUE(sim.wait_for_log("ep14: boot done", 30000, 3)) << sim.log();
    EXPECT_TRUE(sim.wait_for_log("ep13 #5: ", 30000, 3)) << sim.log();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0) << program->err();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(count_of(sim.log(), "MISMATCH"), 0u) << sim.log();
    return trace;
}

TEST(FwsimReplay, ARunThroughFirmwareRestartsPlaysBack) {
    SimDir recording;
    const std::string trace = record_restarts(recording);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string text = read_text(trace);
    // Each restart is a hang-up, seen on whichever endpoint noticed it first.
    size_t hang_ups = count_of(text, " hang-up # the firmware hung up\n");
    EXPECT_GE(hang_ups, 2u) << text;
    EXPECT_EQ(count_of(text, " rx 0"), 0u) << text;
    EXPECT_NE(text.find("\n# microseconds endpoint tx|rx|hang-up bytes hex # what\n"),
              std::string::npos);
    size_t opens = count_of(text, " ep14 open # local ");
    ASSERT_GE(opens, 3u);

    std::string old_style = recording.file("old-style.txt");
    write_text(
        old_style,
        std::regex_replace(std::regex_replace(text, std::regex(" hang-up # the firmware hung up\n"),
                                              " rx 0 # empty\n"),
                           std::regex("tx\\|rx\\|hang-up"), "tx|rx"));
    struct Case {
        const char* speed;
        std::string trace;
    };
    for (const Case& c : {Case{"fast", trace}, Case{"traced", trace}, Case{"fast", old_style}}) {
        SCOPED_TRACE(std::string(c.speed) + " " + c.trace);
        // A generous wait for each reply, and for the program to close its
        // endpoints when the firmware goes: a loaded machine is slow.
        Replayed r = replay(c.trace, {"--replay-speed", c.speed, "--reply-timeout-ms", "10000"},
                            MAC, "", true);
        EXPECT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(count_of(r.log, "MISMATCH"), 0u) << r.log;
        // Every hang-up traced is played; a send the firmware's going made
        // fail is played as a hang-up too.
        EXPECT_GE(count_of(r.log, ": hung up, as traced"), hang_ups) << r.log;
        // The program came back after each restart: three firmware runs at
        // least, as recorded. (A restart may show as a hang-up on either
        // endpoint or on both, whichever the program noticed before it
        // closed the other.)
        EXPECT_GE(count_of(r.log, "ep14: run "), 3u) << r.log;
        EXPECT_NE(r.log.find("replay " + c.trace + ": passed, "), std::string::npos) << r.log;
    }
}

// A program that connects to an endpoint and leaves before a word (as the
// program does when it finds one endpoint and not yet the other) is no
// difference from the trace: the replay waits for its next connection.
TEST(FwsimReplay, AConnectionLeftBeforeAWordIsNoDifference) {
    SimDir recording;
    const std::string trace = record(recording);
    SimDir dir;
    Simulator sim(dir, {"--replay", trace, "--replay-speed", "fast"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    for (int ept : {14, 13}) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", sim.socket_path(ept).c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    ASSERT_TRUE(sim.wait_for_log("the program closed the endpoint before a message", 10000, 2))
        << sim.log();
    std::unique_ptr<PtyRun> program =
        start_program(dir, {"-m", MAC, "-f", dir.file("flash.bin")}, true);
    EXPECT_EQ(sim.process().wait_exit(), 0) << sim.process().err() << sim.log();
    EXPECT_EQ(sim.process().err(), "");
    const std::string log = sim.log();
    EXPECT_EQ(count_of(log, "the program closed the endpoint before a message"), 2u) << log;
    EXPECT_NE(log.find("replay " + trace + ": passed, "), std::string::npos) << log;
    EXPECT_EQ(program->wait_exit(), 0);
}

// The program waiting with -r before the simulator is there, on a machine
// loaded as by a parallel build, the simulator then replaying a run through
// restarts at full speed: round after round, the replay passes. (The
// program opens both endpoints or none: seeing the service endpoint before
// the other exists, it connects and leaves again.)
TEST(FwsimReplay, AWaitingProgramPlaysBackRestartsOnALoadedMachine) {
    SimDir recording;
    const std::string trace = record_restarts(recording);
    ASSERT_FALSE(::testing::Test::HasFailure());
    MachineLoad load;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        SimDir dir;
        std::unique_ptr<PtyRun> program =
            start_program(dir, {"-r", "-m", MAC, "-f", dir.file("flash.bin")}, true);
        ASSERT_TRUE(program->wait_for_out("Waiting for the firmware... (", 30000))
            << program->out();
        Simulator sim(dir,
                      {"--replay", trace, "--replay-speed", "fast", "--reply-timeout-ms", "10000"});
        EXPECT_EQ(sim.process().wait_exit(60000), 0) << sim.process().err() << sim.log();
        EXPECT_EQ(sim.process().err(), "");
        EXPECT_NE(sim.log().find("replay " + trace + ": passed, "), std::string::npos) << sim.log();
        program->type("x");
        EXPECT_EQ(program->wait_exit(), 0);
    }
}

// An empty rx last on its endpoint: a hang-up in a trace that has no
// hang-up lines (an older one, or one written by hand), an empty message
// in one that has.
TEST(FwsimReplay, AnEmptyRxLastIsAHangUpOnlyInTracesWithoutHangUpLines) {
    const std::string head =
        "# ecat-companion 1.2.0 trace, pid 1, started 2024-01-01 00:00:00 UTC\n";
    const std::string lines =
        "0 ep14 tx 58 58020000 0300 00*52\n"
        "10 ep14 rx 58 58020000 0300 00*52\n"
        "20 ep14 rx 0\n";
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"written by hand", lines, "ep14 replay TRACE:3: hung up, as traced"},
        {"older", head + "# microseconds endpoint tx|rx bytes hex # what\n" + lines,
         "ep14 replay TRACE:5: hung up, as traced"},
        {"with hang-up lines",
         head + "# microseconds endpoint tx|rx|hang-up bytes hex # what\n" + lines,
         "ep14 replay TRACE:5: sent 0 bytes []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        std::string trace = dir.file("trace.txt");
        write_text(trace, c.text);
        Replayed r = replay(trace, {"--replay-speed", "fast"});
        EXPECT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_NE(r.log.find(std::regex_replace(c.logged, std::regex("TRACE"), trace)),
                  std::string::npos)
            << r.log;
    }
}

// The recipe (docs/simulator.md) that turns the service endpoint's part of a trace
// into a script for --script.
const std::string TRACE_TO_SCRIPT =
    "sed -n -E 's/^[0-9]+ ep14 rx [0-9]+ ([^#]*).*/send   \\1/p; "
    "s/^[0-9]+ ep14 tx [0-9]+ ([^#]*).*/expect \\1/p' trace.txt | tail -n +3 > script.txt";

TEST(FwsimReplay, ATraceTurnsIntoAScript) {
    SimDir recording;
    record(recording);
    std::string command = "cd '" + recording.path() + "' && " + TRACE_TO_SCRIPT;
    ASSERT_EQ(system(command.c_str()), 0);
    std::string script = recording.file("script.txt");
    std::vector<std::string> steps = lines_of(read_text(script));
    ASSERT_GE(steps.size(), 22u);  // MAC, 5 reads, 5 writes: a send and an expect each
    EXPECT_EQ(steps[0], "send   f5010000 00000000 ");
    EXPECT_EQ(steps[1], "expect f4010000 02000000 0001 ");

    SimDir dir;
    Simulator sim(dir, {"--script", script});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    std::unique_ptr<PtyRun> program =
        start_program(dir, {"-m", MAC, "-f", dir.file("flash.bin")}, true);
    EXPECT_EQ(sim.process().wait_exit(), 0) << sim.process().err() << sim.log();
    EXPECT_NE(sim.log().find("passed, " + std::to_string(steps.size()) + " steps"),
              std::string::npos)
        << sim.log();
    EXPECT_EQ(program->wait_exit(), 0);
}

}  // namespace
