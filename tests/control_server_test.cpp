// The control socket's server in this process, against clients on a real
// Unix socket: the test plays the program's loop (polls what the server
// asks for, hands it exchanges) and its clients. Replies are parsed by the
// test's own JSON reader. Waits are bounded reads, never pauses.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "control/server.h"
#include "control_loop.h"
#include "json_value.h"
#include "socket_client.h"

namespace {

// CLOCK_MONOTONIC now, in microseconds.
inline int64_t monotonic_now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::array<uint32_t, PD_WORDS> g_words{};
int g_words_set = 0;
ControlStatus g_status{};

void fill_status(ControlStatus* status) { *status = g_status; }
void set_word(size_t index, uint32_t value) {
    g_words[index] = value;
    ++g_words_set;
}
void read_words(uint32_t* words) { std::copy(g_words.begin(), g_words.end(), words); }

int open_fds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

// A client whose waits serve this process's server.
struct Client : SocketClient {
    explicit Client(const std::string& path) : SocketClient(path, [] { pump(); }) {}
    int fd = SocketClient::fd();
};

class ControlServer : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override {
        char name[] = "/tmp/control-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        chmod(dir.c_str(), 0711);  // other users may reach the socket by name
        path = dir + "/core2.sock";
        g_words.fill(0);
        g_words_set = 0;
        g_status = {};
        ASSERT_EQ(open_server(), 0);
    }
    void TearDown() override {
        control_close();
        rmdir(dir.c_str());
    }
    int open_server() {
        return control_open(path.c_str(), ControlHooks{set_word, read_words, fill_status});
    }
};

ControlSnapshot snapshot(uint64_t sequence, uint8_t state, uint64_t time_us = 0) {
    ControlSnapshot s{};
    s.sequence = sequence;
    s.time_us = time_us != 0 ? time_us : sequence * 1000;
    s.monotonic_us = monotonic_now_us();  // as the exchange's own reading gives it
    s.round_trip_us = 30 + static_cast<uint32_t>(sequence % 10);
    s.state = state;
    for (uint32_t i = 0; i < PD_WORDS; ++i) {
        s.linux_in[i] = g_words[i];
        s.linux_out[i] = static_cast<uint32_t>(sequence) * 100 + i;
    }
    return s;
}

void expect_error(const JsonValue& reply, const std::string& error) {
    EXPECT_EQ(reply["ok"].kind, JsonValue::BOOL);
    EXPECT_FALSE(reply["ok"].boolean);
    EXPECT_EQ(reply["error"].text, error);
    EXPECT_EQ(reply.members.size(), 2u);
}

// A loop with a table of its own, as the program's waits keep one: what
// the watcher was told, descriptor by descriptor.
std::map<int, short> g_told;
int g_told_twice = 0;  // a watch of a descriptor already watched
int g_unknown = 0;     // a change or unwatch of one not watched

void told_watch(int fd, short events) {
    g_told_twice += g_told.count(fd) != 0 ? 1 : 0;
    g_told[fd] = events;
}
void told_change(int fd, short events) {
    g_unknown += g_told.count(fd) == 0 ? 1 : 0;
    g_told[fd] = events;
}
void told_unwatch(int fd) { g_unknown += g_told.erase(fd) == 0 ? 1 : 0; }

// The table as the watcher left it is what control_poll_fds asks for now,
// but for the wait-state timer (timer_fd), watched all along and polled
// only while set.
void expect_table_is_polled(const char* when, int timer_fd) {
    SCOPED_TRACE(when);
    std::array<pollfd, CONTROL_POLL_FDS> fds{};
    size_t n = control_poll_fds(fds.data(), fds.size());
    std::map<int, short> polled;
    for (size_t i = 0; i < n; ++i)
        polled[fds[i].fd] = fds[i].events;
    std::map<int, short> told = g_told;
    if (polled.count(timer_fd) == 0) {
        EXPECT_EQ(told[timer_fd], POLLIN);
        told.erase(timer_fd);
    }
    EXPECT_EQ(told, polled);
    EXPECT_EQ(g_told_twice, 0);
    EXPECT_EQ(g_unknown, 0);
}

