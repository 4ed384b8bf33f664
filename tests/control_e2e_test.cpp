// The control socket end to end: the real program in a pseudo-terminal
// against a fake firmware, a client written here on its control socket,
// every reply parsed as JSON; what `set` sends checked as bytes on the
// wire; slow, many, hostile and foreign clients; the socket file's life.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exec_target.h"
#include "json_value.h"
#include "served_run.h"
#include "socket_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A directory that other users may pass through (the socket's own mode
// decides who connects), removed at the end.
struct OpenDir {
    std::string path;
    OpenDir() {
        char name[] = "/tmp/control-e2e-XXXXXX";
        path = mkdtemp(name);
        chmod(path.c_str(), 0711);
    }
    ~OpenDir() {
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Waits (bounded) until a client can connect and gets a status reply.
bool socket_answers(const std::string& path) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        SocketClient c(path);
        if (c.connected() && c.ask("status")["ok"].boolean)
            return true;
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
    }
    return false;
}

int open_fds(pid_t pid) {
    int count = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++count;
    closedir(d);
    return count;
}

// The device state the fake firmware reports, and its LINUX_OUT words:
// word i of the n-th reply is n * 16 + i.
std::atomic<uint8_t> g_device_state{8};

std::optional<Bytes> counting_reply(const Bytes&, int n) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 10; ++i)
        words.push_back(static_cast<uint32_t>(n) * 16 + i);
    return PdResponder::reply_bytes(words, g_device_state.load());
}

struct ControlRun {
    OpenDir socket_dir;
    std::string socket;
    ServedRun served;

    explicit ControlRun(std::vector<std::string> extra = {}, RunOptions options = {})
        : socket(socket_dir.path + "/core2.sock"), served(true, counting_reply) {
        g_device_state = 8;
        std::vector<std::string> args{
            "-m", "00:11:22:33:44:55", "-f", served.flash_path, "--control", socket};
        args.insert(args.end(), extra.begin(), extra.end());
        served.start(args, options);
    }
};

TEST(ControlE2E, EachCommandAnswersFromTheRunningProgram) {
    ControlRun r;
    ASSERT_TRUE(
        r.served.handshake("Dev\x01"
                           "ce \"A\"",
                           "0.1\t"));
    ASSERT_TRUE(r.served.pd->wait_requests(3));
    ASSERT_TRUE(socket_answers(r.socket));
    // One NVM write, one read, one refusal through the service.
    ASSERT_TRUE(r.served.ask(cat({hex("91 01 00 00 02 00 00"), le32(0), le32(2), hex("aa bb")})));
    ASSERT_TRUE(r.served.ask(cat({hex("91 01 00 00 00 00 00"), le32(0), le32(2)})));
    ASSERT_TRUE(r.served.ask(cat({le32(777), le32(0)})));

    SocketClient c(r.socket);
    JsonValue status = c.ask("status");
    EXPECT_TRUE(status["ok"].boolean);
    EXPECT_EQ(status["type"].text,
              "Dev\x01"
              "ce \"A\"");
    EXPECT_EQ(status["version"].text, "0.1\t");
    EXPECT_EQ(status["firmware"].text, "present");
    EXPECT_EQ(status["state"].u64(), 8u);
    EXPECT_EQ(status["state_name"].text, "OPERATIONAL");
    EXPECT_EQ(status["period_ms"].u64(), 50u);
    const JsonValue& counters = status["counters"];
    EXPECT_GE(counters["exchanges"].u64(), 3u);
    EXPECT_EQ(counters["failed_exchanges"].u64(), 0u);
    EXPECT_EQ(counters["nvm_reads"].u64(), 1u);
    EXPECT_EQ(counters["nvm_writes"].u64(), 1u);
    EXPECT_EQ(counters["refused_requests"].u64(), 1u);
    EXPECT_EQ(counters["reconnects"].u64(), 0u);
    const JsonValue& rt = status["round_trip_us"];
    EXPECT_GE(rt["samples"].u64(), 3u);
    EXPECT_EQ(rt["last"].kind, JsonValue::NUMBER);
    EXPECT_LE(rt["median"].u64(), rt["p99"].u64());

    JsonValue get = c.ask("get");
    EXPECT_TRUE(get["ok"].boolean);
    uint64_t n = get["sequence"].u64();
    EXPECT_GE(n, 3u);
    // The firmware's words of that very exchange: its n-th reply.
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(get["linux_out"][i].u64(), n * 16 + i) << i;
        EXPECT_EQ(get["linux_in"][i].u64(), 0u);
    }
    EXPECT_EQ(get["state_name"].text, "OPERATIONAL");
    EXPECT_GT(get["time_us"].u64(), 0u);

    // wait-state: answered once the firmware reports the state.
    g_device_state = 4;
    ASSERT_EQ(c.ask("wait-state SafeOP 20000")["state"].u64(), 4u);
    ASSERT_TRUE(c.send_bytes("wait-state OPERATIONAL 20000\n"));
    g_device_state = 8;
    JsonValue reached = c.reply();
    EXPECT_TRUE(reached["ok"].boolean);
    EXPECT_EQ(reached["state_name"].text, "OPERATIONAL");
    JsonValue late = c.ask("wait-state INIT 1");
    EXPECT_FALSE(late["ok"].boolean);
    EXPECT_EQ(late["error"].text, "state INIT not reached within 1 ms");

    JsonValue bad = c.ask("set IN 10 1");
    EXPECT_FALSE(bad["ok"].boolean);
    EXPECT_EQ(bad["error"].text, "word index must be 0 to 9");
    EXPECT_EQ(r.served.quit(), 0);
}

