// ecat-ctl against a control server in this process: each exit status, its
// output byte for byte, the default socket paths, a watch streamed line by
// line until the companion ends it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/server.h"
#include "control_loop.h"
#include "exec_target.h"
#include "json_value.h"

namespace {

// CLOCK_MONOTONIC now, in microseconds.
inline int64_t monotonic_now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::array<uint32_t, PD_WORDS> g_words{};

void set_word(size_t index, uint32_t value) { g_words[index] = value; }
void read_words(uint32_t* words) { std::copy(g_words.begin(), g_words.end(), words); }

struct CtlResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs ecat-ctl with args and env (added to a bare environment) while the
// server is served; `meanwhile` runs once per loop turn, the exit status
// comes when the program has ended.
CtlResult run_ctl(std::vector<std::string> args, std::vector<std::string> env = {},
                  const std::function<void()>& meanwhile = nullptr) {
    std::vector<std::string> argv{ECAT_CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string file = prepare_exec(argv, env);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(file.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    CtlResult result;
    bool out_open = true, err_open = true;
    auto drain = [](int fd, std::string* into, bool* open) {
        pollfd p{fd, POLLIN, 0};
        while (*open && poll(&p, 1, 0) > 0) {
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                *open = false;
                break;
            }
            into->append(buffer, static_cast<size_t>(n));
        }
    };
    EXPECT_TRUE(pump_until([&] {
        if (meanwhile)
            meanwhile();
        drain(out[0], &result.out, &out_open);
        drain(err[0], &result.err, &err_open);
        return !out_open && !err_open;
    })) << "ecat-ctl did not end";
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = program_stderr(result.err);
    return result;
}

class Ctl : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override {
        char name[] = "/tmp/ctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/core2.sock";
        g_words.fill(0);
        ASSERT_EQ(control_open(path.c_str(), ControlHooks{set_word, read_words, nullptr}), 0);
    }
    void TearDown() override {
        control_close();
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }
};

ControlSnapshot snapshot(uint64_t sequence, uint8_t state) {
    ControlSnapshot s{};
    s.sequence = sequence;
    s.time_us = sequence * 1000;
    s.monotonic_us = monotonic_now_us();  // as the exchange's own reading gives it
    s.state = state;
    for (uint32_t i = 0; i < PD_WORDS; ++i) {
        s.linux_in[i] = g_words[i];
        s.linux_out[i] = i;
    }
    return s;
}

TEST_F(Ctl, AnOkReplyIsPrintedAndGivesZero) {
    CtlResult r = run_ctl({"--socket", path, "set", "IN", "2", "0x10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true,\"linux_in\":[0,0,16,0,0,0,0,0,0,0]}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(g_words[2], 16u);
}

TEST_F(Ctl, AnErrorReplyIsPrintedAndGivesOne) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const Case cases[] = {
        {{"get"}, "{\"ok\":false,\"error\":\"no exchange yet\"}\n"},
        {{"set", "IN", "10", "1"}, "{\"ok\":false,\"error\":\"word index must be 0 to 9\"}\n"},
        {{"reboot"},
         "{\"ok\":false,\"error\":\"unknown command (status, get, set, watch, wait-state, "
         "wait-out, wait-in)\"}\n"},
        {{"watch", "soon"}, "{\"ok\":false,\"error\":\"EVERY_MS must be a 32-bit number\"}\n"},
        {{"wait-state", "OP", "0"},
         "{\"ok\":false,\"error\":\"state OPERATIONAL not reached within 0 ms\"}\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--socket", path};
        args.insert(args.end(), c.words.begin(), c.words.end());
        CtlResult r = run_ctl(args);
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Ctl, AnUnreachableSocketGivesTwo) {
    CtlResult r = run_ctl({"--socket", dir + "/none.sock", "status"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ecat-ctl: cannot reach " + dir + "/none.sock: No such file or directory\n");

    // Something listens but closes without a word.
    std::string mute = dir + "/mute.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, mute.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    CtlResult closed = run_ctl({"--socket", mute, "status"}, {}, [&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            close(accept(listener, nullptr, nullptr));
    });
    close(listener);
    EXPECT_EQ(closed.status, 2);
    EXPECT_EQ(closed.err, "ecat-ctl: " + mute + " closed without a reply\n");
}

TEST_F(Ctl, FindsTheSocketOfItsCoreWithoutAPath) {
    // $RUNTIME_DIRECTORY/coreN.sock: this server is core 2's there.
    CtlResult runtime = run_ctl({"status"}, {"RUNTIME_DIRECTORY=" + dir});
    EXPECT_EQ(runtime.status, 0) << runtime.err;
    EXPECT_NE(runtime.out.find("\"ok\":true"), std::string::npos);
    CtlResult other = run_ctl({"--core", "3", "status"}, {"RUNTIME_DIRECTORY=" + dir});
    EXPECT_EQ(other.status, 2);
    // $XDG_RUNTIME_DIR/ecat-companion/coreN.sock.
    control_close();
    ASSERT_EQ(mkdir((dir + "/ecat-companion").c_str(), 0700), 0);
    ASSERT_EQ(control_open((dir + "/ecat-companion/core3.sock").c_str(),
                           ControlHooks{set_word, read_words, nullptr}),
              0);
    CtlResult xdg = run_ctl({"--core", "3", "set", "IN", "0", "7"}, {"XDG_RUNTIME_DIR=" + dir});
    EXPECT_EQ(xdg.status, 0) << xdg.err;
    EXPECT_EQ(g_words[0], 7u);
}

// A socket file left by a companion that was killed: bound, nobody
// listening.
void make_stale_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// Without --socket the first default that answers is taken: a stale socket
// ahead of the live one is passed over (with -v, said so on standard
// error), and when none answers, every one tried is named with its reason.
TEST_F(Ctl, TakesTheFirstDefaultSocketThatAnswers) {
    // The live server is core 2's under XDG_RUNTIME_DIR; a stale one lies
    // under RUNTIME_DIRECTORY, which comes first.
    control_close();
    const std::string runtime = dir + "/runtime";
    const std::string xdg = dir + "/xdg";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((xdg + "/ecat-companion").c_str(), 0700), 0);
    const std::string stale = runtime + "/core2.sock";
    const std::string live = xdg + "/ecat-companion/core2.sock";
    make_stale_socket(stale);
    ASSERT_EQ(control_open(live.c_str(), ControlHooks{set_word, read_words, nullptr}), 0);
    const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + runtime, "XDG_RUNTIME_DIR=" + xdg};

    CtlResult quiet = run_ctl({"set", "IN", "1", "9"}, env);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "{\"ok\":true,\"linux_in\":[0,9,0,0,0,0,0,0,0,0]}\n");
    EXPECT_EQ(quiet.err, "");