TEST_F(ControlServer, AWatcherIsToldOfEachDescriptorAsItComesChangesAndGoes) {
    g_told.clear();
    g_told_twice = g_unknown = 0;
    control_watch(ControlWatcher{told_watch, told_change, told_unwatch});
    ASSERT_EQ(g_told.size(), 2u);  // the socket and its timer
    std::array<pollfd, CONTROL_POLL_FDS> fds{};
    ASSERT_EQ(control_poll_fds(fds.data(), fds.size()), 1u);  // no timer set yet
    const int timer = g_told.begin()->first == fds[0].fd ? std::next(g_told.begin())->first
                                                         : g_told.begin()->first;
    auto expect_table = [&](const char* when) { expect_table_is_polled(when, timer); };
    expect_table("opened");
    {
        Client a(path), b(path);
        ASSERT_TRUE(pump_until([] { return control_client_count() == 2; }));
        expect_table("two clients");
        EXPECT_EQ(g_told.size(), 4u);
        EXPECT_TRUE(a.ask("get")["ok"].kind == JsonValue::BOOL);
        expect_table("a request answered");
        // Waiting for a state, a client is not read: its events change.
        auto unread = [] {
            return std::count_if(g_told.begin(), g_told.end(),
                                 [](const auto& entry) { return entry.second == 0; });
        };
        ASSERT_TRUE(a.send_bytes("wait-state OPERATIONAL\n"));
        ASSERT_TRUE(pump_until([&] { return unread() == 1; }));
        expect_table("a client waiting");
        control_exchange(snapshot(1, ESM_OP));
        EXPECT_EQ(unread(), 0);
        expect_table("the wait ended");
    }
    ASSERT_TRUE(pump_until([] { return control_client_count() == 0; }));
    expect_table("both gone");
    EXPECT_EQ(g_told.size(), 2u);
    control_close();
    EXPECT_TRUE(g_told.empty());
    EXPECT_EQ(g_unknown, 0);
    ASSERT_EQ(open_server(), 0);  // for TearDown
}

// 0660 whatever the umask, set as the socket is bound (no path followed
// to set it), and the umask given back.
TEST_F(ControlServer, SocketFileIsGroupReadableAndGoneAfterClose) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        control_close();
        mode_t before = umask(mask);
        ASSERT_EQ(open_server(), 0);
        EXPECT_EQ(umask(before), mask);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
    control_close();
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(control_is_open());
    ASSERT_EQ(open_server(), 0);  // for TearDown
}

