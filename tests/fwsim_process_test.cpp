// ecat-fwsim as a process: where it listens, what it refuses to start on,
// how it stops, and its command line.
#include <sys/socket.h>
#include <sys/un.h>

#include "fwsim_harness.h"

namespace {

bool accepts_connections(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Runs the simulator with exactly args and gives its exit status.
int run_to_end(std::vector<std::string> args, std::string* err,
               std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.stdin_from_pty = false;
    PtyRun sim(ECAT_FWSIM_BIN, options);
    int status = sim.wait_exit();
    *err = sim.err();
    return status;
}

TEST(FwsimProcess, StopSignalsRemoveTheSocketsAndExitZero) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        SimDir dir;
        Simulator sim(dir);
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        EXPECT_EQ(sim.stop(signo), 0);
        EXPECT_FALSE(exists(sim.socket_path(13)));
        EXPECT_FALSE(exists(sim.socket_path(14)));
        EXPECT_NE(sim.log().find("stopped by signal " + std::to_string(signo)), std::string::npos);
    }
}

TEST(FwsimProcess, ASecondSimulatorOnTheSameDirectoryIsRefused) {
    SimDir dir;
    Simulator first(dir);
    ASSERT_TRUE(first.wait_ready()) << first.process().err();
    std::string err;
    EXPECT_EQ(run_to_end({"--dir", dir.path()}, &err), 1);
    EXPECT_NE(err.find("another simulator (process " + std::to_string(first.process().pid()) +
                       ") already serves " + dir.path()),
              std::string::npos)
        << err;
    // The first one goes on undisturbed.
    EXPECT_TRUE(accepts_connections(first.socket_path(14)));
    EXPECT_TRUE(first.wait_for_log("ep14: run 1: program connected"));
    EXPECT_EQ(first.stop(), 0);
}

TEST(FwsimProcess, SocketsLeftByAKilledSimulatorDoNotBlockTheNext) {
    SimDir dir;
    {
        Simulator killed(dir);
        ASSERT_TRUE(killed.wait_ready()) << killed.process().err();
        EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(is_socket(killed.socket_path(13)));
        ASSERT_FALSE(accepts_connections(killed.socket_path(13)));
    }
    Simulator next(dir);
    ASSERT_TRUE(next.wait_ready()) << next.process().err();
    EXPECT_TRUE(accepts_connections(next.socket_path(13)));
    EXPECT_TRUE(next.wait_for_log("ep13: run 1: program connected")) << next.log();
}

TEST(FwsimProcess, AnEndpointServedByAnotherProcessIsNotTakenOver) {
    SimDir dir;
    FakeEndpoint other(dir, 14);
    std::string err;
    EXPECT_EQ(run_to_end({"--dir", dir.path()}, &err), 1);
    EXPECT_NE(err.find("another process already serves " + dir.file("rpmsg-raw.2.14")),
              std::string::npos)
        << err;
    EXPECT_TRUE(accepts_connections(dir.file("rpmsg-raw.2.14")));
    EXPECT_FALSE(exists(dir.file("rpmsg-raw.2.13")));
}