    CtlResult verbose = run_ctl({"-v", "set", "IN", "1", "10"}, env);
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "{\"ok\":true,\"linux_in\":[0,10,0,0,0,0,0,0,0,0]}\n");
    EXPECT_EQ(verbose.err,
              "ecat-ctl: " + stale + ": Connection refused\necat-ctl: using " + live + "\n");

    CtlResult named = run_ctl({"--verbose", "--socket", live, "get"}, env);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "ecat-ctl: using " + live + "\n");

    // Core 250: no companion anywhere, also not the board service's.
    make_stale_socket(runtime + "/core250.sock");
    const std::string service = "/run/ecat-companion/core250.sock";
    ASSERT_NE(access(service.c_str(), F_OK), 0) << service << " is there";
    CtlResult none = run_ctl({"--core", "250", "status"}, env);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "ecat-ctl: no control socket of core 250 answers; tried " + runtime +
                            "/core250.sock (Connection refused), " + xdg +
                            "/ecat-companion/core250.sock (No such file or directory), " + service +
                            " (No such file or directory)\n");
    control_close();
    ASSERT_EQ(control_open(path.c_str(), ControlHooks{set_word, read_words, nullptr}), 0);
}

TEST_F(Ctl, WatchPrintsEveryLineUntilTheCompanionEndsIt) {
    int sent = 0;
    CtlResult r = run_ctl({"--socket", path, "watch"}, {}, [&] {
        if (sent < 3 && control_watcher_count() == 1) {
            control_exchange(snapshot(static_cast<uint64_t>(++sent), 8));
        } else if (sent == 3) {
            control_close();  // the companion ends
            ++sent;
        }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int i = 1; i <= 3; ++i)
        expected += "{\"ok\":true,\"sequence\":" + std::to_string(i) +
                    ",\"time_us\":" + std::to_string(i * 1000) +
                    ",\"linux_in\":[0,0,0,0,0,0,0,0,0,0],\"linux_out\":[0,1,2,3,4,5,6,7,8,9],"
                    "\"state\":8,\"state_name\":\"OPERATIONAL\",\"dropped\":0}\n";
    EXPECT_EQ(r.out, expected);
    ASSERT_EQ(control_open(path.c_str(), ControlHooks{set_word, read_words, nullptr}), 0);
}

TEST_F(Ctl, CommandLineHelpVersionAndRefusals) {
    CtlResult version = run_ctl({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ecat-ctl 1.2.0\n");
    CtlResult help = run_ctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find(
                  "Exit status: 0 ok, 1 error reply or bad command line, 2 socket unreachable.\n"),
              std::string::npos);

    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    const Case cases[] = {
        {{}, "ecat-ctl: no command given"},
        {{"--core", "x", "status"}, "ecat-ctl: --core takes a number from 0 to 255, not 'x'\n"},
        {{"--core", "3", "--socket", "/x", "status"},
         "ecat-ctl: give --core or --socket, not both\n"},
        {{"--socket", "/x", "set", std::string(300, '1')},
         "ecat-ctl: the command is longer than 256 bytes\n"},
    };
    for (const Case& c : cases) {
        CtlResult r = run_ctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    }
}

}  // namespace