TEST_F(ControlServer, StatusReportsIdentityCountersAndRoundTrip) {
    Client c(path);
    ASSERT_GE(c.fd, 0);
    JsonValue before = c.ask("status");
    EXPECT_TRUE(before["ok"].boolean);
    EXPECT_EQ(before["firmware"].text, "waiting");
    EXPECT_EQ(before["state"].kind, JsonValue::NUL);
    EXPECT_EQ(before["round_trip_us"]["samples"].u64(), 0u);
    EXPECT_EQ(before["round_trip_us"]["median"].kind, JsonValue::NUL);

    static const char type[DEVICE_TYPE_LEN] = "Dev\"ice\x01\\\x7f\xe9";
    static const char version[DEVICE_VERSION_LEN] = {'v', '1', '.', '2', '\t', 'x', 'y', 'z', 'w'};
    g_status = {type, version, true, nullptr, 50, 11, 2, 3, 4, 5, 6};
    for (uint64_t i = 1; i <= 11; ++i)
        control_exchange(snapshot(i, 8));
    JsonValue status = c.ask("status");
    EXPECT_TRUE(status["ok"].boolean);
    EXPECT_EQ(status["type"].text, "Dev\"ice\x01\\\x7f\xe9");
    EXPECT_EQ(status["version"].text, "v1.2\txyzw");  // all nine bytes, no zero among them
    EXPECT_EQ(status["firmware"].text, "present");
    EXPECT_FALSE(status.has("reason"));
    EXPECT_EQ(status["state"].u64(), 8u);
    EXPECT_EQ(status["state_name"].text, "OPERATIONAL");
    EXPECT_EQ(status["period_ms"].u64(), 50u);
    EXPECT_EQ(status["clients"].u64(), 1u);
    EXPECT_EQ(status["watchers"].u64(), 0u);
    const JsonValue& counters = status["counters"];
    EXPECT_EQ(counters["exchanges"].u64(), 11u);
    EXPECT_EQ(counters["failed_exchanges"].u64(), 2u);
    EXPECT_EQ(counters["nvm_reads"].u64(), 3u);
    EXPECT_EQ(counters["nvm_writes"].u64(), 4u);
    EXPECT_EQ(counters["refused_requests"].u64(), 5u);
    EXPECT_EQ(counters["reconnects"].u64(), 6u);
    // Round trips 31..39, 30, 31: last 31, median 34, 99th percentile 39.
    const JsonValue& rt = status["round_trip_us"];
    EXPECT_EQ(rt["samples"].u64(), 11u);
    EXPECT_EQ(rt["last"].u64(), 31u);
    EXPECT_EQ(rt["median"].u64(), 34u);
    EXPECT_EQ(rt["p99"].u64(), 39u);

    g_status.firmware_present = false;
    g_status.waiting_reason = "no endpoint 13 (rpmsg-raw.2.13): No such file";
    JsonValue waiting = c.ask("status");
    EXPECT_EQ(waiting["firmware"].text, "waiting");
    EXPECT_EQ(waiting["reason"].text, "no endpoint 13 (rpmsg-raw.2.13): No such file");
}

TEST_F(ControlServer, GetGivesTheLastExchange) {
    Client c(path);
    expect_error(c.ask("get"), "no exchange yet");
    g_words = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF};
    control_exchange(snapshot(1, 2));
    control_exchange(snapshot(2, 4, 123456789));
    JsonValue get = c.ask("get");
    EXPECT_TRUE(get["ok"].boolean);
    EXPECT_EQ(get["sequence"].u64(), 2u);
    EXPECT_EQ(get["time_us"].u64(), 123456789u);
    EXPECT_EQ(get["state"].u64(), 4u);
    EXPECT_EQ(get["state_name"].text, "SafeOP");
    ASSERT_EQ(get["linux_in"].items.size(), PD_WORDS);
    ASSERT_EQ(get["linux_out"].items.size(), PD_WORDS);
    for (size_t i = 0; i < PD_WORDS; ++i) {
        EXPECT_EQ(get["linux_in"][i].u64(), g_words[i]);
        EXPECT_EQ(get["linux_out"][i].u64(), 200 + i);
    }
    control_exchange(snapshot(3, 0x33));
    JsonValue unnamed = c.ask("get");
    EXPECT_EQ(unnamed["state"].u64(), 0x33u);
    EXPECT_EQ(unnamed["state_name"].kind, JsonValue::NUL);
}

TEST_F(ControlServer, SetChangesTheWordsAndABadSetChangesNothing) {
    Client c(path);
    JsonValue one = c.ask("set IN 3 0xCAFE");
    EXPECT_TRUE(one["ok"].boolean);
    EXPECT_EQ(one["linux_in"][3].u64(), 0xCAFEu);
    EXPECT_EQ(g_words[3], 0xCAFEu);
    EXPECT_EQ(g_words_set, 1);

    JsonValue all = c.ask("set IN 10 11 12 13 14 15 16 17 18 4294967295");
    EXPECT_TRUE(all["ok"].boolean);
    const std::array<uint32_t, PD_WORDS> expected{10, 11, 12, 13, 14, 15, 16, 17, 18, 4294967295u};
    EXPECT_EQ(g_words, expected);
    for (size_t i = 0; i < PD_WORDS; ++i)
        EXPECT_EQ(all["linux_in"][i].u64(), expected[i]);
    EXPECT_EQ(g_words_set, 11);  // one word, then all ten

    for (const char* bad : {"set IN 10 1", "set IN 1 2 3 4 5 6 7 8 9 -1", "set IN 0 0x100000000"}) {
        JsonValue reply = c.ask(bad);
        EXPECT_FALSE(reply["ok"].boolean) << bad;
        EXPECT_EQ(g_words, expected) << bad;
    }
    EXPECT_EQ(g_words_set, 11);
}