// The request that the firmware received n-th (from 1), as bytes.
Bytes request_at(PdResponder& pd, size_t n) {
    EXPECT_TRUE(pd.wait_requests(n));
    std::vector<Bytes> all = pd.requests();
    return n <= all.size() ? all[n - 1] : Bytes{};
}

// A set reaches the firmware at once: in the first request after its reply,
// or, when the next request was already on its way as the set was taken
// (the program sends each request before it serves the socket again), in
// the one after that. With a reply queued ahead, the firmware can be one
// more request behind: `behind` 2. Compares the first len characters of
// the hex.
::testing::AssertionResult reaches_next_request(PdResponder& pd, size_t after,
                                                const std::string& hex, size_t behind = 1) {
    std::string seen;
    for (size_t n = after; n <= after + behind; ++n) {
        std::string request = to_hex(request_at(pd, n)).substr(0, hex.size());
        if (request == hex)
            return ::testing::AssertionSuccess();
        seen += "\nrequest " + std::to_string(n) + ": " + request;
    }
    return ::testing::AssertionFailure() << seen;
}

TEST(ControlE2E, SetReachesTheFirmwaresNextRequestAndKeysAndSetShareTheWords) {
    ControlRun r;
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(socket_answers(r.socket));
    SocketClient c(r.socket);

    JsonValue one = c.ask("set IN 3 0xCAFE");
    ASSERT_TRUE(one["ok"].boolean);
    // Every request sent after the reply carries it.
    size_t after = r.served.pd->request_count() + 1;
    EXPECT_TRUE(reaches_next_request(
        *r.served.pd, after,
        "64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 fe ca 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(r.served.run->wait_for_screen("LINUX_IN_3: 0x0000CAFE"));

    JsonValue all = c.ask("set IN 1 2 3 4 5 6 7 8 9 0xFFFFFFFF");
    ASSERT_TRUE(all["ok"].boolean);
    after = r.served.pd->request_count() + 1;
    EXPECT_TRUE(reaches_next_request(
        *r.served.pd, after,
        "64 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 "
        "06 00 00 00 07 00 00 00 08 00 00 00 09 00 00 00 ff ff ff ff"));

    // A key after a set: the key's change is the last and stays; a set
    // after the key wins in turn.
    r.served.run->type("I");  // word 8: 9 + 1
    EXPECT_TRUE(r.served.run->wait_for_screen("LINUX_IN_8: 0x0000000A"));
    // get gives the last exchange: the first one after the key shows it.
    JsonValue words = c.ask("get");
    auto end = Clock::now() + std::chrono::seconds(20);
    while (words["linux_in"][8].u64() != 10 && Clock::now() < end)
        words = c.ask("get");
    EXPECT_EQ(words["linux_in"][8].u64(), 10u);
    EXPECT_EQ(words["linux_in"][0].u64(), 1u);
    EXPECT_EQ(words["linux_in"][9].u64(), 0xFFFFFFFFu);
    ASSERT_TRUE(c.ask("set IN 8 77")["ok"].boolean);
    EXPECT_TRUE(r.served.run->wait_for_screen("LINUX_IN_8: 0x0000004D"));
    EXPECT_EQ(r.served.quit(), 0);
}

TEST(ControlE2E, AWatcherThatDoesNotReadNeverHoldsTheExchangeUp) {
    ControlRun r({"--period-ms", "0"});
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(socket_answers(r.socket));
    SocketClient c(r.socket);
    ASSERT_TRUE(c.send_bytes("watch\n"));
    // The watcher reads nothing while the firmware answers 5,000 more
    // requests: far more snapshots than any buffer between them holds. Had
    // the exchange waited for the watcher, this would not end.
    size_t start = r.served.pd->request_count();
    ASSERT_TRUE(r.served.pd->wait_requests(start + 5000, 30000));
    // Now it reads. One more line after all that was queued tells the count.
    // At most as many lines as could have been queued before the reading
    // began, and then some: a stream without a drop count fails here.
    // The bounds are looked at after every line: the program streams as
    // fast as this reads, and a test slower than the stream (a sanitizer's
    // build) would never see the end of what has come.
    std::vector<JsonValue> lines;
    auto reading_ends = Clock::now() + std::chrono::seconds(20);  // a hang bound
    bool done = false;
    while (!done && c.wait_until([&] {
        c.take();
        return c.has_line();
    })) {
        while (!done && c.has_line()) {
            lines.push_back(parse_json(c.line()).value_or(JsonValue{}));
            done = lines.back()["dropped"].u64() > 0 || lines.size() >= 20000 ||
                   Clock::now() >= reading_ends;
        }
    }
    ASSERT_GE(lines.size(), 2u);
    const JsonValue& first = lines.front();
    const JsonValue& last = lines.back();
    EXPECT_TRUE(last["ok"].boolean);
    EXPECT_GT(last["dropped"].u64(), 0u);
    // Every exchange between the first line and the last is either a line
    // or counted as dropped.
    EXPECT_EQ(last["sequence"].u64() - first["sequence"].u64() + 1,
              lines.size() + last["dropped"].u64() - first["dropped"].u64());
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_GT(lines[i]["sequence"].u64(), lines[i - 1]["sequence"].u64());
    // Nothing blocks the keyboard either.
    EXPECT_EQ(r.served.quit(), 0);
}

TEST(ControlE2E, AtPeriodZeroTheDashboardDrawsAtMostTwentyBlocksASecond) {
    auto started = Clock::now();
    ControlRun r({"--period-ms", "0"});
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(r.served.pd->wait_requests(3000, 30000));
    EXPECT_EQ(r.served.quit(), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string out = r.served.run->out();
    size_t blocks = 0;
    for (size_t at = out.find("Device state:"); at != std::string::npos;
         at = out.find("Device state:", at + 1))
        ++blocks;
    // Not a speed figure: an upper bound that only a program drawing more
    // often than 20 times a second can break (a slow machine loosens it).
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(blocks, static_cast<size_t>(seconds * 20) + 2) << seconds << " s";
    EXPECT_LT(blocks, r.served.pd->request_count());
}

TEST(ControlE2E, AtPeriodZeroEveryKeyTypedReachesTheFirmware) {
    // No idle wait looks at the keyboard here: keys are found by the
    // reply's wait. With a reply queued ahead, many of those waits find the
    // reply there before they look, and the key beside it.
    ControlRun r({"--period-ms", "0"});
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(r.served.pd->wait_requests(200, 30000));
    r.served.pd->send_one_reply_ahead();
    ASSERT_TRUE(r.served.pd->wait_requests(400, 30000));
    r.served.run->type("AAAAABc");
    EXPECT_TRUE(r.served.run->wait_for_screen("LINUX_IN_2: 0xFFFFFFFF"));
    EXPECT_TRUE(r.served.run->wait_for_screen("LINUX_IN_0: 0x00000005"));
    EXPECT_TRUE(r.served.run->wait_for_screen("LINUX_IN_1: 0x00000001"));
    size_t after = r.served.pd->request_count() + 1;
    EXPECT_TRUE(reaches_next_request(
        *r.served.pd, after, "64 00 00 00 05 00 00 00 01 00 00 00 ff ff ff ff 00 00 00 00", 2));
    EXPECT_EQ(r.served.quit(), 0);
}

TEST(ControlE2E, AHundredClientsComeAndGoWithoutADescriptorLeft) {
    ControlRun r;
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(socket_answers(r.socket));
    SocketClient probe(r.socket);
    ASSERT_TRUE(probe.ask("status")["ok"].boolean);
    // A get answers once an exchange is through: the second request comes
    // only after the first reply was taken.
    ASSERT_TRUE(r.served.pd->wait_requests(2, 30000));
    int before = open_fds(r.served.run->pid());
    ASSERT_GT(before, 0);
    for (int round = 0; round < 10; ++round) {
        std::vector<std::unique_ptr<SocketClient>> clients;
        for (int i = 0; i < 10; ++i)
            clients.push_back(std::make_unique<SocketClient>(r.socket));
        for (size_t i = 0; i < clients.size(); ++i) {
            // Some ask and leave, some leave mid-request, some in silence.
            if (i % 3 == 0)
                EXPECT_TRUE(clients[i]->ask("get")["ok"].boolean);
            else if (i % 3 == 1)
                clients[i]->send_bytes("sta");
        }
    }
    auto end = Clock::now() + std::chrono::seconds(20);
    JsonValue status = probe.ask("status");
    while (status["clients"].u64() != 1 && Clock::now() < end)
        status = probe.ask("status");
    EXPECT_EQ(status["clients"].u64(), 1u);
    EXPECT_EQ(open_fds(r.served.run->pid()), before);
    EXPECT_EQ(r.served.quit(), 0);
}

// Under a descriptor limit of 32, forty clients connect and stay: those
// beyond what the limit leaves room for are turned away, and every NVM
// write and read of the firmware is still served.
TEST(ControlE2E, FortyClientsUnderALimitOf32LeaveTheNvmServed) {
    OpenDir socket_dir;
    const std::string socket = socket_dir.path + "/core2.sock";
    ServedRun served(true, counting_reply);
    RunOptions options;
    options.args = {"--nofile=32:32"};
    for (const std::string& word : target_command(ECAT_COMPANION_BIN))
        options.args.push_back(word);
    for (const std::string& word :
         {std::string("-m"), std::string("00:11:22:33:44:55"), std::string("-f"), served.flash_path,
          std::string("--control"), socket})
        options.args.push_back(word);
    options.env["RPMSG_SIM_DIR"] = served.dir.path();
    options.spy_sleep = true;
    served.run = std::make_unique<PtyRun>("/usr/bin/prlimit", options);
    ASSERT_TRUE(served.handshake());
    ASSERT_TRUE(socket_answers(socket));
    std::vector<std::unique_ptr<SocketClient>> clients;
    size_t taken = 0, turned_away = 0;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<SocketClient>(socket));
        ASSERT_TRUE(clients.back()->connected()) << i;
        // One turned away may be closed before its request is sent: its
        // error line is there all the same.
        clients.back()->send_bytes("status\n");
        JsonValue reply = clients.back()->reply();
        if (reply["ok"].boolean)
            ++taken;
        else if (reply["error"].text == "too many clients")
            ++turned_away;
    }
    EXPECT_EQ(taken + turned_away, 40u);
    EXPECT_GT(taken, 0u);
    EXPECT_GT(turned_away, 0u);
    for (uint32_t i = 0; i < 8; ++i) {
        Bytes data = {static_cast<uint8_t>(0xa0 + i), 0x55, static_cast<uint8_t>(i), 0xaa};
        std::optional<Bytes> reply =
            served.ask(cat({le32(401), Bytes{2, 0, 0}, le32(i * 16), le32(4), data}));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(to_hex(*reply), "00 00 00 00") << "write " << i;
        reply = served.ask(cat({le32(401), Bytes{0, 0, 0}, le32(i * 16), le32(4)}));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(to_hex(*reply),
                  to_hex(cat({le32(401), Bytes{1, 0, 0}, le32(i * 16), le32(4), data})))
            << "read " << i;
    }
    EXPECT_EQ(served.quit(), 0);
    EXPECT_EQ(program_stderr(served.run->err()), "");
}

TEST(ControlE2E, BadLinesGetAnErrorOrTheDoorAndTheProgramGoesOn) {
    ControlRun r;
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(socket_answers(r.socket));
    {
        SocketClient c(r.socket);
        c.send_bytes(std::string(10000, 'x') + "\n");
        JsonValue reply = c.reply();
        EXPECT_EQ(reply["error"].text, "request longer than 256 bytes");
        EXPECT_TRUE(c.closed_by_server());
    }
    {
        SocketClient c(r.socket);
        JsonValue reply = c.ask(std::string("st\0atus", 7));
        EXPECT_EQ(reply["error"].text, "request holds a byte that is not printable text");
        EXPECT_TRUE(c.ask("status")["ok"].boolean);  // still open
    }
    {
        SocketClient c(r.socket);
        c.send_bytes("set IN 1");
    }
    SocketClient after(r.socket);
    EXPECT_TRUE(after.ask("status")["ok"].boolean);
    EXPECT_TRUE(r.served.run->running());
    EXPECT_EQ(r.served.quit(), 0);
}

// A client run as user uid in a child: the first line it gets, or "".
std::string ask_as(uid_t uid, gid_t gid, const std::string& path) {
    int out[2];
    if (pipe(out) != 0)
        return "";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        std::string got;
        SocketClient c(path);
        if (c.connected()) {
            c.send_bytes("status\n");
            got = c.line();
        } else {
            got = std::string("connect: ") + strerror(errno);
        }
        got += "\n";
        ssize_t ignored = write(out[1], got.data(), got.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    if (!got.empty())
        got.pop_back();
    return got;
}

TEST(ControlE2E, AClientOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ControlRun r;
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(socket_answers(r.socket));
    struct stat st {};
    ASSERT_EQ(stat(r.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // The file's mode keeps nobody out already...
    EXPECT_EQ(ask_as(nobody->pw_uid, nobody->pw_gid, r.socket), "connect: Permission denied");
    // ...and with the mode opened, the program's own check does.
    ASSERT_EQ(chmod(r.socket.c_str(), 0666), 0);
    auto refused = parse_json(ask_as(nobody->pw_uid, nobody->pw_gid, r.socket));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE((*refused)["ok"].boolean);
    EXPECT_EQ((*refused)["error"].text, "permission denied");
    SocketClient root(r.socket);
    EXPECT_TRUE(root.ask("status")["ok"].boolean);
    EXPECT_EQ(r.served.quit(), 0);
}

// Runs ecat-ctl with args as nobody with the supplementary groups given
// (setpriv's --groups, or none), on a terminal of its own.
struct CtlAs {
    int status;
    std::string out;
    std::string err;
};
CtlAs ecat_ctl_as_nobody(const std::string& groups, std::vector<std::string> args) {
    RunOptions options;
    options.args = {"--reuid=65534", "--regid=65534"};
    options.args.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    for (const std::string& word : target_command(ECAT_CTL_BIN))
        options.args.push_back(word);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdin_from_pty = false;
    PtyRun run("/usr/bin/setpriv", options);
    int status = run.wait_exit();
    return CtlAs{status, run.out(), program_stderr(run.err())};
}

// The socket's group counts as the client has it: a member only at run
// time (setpriv --groups, as SupplementaryGroups=, sg or a container's
// --group-add make one), whom no group file lists, is taken; the same user
// without the group is kept out, by the file's mode or, with the mode
// opened, by the program's own check.
TEST(ControlE2E, AGroupGivenAtRunTimeReachesTheSocket) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    if (ecat_ctl_as_nobody("", {"--version"}).status != 0)
        GTEST_SKIP() << "nobody cannot run " << ECAT_CTL_BIN
                     << " (a build directory closed to others)";
    const gid_t RUNTIME_ONLY = 54321;
    ASSERT_EQ(getgrgid(RUNTIME_ONLY), nullptr) << "a group file names the group";
    OpenDir dir;
    // The socket takes the directory's group, as in the service's
    // runtime directory.
    ASSERT_EQ(chown(dir.path.c_str(), 0, RUNTIME_ONLY), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 02711), 0);
    const std::string socket = dir.path + "/core2.sock";
    ServedRun served(true, counting_reply);
    served.start({"-m", "00:11:22:33:44:55", "-f", served.flash_path, "--control", socket});
    ASSERT_TRUE(served.handshake());
    ASSERT_TRUE(socket_answers(socket));
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    ASSERT_EQ(st.st_gid, RUNTIME_ONLY);
    const std::string group = std::to_string(RUNTIME_ONLY);

    CtlAs member = ecat_ctl_as_nobody(group, {"--socket", socket, "status"});
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_EQ(member.out.rfind("{\"ok\":true,", 0), 0u) << member.out;
    CtlAs among = ecat_ctl_as_nobody("100," + group + ",200", {"--socket", socket, "get"});
    EXPECT_EQ(among.status, 0) << among.err;
    EXPECT_EQ(among.out.rfind("{\"ok\":true,\"sequence\":", 0), 0u) << among.out;

    CtlAs outsider = ecat_ctl_as_nobody("", {"--socket", socket, "status"});
    EXPECT_EQ(outsider.status, 2);
    EXPECT_EQ(outsider.err, "ecat-ctl: cannot reach " + socket + ": Permission denied\n");
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    CtlAs refused = ecat_ctl_as_nobody("100,200", {"--socket", socket, "status"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out, "{\"ok\":false,\"error\":\"permission denied\"}\n");
    EXPECT_EQ(served.quit(), 0);
}

// wait-out and wait-in from the running program: the exchange that shows
// the value (the firmware's n-th reply carries n * 16 + i in word i), an
// error at the timeout, and an error naming the firmware's loss when it goes
// away during the wait (with -r the program waits for it to come back).
TEST(ControlE2E, WaitOutAndWaitInReachTimeOutOrTellTheFirmwareGone) {
    ControlRun r({"-r"});
    ASSERT_TRUE(r.served.handshake());
    ASSERT_TRUE(socket_answers(r.socket));
    SocketClient c(r.socket);
    const uint64_t now = c.ask("get")["sequence"].u64();
    const uint64_t target = (now + 3) * 16 + 2;
    JsonValue reached = c.ask("wait-out 2 " + std::to_string(target) + " 20000");
    EXPECT_TRUE(reached["ok"].boolean) << reached["error"].text;
    EXPECT_EQ(reached["sequence"].u64(), now + 3);
    EXPECT_EQ(reached["linux_out"][2].u64(), target);
    EXPECT_EQ(reached["linux_out"][3].u64(), (now + 3) * 16 + 3);

    ASSERT_TRUE(c.ask("set IN 5 77")["ok"].boolean);
    JsonValue carried = c.ask("wait-in 5 77 20000");
    EXPECT_TRUE(carried["ok"].boolean) << carried["error"].text;
    EXPECT_EQ(carried["linux_in"][5].u64(), 77u);
    // The firmware got those words in that very exchange.
    Bytes request = request_at(*r.served.pd, carried["sequence"].u64());
    EXPECT_EQ(to_hex(Bytes(request.begin() + 24, request.begin() + 28)), "4d 00 00 00");

    JsonValue late = c.ask("wait-out 0 1 300");
    EXPECT_FALSE(late["ok"].boolean);
    EXPECT_EQ(late["error"].text, "linux_out[0] did not show 1 within 300 ms");

    // A wait without a time limit, then the firmware goes for good.
    ASSERT_TRUE(c.send_bytes("wait-out 0 1\n"));
    SocketClient other(r.socket);
    ASSERT_TRUE(other.ask("status")["ok"].boolean);  // the wait has been read
    r.served.pd->hang_up_at(static_cast<int>(r.served.pd->request_count()) + 1);
    JsonValue gone = c.reply();
    EXPECT_FALSE(gone["ok"].boolean);
    EXPECT_EQ(gone["error"].text.rfind("the firmware went away (endpoint 1", 0), 0u)
        << gone["error"].text;
    EXPECT_NE(gone["error"].text.find("): linux_out[0] did not show 1"), std::string::npos)
        << gone["error"].text;
    // The program waits for the firmware, and says so.
    JsonValue status = c.ask("status");
    EXPECT_EQ(status["firmware"].text, "waiting");
    EXPECT_EQ(r.served.quit(), 0);
}

TEST(ControlE2E, TheSocketFileGoesWithTheProgramAndAStaleOneIsReplaced) {
    OpenDir dir;
    std::string socket = dir.path + "/c.sock";
    auto start = [&](ServedRun& served) {
        served.start({"-m", "00:11:22:33:44:55", "-f", served.flash_path, "--control", socket});
    };
    {
        ServedRun served(true, counting_reply);
        start(served);
        ASSERT_TRUE(served.handshake());
        ASSERT_TRUE(socket_answers(socket));
        EXPECT_EQ(served.quit(), 0);
        EXPECT_FALSE(exists(socket)) << "left after x";
    }
    {
        ServedRun served(true, counting_reply);
        start(served);
        ASSERT_TRUE(served.handshake());
        ASSERT_TRUE(socket_answers(socket));
        kill(served.run->pid(), SIGTERM);
        EXPECT_EQ(served.run->wait_exit(), 128 + SIGTERM);
        EXPECT_FALSE(exists(socket)) << "left after SIGTERM";
    }
    {
        ServedRun served(true, counting_reply);
        start(served);
        ASSERT_TRUE(served.handshake());
        ASSERT_TRUE(socket_answers(socket));
        kill(served.run->pid(), SIGKILL);
        EXPECT_EQ(served.run->wait_exit(), 128 + SIGKILL);
        EXPECT_TRUE(exists(socket)) << "a killed run cannot clean up";
    }
    ServedRun served(true, counting_reply);
    start(served);
    ASSERT_TRUE(served.handshake());
    EXPECT_TRUE(socket_answers(socket));
    // A second program for the same socket is refused before it touches
    // the terminal, and the first goes on.
    ServedRun second(false);
    second.start({"-m", "00:11:22:33:44:55", "-f", second.flash_path, "--control", socket});
    EXPECT_EQ(second.run->wait_exit(), 1);
    EXPECT_EQ(second.run->out(), "Version: 1.2.0\n");
    EXPECT_EQ(second.run->err(),
              "control socket " + socket + ": another program is answering on it\n");
    EXPECT_TRUE(socket_answers(socket));
    EXPECT_EQ(served.quit(), 0);
}

TEST(ControlE2E, DefaultPathsFromTheEnvironment) {
    OpenDir dir;
    struct Case {
        std::string variable;
        std::string socket;
    };
    const Case cases[] = {
        {"RUNTIME_DIRECTORY", dir.path + "/core2.sock"},
        {"XDG_RUNTIME_DIR", dir.path + "/ecat-companion/core2.sock"},
    };
    for (const Case& c : cases) {
        ServedRun served(true, counting_reply);
        RunOptions options;
        options.env[c.variable] = dir.path;
        served.start({}, options);
        ASSERT_TRUE(served.handshake());
        EXPECT_TRUE(socket_answers(c.socket)) << c.variable;
        EXPECT_EQ(served.quit(), 0);
        EXPECT_FALSE(exists(c.socket));
    }
}

TEST(ControlE2E, BadOptionValuesAreRefusedWithTheirLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--period-ms", "fast"},
         "Error: --period-ms takes milliseconds from 0 to 60000, not 'fast'.\n"},
        {{"--period-ms", "-1"},
         "Error: --period-ms takes milliseconds from 0 to 60000, not '-1'.\n"},
        {{"--period-ms", "60001"},
         "Error: --period-ms takes milliseconds from 0 to 60000, not '60001'.\n"},
        {{"--control", std::string(108, 'p')},
         "Error: Control socket path empty or too long (at most 107 characters).\n"},
        {{"--control", ""},
         "Error: Control socket path empty or too long (at most 107 characters).\n"},
    };
    for (const Case& c : cases) {
        ServedRun served(false);
        std::vector<std::string> args{"-m", "00:11:22:33:44:55", "-f", served.flash_path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        served.start(args);
        EXPECT_EQ(served.run->wait_exit(), 1) << c.args[1];
        EXPECT_EQ(served.run->err(), c.err);
        EXPECT_EQ(served.run->out(), "Version: 1.2.0\n");
    }
}

TEST(ControlE2E, EcatCtlAgainstTheRunningProgram) {
    ControlRun r;
    ASSERT_TRUE(r.served.handshake("Test device", "0.1"));
    ASSERT_TRUE(socket_answers(r.socket));
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out_start;
    };
    const Case cases[] = {
        {{"set", "IN", "0", "5"}, 0, "{\"ok\":true,\"linux_in\":[5,0,0,0,0,0,0,0,0,0]}\n"},
        {{"status"}, 0, "{\"ok\":true,\"type\":\"Test device\",\"version\":\"0.1\","},
        {{"wait-state", "PreOP", "1"},
         1,
         "{\"ok\":false,\"error\":\"state PreOP not reached within 1 ms\"}\n"},
        {{"wait-in", "0", "5", "20000"}, 0, "{\"ok\":true,\"sequence\":"},
        {{"wait-out", "0", "1", "1"},
         1,
         "{\"ok\":false,\"error\":\"linux_out[0] did not show 1 within 1 ms\"}\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ECAT_CTL_BIN, "--socket", r.socket};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::vector<std::string> env;
        std::string file = prepare_exec(argv, env);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> cargv;
            for (auto& a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            std::vector<char*> cenv;
            for (auto& e : env)
                cenv.push_back(e.data());
            cenv.push_back(nullptr);
            execve(file.c_str(), cargv.data(), cenv.data());
            _exit(127);
        }
        close(out[1]);
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.words[0];
        EXPECT_EQ(got.rfind(c.out_start, 0), 0u) << got;
    }
    EXPECT_EQ(r.served.quit(), 0);
}

TEST(ControlE2E, HeadlessServesTheSocketAtAnyPeriodAndRemovesItOnSigterm) {
    OpenDir dir;
    std::string socket = dir.path + "/core2.sock";
    ServedRun served(true, counting_reply);
    RunOptions options;
    options.stdin_from_pty = false;
    served.start({"--headless", "-m", "00:11:22:33:44:55", "-f", served.flash_path, "--control",
                  socket, "--period-ms", "0"},
                 options);
    ASSERT_TRUE(served.handshake());
    // With a reply queued ahead, every reply is there before the program
    // could wait for it: the socket is served all the same.
    ASSERT_TRUE(served.pd->wait_requests(200, 30000));
    served.pd->send_one_reply_ahead();
    ASSERT_TRUE(served.pd->wait_requests(400, 30000));
    ASSERT_TRUE(socket_answers(socket));
    SocketClient c(socket);
    JsonValue status = c.ask("status");
    EXPECT_EQ(status["firmware"].text, "present");
    EXPECT_EQ(status["period_ms"].u64(), 0u);
    ASSERT_TRUE(c.ask("set IN 0 7")["ok"].boolean);
    size_t after = served.pd->request_count() + 1;
    EXPECT_TRUE(reaches_next_request(*served.pd, after, "64 00 00 00 07 00 00 00 ", 2));
    kill(served.run->pid(), SIGTERM);
    EXPECT_EQ(served.run->wait_exit(), 0);
    EXPECT_FALSE(exists(socket));
    EXPECT_EQ(served.run->out(), "");
}

// A stop that comes as soon as the program has begun (its first line),
// before its handlers or its socket are there: the run ends as any stopped
// run does (headless: status 0; the dashboard gives the terminal back and
// ends by the signal) and leaves no socket file behind.
TEST(ControlE2E, AStopAtOnceEndsTheRunCleanly) {
    for (bool headless : {true, false}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(headless ? "headless" : "dashboard") + ", round " +
                         std::to_string(round));
            OpenDir dir;
            std::string socket = dir.path + "/core2.sock";
            ServedRun served(true, counting_reply);
            RunOptions options;
            options.stdin_from_pty = !headless;
            std::vector<std::string> args = {
                "-m", "00:11:22:33:44:55", "-f", served.flash_path, "--control", socket};
            if (headless)
                args.insert(args.begin(), "--headless");
            served.start(args, options);
            ASSERT_TRUE(headless ? served.run->wait_for_err("Version: 1.2.0")
                                 : served.run->wait_for_out("Version: 1.2.0\n"));
            kill(served.run->pid(), SIGTERM);
            EXPECT_EQ(served.run->wait_exit(), headless ? 0 : 128 + SIGTERM);
            EXPECT_FALSE(exists(socket));
        }
    }
}

TEST(ControlE2E, HeadlessRefusesALiveSocketWithStatusOne) {
    ControlRun first;
    ASSERT_TRUE(first.served.handshake());
    ASSERT_TRUE(socket_answers(first.socket));
    ServedRun second(false);
    RunOptions options;
    options.stdin_from_pty = false;
    second.start({"--headless", "-f", second.flash_path, "--control", first.socket}, options);
    EXPECT_EQ(second.run->wait_exit(), 1);
    EXPECT_NE(second.run->err().find("control socket " + first.socket +
                                     ": another program is answering on it\n"),
              std::string::npos)
        << second.run->err();
    EXPECT_TRUE(socket_answers(first.socket));
    EXPECT_EQ(first.served.quit(), 0);
}

}  // namespace