TEST(FwsimProcess, TheDirectoryIsCreatedPrivateAndMustStaySo) {
    SimDir parent;
    {
        // Missing: created 0700, so the program accepts it.
        const std::string dir = parent.file("new");
        RunOptions options;
        options.args = {"--dir", dir};
        options.stdin_from_pty = false;
        PtyRun sim(ECAT_FWSIM_BIN, options);
        for (int i = 0; i < 2000 && !is_socket(dir + "/rpmsg-raw.2.14"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        kill(sim.pid(), SIGTERM);
        EXPECT_EQ(sim.wait_exit(), 0);
    }
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    const std::string shared = parent.file("shared");
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), 0770);
    const std::string plain_file = parent.file("file");
    write_text(plain_file, "");
    const Case cases[] = {
        {"group-writable", shared, shared + " is writable by group or others"},
        {"not a directory", plain_file, plain_file + " is not a directory"},
        {"parent missing", parent.file("a/b"), "cannot create " + parent.file("a/b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(run_to_end({"--dir", c.path}, &err), 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(FwsimProcess, WithoutDirTheStandInsDirectoryIsServed) {
    SimDir dir;
    RunOptions options;
    options.env["RPMSG_SIM_DIR"] = dir.path();
    options.stdin_from_pty = false;
    PtyRun sim(ECAT_FWSIM_BIN, options);
    // The log goes to standard error by default.
    ASSERT_TRUE(sim.wait_for_err("serving " + dir.path())) << sim.err();
    EXPECT_TRUE(is_socket(dir.file("rpmsg-raw.2.13")));
    EXPECT_TRUE(is_socket(dir.file("rpmsg-raw.2.14")));
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}

// A bad command line ends with status 1, as with the other programs; a
// script that cannot be read, with 2.
TEST(FwsimProcess, BadCommandLinesAreRefusedWithStatusOne) {
    SimDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status = 1;
    };
    const Case cases[] = {
        // An unknown option is named as such whatever follows it.
        {{"--frobnicate", "1"}, "unknown option '--frobnicate'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--frobnicate=1"}, "unknown option '--frobnicate'"},
        {{"--type", "x"}, "unknown option '--type'"},
        {{"--version=2"}, "--version takes no value"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--state"}, "--state wants a value"},
        {{"--state", "256"}, "--state wants a whole number from 0 to 255, not '256'"},
        {{"--state-step-ms=-5"}, "--state-step-ms wants a whole number"},
        {{"--nvm-size", "11"}, "--nvm-size wants a whole number from 12 to"},
        {{"--nvm-size", "1k"}, "not '1k'"},
        {{"--device-version", "1234567890"},
         "--device-version '1234567890' is longer than the 9 characters"},
        {{"--device-type", std::string(43, 't')}, "is longer than the 42 characters"},
        {{"--pd-fault", "cmd"}, "--pd-fault wants KIND@N"},
        {{"--pd-fault", "late@3"}, "unknown --pd-fault kind 'late'"},
        {{"--pd-fault", "cmd@0"}, "--pd-fault's N wants a whole number from 1"},
        {{"--handshake-fault", "long"}, "unknown --handshake-fault kind 'long'"},
        {{"--script", dir.file("missing.txt")}, dir.file("missing.txt") + ": cannot be read", 2},
        {{"--restart-after-ms", "0"}, "--restart-after-ms wants a whole number from 1 to"},
        {{"--restart-after-ms", "100", "--script", dir.file("any.txt")},
         "--restart-after-ms restarts after a boot, and --script or --replay has none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--dir", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err;
        EXPECT_EQ(run_to_end(args, &err), c.status);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(exists(dir.file("rpmsg-raw.2.14"))) << "a refused start listens nowhere";
    }
    // Limits themselves are fine: a 42-character type, a 9-character version.
    SimDir ok_dir;
    Simulator sim(ok_dir, {"--device-type", std::string(42, 't'), "--device-version", "123456789"});
    EXPECT_TRUE(sim.wait_ready()) << sim.process().err();
}

// --version is the project's, as with every program of it; it starts
// nothing. The simulated firmware keeps a version of its own.
TEST(FwsimProcess, VersionPrintsTheProjectsVersionAndStartsNothing) {
    SimDir dir;
    RunOptions options;
    options.args = {"--dir", dir.path(), "--version"};
    options.stdin_from_pty = false;
    PtyRun sim(ECAT_FWSIM_BIN, options);
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_EQ(sim.out(), "ecat-fwsim 1.2.0\n");
    EXPECT_EQ(sim.err(), "");
    EXPECT_FALSE(exists(dir.file("rpmsg-raw.2.14")));
}

TEST(FwsimProcess, HelpDocumentsEveryOption) {
    RunOptions options;
    options.args = {"--help"};
    options.stdin_from_pty = false;
    PtyRun sim(ECAT_FWSIM_BIN, options);
    EXPECT_EQ(sim.wait_exit(), 0);
    for (const char* option : {"--dir", "--log", "--device-type", "--device-version", "--version",
                               "--state ", "--state-step-ms", "--nvm-size", "--nvm-write-ms",
                               "--reply-timeout-ms", "--pd-fault", "--handshake-fault", "--script",
                               "--restart-after-ms", "RPMSG_SIM_DIR", "send HEX", "expect HEX"})
        EXPECT_NE(sim.out().find(option), std::string::npos) << option;
}

}  // namespace