TEST_F(ControlServer, UnknownAndBadRequestsKeepTheConnection) {
    Client c(path);
    expect_error(c.ask("reboot"),
                 "unknown command (status, get, set, watch, wait-state, wait-out, wait-in)");
    expect_error(c.ask(std::string("get\0x", 5)),
                 "request holds a byte that is not printable text");
    expect_error(c.ask(""), "empty request");
    // Windows line ends are taken too.
    control_exchange(snapshot(1, 8));
    EXPECT_TRUE(c.ask("get\r")["ok"].boolean);
    // Several requests in one write: one reply each, in order.
    c.send_bytes("get\nnope\nstatus\n");
    EXPECT_TRUE(c.reply()["ok"].boolean);
    EXPECT_FALSE(c.reply()["ok"].boolean);
    EXPECT_TRUE(c.reply().has("counters"));
}

TEST_F(ControlServer, ALineLongerThanTheCapGetsAnErrorAndTheConnectionCloses) {
    for (size_t size : {257u, 300u, 10000u}) {
        Client c(path);
        c.send_bytes(std::string(size, 'a') + "\n");
        expect_error(c.reply(), "request longer than 256 bytes");
        EXPECT_TRUE(c.closed_by_server()) << size;
    }
    // 256 bytes are still a request.
    Client c(path);
    expect_error(c.ask(std::string(256, 'a')),
                 "unknown command (status, get, set, watch, wait-state, wait-out, wait-in)");
    EXPECT_TRUE(pump_until([] { return control_client_count() == 1; }));
}

TEST_F(ControlServer, HalfALineThenCloseLeavesNothingBehind) {
    int before = open_fds();
    {
        Client c(path);
        c.send_bytes("stat");
        EXPECT_TRUE(pump_until([] { return control_client_count() == 1; }));
    }
    EXPECT_TRUE(pump_until([] { return control_client_count() == 0; }));
    EXPECT_EQ(open_fds(), before);
    Client next(path);
    EXPECT_TRUE(next.ask("status")["ok"].boolean);
}

TEST_F(ControlServer, RequestsSentBeforeTheClientsEndAreAllAnswered) {
    // A script's pipe: many requests, then the end of its input, replies
    // read only afterwards. More replies than the socket and the server's
    // buffer hold.
    Client c(path);
    std::string requests;
    for (int i = 0; i < 2000; ++i)
        requests += "status\n";
    requests += "stat";  // half a line: no request
    ASSERT_TRUE(c.send_bytes(requests));
    shutdown(c.fd, SHUT_WR);
    ASSERT_TRUE(c.closed_by_server());
    size_t lines = 0;
    while (c.has_line()) {
        EXPECT_TRUE(parse_json(c.line()).value_or(JsonValue{})["ok"].boolean);
        ++lines;
    }
    EXPECT_EQ(lines, 2000u);
    EXPECT_EQ(c.received(), "");
    EXPECT_TRUE(pump_until([] { return control_client_count() == 0; }));
}

TEST_F(ControlServer, ManyClientsComeAndGoWithoutLeakingDescriptors) {
    int before = open_fds();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 20; ++i)
            clients.push_back(std::make_unique<Client>(path));
        for (auto& c : clients)
            EXPECT_TRUE(c->ask("status")["ok"].boolean);
        EXPECT_EQ(control_client_count(), 20u);
        clients.clear();
        EXPECT_TRUE(pump_until([] { return control_client_count() == 0; }));
    }
    EXPECT_EQ(open_fds(), before);
}

TEST_F(ControlServer, ClientsBeyondTheLimitAreTurnedAway) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < CONTROL_MAX_CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>(path));
        EXPECT_TRUE(clients.back()->ask("status")["ok"].boolean) << i;
    }
    Client extra(path);
    expect_error(extra.reply(), "too many clients");
    EXPECT_TRUE(extra.closed_by_server());
    clients.pop_back();
    EXPECT_TRUE(pump_until([] { return control_client_count() == CONTROL_MAX_CLIENTS - 1; }));
    Client again(path);
    EXPECT_TRUE(again.ask("status")["ok"].boolean);
}

// A client that sends no complete line within the idle limit is closed,
// whether it sends nothing, half a line, or a byte at a time; a client
// that watches, or that waits, holds its slot as long as that lasts.
TEST_F(ControlServer, ClientsWithoutACompleteLineAreClosedAndBusyOnesKept) {
    control_set_idle_limit_ms(300);
    Client silent(path), half(path), trickle(path), watcher(path), waiter(path), asked(path);
    watcher.send_bytes("watch\n");
    waiter.send_bytes("wait-state OPERATIONAL\n");
    EXPECT_TRUE(asked.ask("status")["ok"].boolean);
    half.send_bytes("sta");
    ASSERT_TRUE(pump_until([] { return control_client_count() == 6; }));
    // One byte a turn, never a line feed: still idle.
    std::string drip = "status status status status status status status status status";
    size_t sent = 0;
    ASSERT_TRUE(pump_until([&] {
        if (sent < drip.size())
            trickle.send_bytes(drip.substr(sent++, 1));
        return control_client_count() == 2;
    }));
    for (Client* gone : {&silent, &half, &trickle, &asked})
        EXPECT_TRUE(gone->closed_by_server());
    control_exchange(snapshot(1, ESM_OP));
    JsonValue line = watcher.reply();
    EXPECT_EQ(line["sequence"].u64(), 1u);
    EXPECT_TRUE(waiter.reply()["ok"].boolean);
    EXPECT_EQ(control_client_count(), 2u);
    control_set_idle_limit_ms(CONTROL_IDLE_LIMIT_MS);
}

int g_accept_calls = 0;
bool g_accept_fails = false;

}  // namespace

// The system's accept4, counted, and made to fail as it does when the
// process has no descriptor left.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    ++g_accept_calls;
    if (g_accept_fails) {
        errno = EMFILE;
        return -1;
    }
    return static_cast<int>(syscall(SYS_accept4, fd, address, length, flags));
}

namespace {

// With no descriptor to take a client with, the socket stays ready: the
// server backs off instead of trying again at every turn, and takes the
// client once descriptors are back.
TEST_F(ControlServer, AFailedAcceptBacksOffInsteadOfSpinning) {
    g_accept_calls = 0;
    g_accept_fails = true;
    Client waiting(path);
    int turns = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        pump(5);
        ++turns;
    }
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // At most one try per back-off (100 ms), and the first.
    EXPECT_LE(g_accept_calls, elapsed_ms / 100 + 2) << turns << " turns";
    EXPECT_GE(g_accept_calls, 1);
    g_accept_fails = false;
    EXPECT_TRUE(waiting.ask("status")["ok"].boolean);
    EXPECT_EQ(control_client_count(), 1u);
}

TEST_F(ControlServer, WatchSendsEveryExchangeWithItsDroppedCount) {
    Client c(path);
    c.send_bytes("watch\n");
    EXPECT_TRUE(pump_until([] { return control_watcher_count() == 1; }));
    for (uint64_t i = 1; i <= 3; ++i) {
        control_exchange(snapshot(i, 8));
        JsonValue line = c.reply();
        EXPECT_TRUE(line["ok"].boolean);
        EXPECT_EQ(line["sequence"].u64(), i);
        EXPECT_EQ(line["linux_out"][9].u64(), i * 100 + 9);
        EXPECT_EQ(line["state_name"].text, "OPERATIONAL");
        EXPECT_EQ(line["dropped"].u64(), 0u);
    }
}

TEST_F(ControlServer, WatchEveryMsSendsAtMostOneLinePerPeriod) {
    Client c(path);
    c.send_bytes("watch 100\n");
    EXPECT_TRUE(pump_until([] { return control_watcher_count() == 1; }));
    // Exchanges every 30 ms of snapshot time: lines at 0, 120, 240 ms.
    for (uint64_t i = 0; i < 10; ++i)
        control_exchange(snapshot(i + 1, 8, 1000000 + i * 30000));
    std::vector<uint64_t> sequences;
    for (int i = 0; i < 3; ++i)
        sequences.push_back(c.reply()["sequence"].u64());
    EXPECT_EQ(sequences, (std::vector<uint64_t>{1, 5, 9}));
    control_exchange(snapshot(11, 8, 1000000 + 10 * 30000));
    c.take();
    EXPECT_TRUE(c.received().empty()) << c.received();
}

TEST_F(ControlServer, AWatcherThatDoesNotReadLosesSnapshotsAndIsToldHowMany) {
    Client c(path);
    c.send_bytes("watch\n");
    EXPECT_TRUE(pump_until([] { return control_watcher_count() == 1; }));
    // The client reads nothing while 20,000 exchanges pass: none of them
    // waits for it.
    constexpr uint64_t N = 20000;
    for (uint64_t i = 1; i <= N; ++i)
        control_exchange(snapshot(i, 8));
    // Now it reads everything; one more exchange shows the final count.
    std::vector<JsonValue> lines;
    while (true) {
        c.wait_until([&] {
            c.take();
            return c.has_line();
        });
        if (!c.has_line())
            break;
        while (c.has_line())
            lines.push_back(*parse_json(c.line()));
        if (lines.back()["sequence"].u64() == N)
            break;
        pump(0);
        c.take();
        if (!c.has_line())
            break;
    }
    control_exchange(snapshot(N + 1, 8));
    lines.push_back(c.reply());
    ASSERT_FALSE(lines.empty());
    uint64_t dropped = lines.back()["dropped"].u64();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(lines.size() + dropped, N + 1);
    // Sequences rise; the dropped count never falls.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GT(lines[i]["sequence"].u64(), lines[i - 1]["sequence"].u64());
        EXPECT_GE(lines[i]["dropped"].u64(), lines[i - 1]["dropped"].u64());
    }
}

TEST_F(ControlServer, WaitStateAnswersAtOnceWhenReachedLaterOrAtTheTimeout) {
    Client c(path);
    control_exchange(snapshot(1, 2));
    JsonValue now = c.ask("wait-state PreOP");
    EXPECT_TRUE(now["ok"].boolean);
    EXPECT_EQ(now["state"].u64(), 2u);
    EXPECT_EQ(now["sequence"].u64(), 1u);

    c.send_bytes("wait-state OPERATIONAL\nget\n");
    pump(0);
    control_exchange(snapshot(2, 4));
    pump(0);
    c.take();
    EXPECT_TRUE(c.received().empty()) << "answered before the state came: " << c.received();
    control_exchange(snapshot(3, 8));
    JsonValue reached = c.reply();
    EXPECT_TRUE(reached["ok"].boolean);
    EXPECT_EQ(reached["state_name"].text, "OPERATIONAL");
    EXPECT_EQ(reached["sequence"].u64(), 3u);
    // The request behind the wait is answered after it.
    EXPECT_EQ(c.reply()["sequence"].u64(), 3u);

    // No exchange comes at all: the timeout answers.
    c.send_bytes("wait-state INIT 30\n");
    expect_error(c.reply(), "state INIT not reached within 30 ms");
    c.send_bytes("wait-state 0x42 0\n");
    expect_error(c.reply(), "state 66 not reached within 0 ms");
}

// wait-out and wait-in: the last exchange when it shows the value already,
// else the first exchange that shows it (the whole exchange, as get gives
// it), an error at the timeout, and an error when the firmware goes away
// meanwhile (a state's wait goes on).
TEST_F(ControlServer, WaitOutAndWaitInAnswerWithTheExchangeThatShowsTheValue) {
    Client c(path);
    // Word i of the exchange's LINUX_OUT is sequence * 100 + i.
    control_exchange(snapshot(1, 8));
    JsonValue now = c.ask("wait-out 3 103");
    EXPECT_TRUE(now["ok"].boolean);
    EXPECT_EQ(now["sequence"].u64(), 1u);
    EXPECT_EQ(now["linux_out"][3].u64(), 103u);

    c.send_bytes("wait-out 2 402 5000\nget\n");
    for (uint64_t sequence = 2; sequence <= 3; ++sequence) {
        pump(0);
        control_exchange(snapshot(sequence, 8));
        pump(0);
        c.take();
        EXPECT_TRUE(c.received().empty()) << "answered before the value came: " << c.received();
    }
    control_exchange(snapshot(4, 8));
    JsonValue reached = c.reply();
    EXPECT_TRUE(reached["ok"].boolean);
    EXPECT_EQ(reached["sequence"].u64(), 4u);
    EXPECT_EQ(reached["time_us"].u64(), 4000u);
    EXPECT_EQ(reached["linux_out"][2].u64(), 402u);
    EXPECT_EQ(reached["state_name"].text, "OPERATIONAL");
    EXPECT_EQ(c.reply()["sequence"].u64(), 4u);  // the get behind the wait

    // LINUX_IN: the words the program sent in the exchange.
    c.send_bytes("wait-in 5 7\n");
    pump(0);
    control_exchange(snapshot(5, 8));
    pump(0);
    c.take();
    EXPECT_TRUE(c.received().empty()) << c.received();
    g_words[5] = 7;
    control_exchange(snapshot(6, 8));
    JsonValue carried = c.reply();
    EXPECT_TRUE(carried["ok"].boolean);
    EXPECT_EQ(carried["sequence"].u64(), 6u);
    EXPECT_EQ(carried["linux_in"][5].u64(), 7u);

    c.send_bytes("wait-out 0 1 30\n");
    expect_error(c.reply(), "linux_out[0] did not show 1 within 30 ms");
    c.send_bytes("wait-in 9 4294967295 0\n");
    expect_error(c.reply(), "linux_in[9] did not show 4294967295 within 0 ms");

    // The firmware goes away: word waits end, a state's wait goes on.
    Client state(path);
    state.send_bytes("wait-state INIT\n");
    c.send_bytes("wait-out 0 1\n");
    // Answered only once the server has read what was sent before it.
    Client third(path);
    EXPECT_TRUE(third.ask("status")["ok"].boolean);
    control_firmware_gone("endpoint 13: hung up");
    expect_error(c.reply(),
                 "the firmware went away (endpoint 13: hung up): linux_out[0] did not show 1");
    pump(0);
    state.take();
    EXPECT_TRUE(state.received().empty()) << state.received();
    control_exchange(snapshot(7, 1));
    EXPECT_EQ(state.reply()["state_name"].text, "INIT");
    // The connection stays usable.
    EXPECT_TRUE(c.ask("status")["ok"].boolean);
}

TEST_F(ControlServer, AStaleSocketIsReplacedALiveOneRefused) {
    // A live one: this server answers on path.
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_server(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "control socket " + path + ": another program is answering on it\n");
    Client still(path);
    EXPECT_TRUE(still.ask("status")["ok"].boolean);
    control_close();

    // A stale one: a socket file that nobody listens on.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    ASSERT_EQ(open_server(), 0);
    Client fresh(path);
    EXPECT_TRUE(fresh.ask("status")["ok"].boolean);
    control_close();

    // Not a socket: left alone.
    FILE* file = fopen(path.c_str(), "w");
    fputs("keep me", file);
    fclose(file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_server(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "control socket " + path + ": a file that is not a socket is in the way\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
    unlink(path.c_str());
    ASSERT_EQ(open_server(), 0);
}

// Runs a client as user `uid` (group `gid`, the supplementary groups
// given: none by default) in a child: its first line, or "" when closed
// without one. The parent turns the server's loop meanwhile.
std::string ask_as(uid_t uid, gid_t gid, const std::string& path,
                   const std::vector<gid_t>& groups = {}) {
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        Client c(path);
        std::string got = "not connected";
        if (c.fd >= 0) {
            send(c.fd, "status\n", 7, MSG_NOSIGNAL);
            got.clear();
            char byte;
            while (read(c.fd, &byte, 1) == 1 && byte != '\n')
                got += byte;
        }
        got += "\n";
        ssize_t ignored = write(out[1], got.data(), got.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string got;
    pump_until([&] {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buffer[4096];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                return true;
            got.append(buffer, static_cast<size_t>(n));
        }
        return false;
    });
    close(out[0]);
    waitpid(child, nullptr, 0);
    if (!got.empty() && got.back() == '\n')
        got.pop_back();
    return got;
}

TEST_F(ControlServer, OnlyTheSameUserRootOrTheSocketsGroupMayConnect) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The socket is mode 0660, root's group: nobody may not even connect
    // through the file system; give others write access so that the
    // credential check is what refuses.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    auto refused = parse_json(ask_as(nobody->pw_uid, nobody->pw_gid, path));
    ASSERT_TRUE(refused.has_value());
    expect_error(*refused, "permission denied");
    // Root's own client is taken.
    auto root = parse_json(ask_as(0, 0, path));
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE((*root)["ok"].boolean);

    // A socket whose group is nobody's: nobody is a member, and taken.
    control_close();
    ASSERT_EQ(chown(dir.c_str(), 0, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02771), 0);  // new files take the directory's group
    ASSERT_EQ(open_server(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_gid, nobody->pw_gid);
    auto member = parse_json(ask_as(nobody->pw_uid, nobody->pw_gid, path));
    ASSERT_TRUE(member.has_value());
    EXPECT_TRUE((*member)["ok"].boolean);
    EXPECT_EQ(control_client_count(), 0u);
}

// The socket's group counts as the client has it now, among the
// supplementary groups of its process: a group given at run time only
// (SupplementaryGroups=, sg, a container's --group-add), which no user
// entry lists, lets it in; the same user without it is refused.
TEST_F(ControlServer, ASupplementaryGroupOfTheClientsOwnLetsItIn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const gid_t RUNTIME_ONLY = 54321;  // in no user's entry: no group file names it
    ASSERT_EQ(getgrgid(RUNTIME_ONLY), nullptr);
    control_close();
    ASSERT_EQ(chown(dir.c_str(), 0, RUNTIME_ONLY), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02711), 0);
    ASSERT_EQ(open_server(), 0);
    // Others may connect through the file: the program's own check decides.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    struct Case {
        const char* name;
        std::vector<gid_t> groups;
        bool taken;
    };
    std::vector<gid_t> many;  // beyond what one look at the socket takes
    for (gid_t g = 60000; g < 60300; ++g)
        many.push_back(g);
    many.push_back(RUNTIME_ONLY);
    const Case cases[] = {
        {"the group given at run time", {RUNTIME_ONLY}, true},
        {"among others", {100, RUNTIME_ONLY, 200}, true},
        {"the three hundred and first of its groups", many, true},
        {"without it", {}, false},
        {"other groups only", {100, 200}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = parse_json(ask_as(nobody->pw_uid, nobody->pw_gid, path, c.groups));
        ASSERT_TRUE(reply.has_value());
        if (c.taken) {
            EXPECT_TRUE((*reply)["ok"].boolean);
        } else {
            expect_error(*reply, "permission denied");
        }
    }
}

}  // namespace
