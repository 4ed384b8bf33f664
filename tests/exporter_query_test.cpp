// How the exporter reads the companions: the control socket's replies as
// the companion's own server writes them (its real code in this process,
// identity bytes that need escaping included), replies that are errors or
// cannot be read, and sockets that are gone, stale, silent, or answer in
// part. A silent one costs the scrape its time limit, never more.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/server.h"
#include "control_loop.h"
#include "exporter/exposition.h"
#include "exporter/json_reader.h"
#include "exporter/query.h"

namespace {

// CLOCK_MONOTONIC now, in microseconds.
inline int64_t monotonic_now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

using Clock = std::chrono::steady_clock;

// The status line of a real run (the README's).
const std::string STATUS_LINE =
    "{\"ok\":true,\"type\":\"Simulated EtherCAT "
    "device\",\"version\":\"1.0.0\",\"firmware\":\"present\","
    "\"state\":8,\"state_name\":\"OPERATIONAL\",\"period_ms\":50,\"counters\":{\"exchanges\":18,"
    "\"failed_exchanges\":0,\"nvm_reads\":5,\"nvm_writes\":6,\"refused_requests\":0,\"reconnects\":"
    "0},"
    "\"clients\":1,\"watchers\":0,\"round_trip_us\":{\"samples\":18,\"last\":238,\"median\":170,"
    "\"p99\":48700}}";
const std::string GET_LINE =
    "{\"ok\":true,\"sequence\":18,\"time_us\":929452,\"linux_in\":[0,0,0,51966,0,0,0,0,0,0],"
    "\"linux_out\":[18,0,0,51966,0,0,0,0,0,4294967295],\"state\":8,\"state_name\":\"OPERATIONAL\"}";

CoreReading status_of(const std::string& line) {
    CoreReading r{};
    read_status_reply(line.data(), line.size(), &r);
    return r;
}

TEST(ExporterReplies, AStatusAndAGetOfARealRun) {
    CoreReading r = status_of(STATUS_LINE);
    ASSERT_TRUE(r.up) << r.reason.data();
    EXPECT_TRUE(r.firmware_present);
    EXPECT_TRUE(r.has_state);
    EXPECT_EQ(r.state, 8);
    EXPECT_EQ(std::string(r.type.data(), r.type_length), "Simulated EtherCAT device");
    EXPECT_EQ(std::string(r.version.data(), r.version_length), "1.0.0");
    EXPECT_EQ(r.exchanges, 18u);
    EXPECT_EQ(r.failed_exchanges, 0u);
    EXPECT_EQ(r.nvm_reads, 5u);
    EXPECT_EQ(r.nvm_writes, 6u);
    EXPECT_EQ(r.refused_requests, 0u);
    EXPECT_EQ(r.reconnects, 0u);
    EXPECT_EQ(r.round_trip_samples, 18u);
    EXPECT_EQ(r.round_trip_median_us, 170u);
    EXPECT_EQ(r.round_trip_p99_us, 48700u);

    read_get_reply(GET_LINE.data(), GET_LINE.size(), &r);
    ASSERT_TRUE(r.has_exchange);
    EXPECT_EQ(r.linux_in[3], 51966u);
    EXPECT_EQ(r.linux_out[0], 18u);
    EXPECT_EQ(r.linux_out[9], 4294967295u);
}

TEST(ExporterReplies, AWaitingCompanionBeforeAnyExchange) {
    CoreReading r = status_of(
        "{\"ok\":true,\"type\":\"\",\"version\":\"\",\"firmware\":\"waiting\",\"reason\":"
        "\"endpoint 14: "
        "Connection refused\",\"state\":null,\"state_name\":null,\"period_ms\":50,\"counters\":{"
        "\"exchanges\":0,\"failed_exchanges\":0,\"nvm_reads\":0,\"nvm_writes\":0,\"refused_"
        "requests\":0,"
        "\"reconnects\":0},\"clients\":1,\"watchers\":0,\"round_trip_us\":{\"samples\":0,\"last\":"
        "null,"
        "\"median\":null,\"p99\":null}}");
    ASSERT_TRUE(r.up) << r.reason.data();
    EXPECT_FALSE(r.firmware_present);
    EXPECT_FALSE(r.has_state);
    EXPECT_EQ(r.round_trip_samples, 0u);
    std::string none = "{\"ok\":false,\"error\":\"no exchange yet\"}";
    read_get_reply(none.data(), none.size(), &r);
    EXPECT_FALSE(r.has_exchange);
}

// Whatever comes back that is not a status leaves the companion down with
// a reason that says what it was.
TEST(ExporterReplies, RepliesThatAreNoStatus) {
    auto without = [](const std::string& from, const std::string& to) {
        std::string line = STATUS_LINE;
        size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string line;
        const char* reason;
    };
    const Case cases[] = {
        {"refused", "{\"ok\":false,\"error\":\"permission denied\"}", "permission denied"},
        {"an error with blanks", " { \"ok\" : false , \"error\" : \"line \\\"too\\\" long\" } ",
         "line \"too\" long"},
        {"not JSON", "status?", "a status reply that is not JSON"},
        {"no ok", without("\"ok\":true,", ""), "a status reply without \"ok\""},
        {"an error without its text", "{\"ok\":false}", "an error reply without its text"},
        {"an error with an empty text", "{\"ok\":false,\"error\":\"\"}",
         "an error reply without its text"},
        {"cut short", STATUS_LINE.substr(0, STATUS_LINE.size() - 1),
         "a status reply that cannot be read"},
        {"more after it", STATUS_LINE + "{}", "a status reply that cannot be read"},
        {"a counter missing", without(",\"reconnects\":0", ""),
         "a status reply that cannot be read"},
        {"no counters", without("\"counters\"", "\"kounters\""),
         "a status reply that lacks a member"},
        {"no round trip", without("\"round_trip_us\"", "\"rt\""),
         "a status reply that lacks a member"},
        {"no firmware", without("\"firmware\"", "\"fw\""), "a status reply that lacks a member"},
        {"a negative counter", without("\"exchanges\":18", "\"exchanges\":-18"),
         "a status reply that cannot be read"},
        {"a fractional counter", without("\"exchanges\":18", "\"exchanges\":18.5"),
         "a status reply that cannot be read"},
        {"a counter past 64 bits",
         without("\"exchanges\":18", "\"exchanges\":18446744073709551616"),
         "a status reply that cannot be read"},
        {"a state past 255", without("\"state\":8", "\"state\":256"),
         "a status reply that cannot be read"},
        {"an unknown firmware word", without("\"present\"", "\"gone\""),
         "a status reply that cannot be read"},
        {"a type longer than the handshake's",
         without("Simulated EtherCAT device", std::string(43, 'x')),
         "a status reply that cannot be read"},
        {"a control byte unescaped", without("1.0.0", "1\n0"),
         "a status reply that cannot be read"},
        {"a lone low surrogate", without("1.0.0", "\\udc00"), "a status reply that cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreReading r = status_of(c.line);
        EXPECT_FALSE(r.up);
        EXPECT_STREQ(r.reason.data(), c.reason);
    }
}

// The status may carry more than the exporter knows, in any order.
TEST(ExporterReplies, MembersItDoesNotKnowArePassedOver) {
    std::string line = STATUS_LINE;
    line.insert(1, "\"new\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":\"\\u00e9\"},\"more\":[],");
    CoreReading r = status_of(line);
    EXPECT_TRUE(r.up) << r.reason.data();
    EXPECT_EQ(r.round_trip_p99_us, 48700u);
}

TEST(ExporterReplies, GetRepliesWithoutWords) {
    const std::string cases[] = {
        "{\"ok\":false,\"error\":\"no exchange yet\"}",
        "{\"ok\":true,\"linux_in\":[0,0,0,0,0,0,0,0,0],\"linux_out\":[0,0,0,0,0,0,0,0,0,0]}",
        "{\"ok\":true,\"linux_in\":[0,0,0,0,0,0,0,0,0,0,0],\"linux_out\":[0,0,0,0,0,0,0,0,0,0]}",
        "{\"ok\":true,\"linux_in\":[0,0,0,0,0,0,0,0,0,4294967296],\"linux_out\":[0,0,0,0,0,0,0,0,0,"
        "0]}",
        "{\"ok\":true,\"linux_in\":[0,0,0,0,0,0,0,0,0,0]}",
        "{\"ok\":true,\"linux_in\":[0,0,0,0,0,0,0,0,0,0],\"linux_out\":[0,0,0,0,0,0,0,0,0,0]",
    };
    for (const std::string& line : cases) {
        CoreReading r{};
        r.has_exchange = true;
        read_get_reply(line.data(), line.size(), &r);
        EXPECT_FALSE(r.has_exchange) << line;
    }
}

TEST(ExporterJson, TextsAreDecodedAsTheControlSocketEncodes) {
    struct Case {
        const char* json;
        std::string text;
    };
    const Case cases[] = {
        {"\"plain\"", "plain"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\\u0001\\u007f\\u00e9\\u00ff\"", std::string("\x01\x7f\xe9\xff")},  // bytes, as sent
        {"\"\\u20ac\"", "\xE2\x82\xAC"},
        {"\"\\ud83d\\udd0c\"", "\xF0\x9F\x94\x8C"},
    };
    for (const Case& c : cases) {
        JsonCursor cursor = json_cursor(c.json, strlen(c.json));
        char out[16];
        size_t n = 0;
        ASSERT_TRUE(json_read_text(&cursor, out, sizeof out, &n)) << c.json;
        EXPECT_EQ(std::string(out, n), c.text) << c.json;
    }
    // Nesting beyond 16 is refused rather than followed.
    std::string deep = std::string(17, '[') + std::string(17, ']');
    JsonCursor cursor = json_cursor(deep.data(), deep.size());
    EXPECT_FALSE(json_skip_value(&cursor));
    std::string fine = std::string(16, '[') + std::string(16, ']');
    cursor = json_cursor(fine.data(), fine.size());
    EXPECT_TRUE(json_skip_value(&cursor));
}

// --- The sockets ---

class QueryDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char name[] = "/tmp/exporter-query-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string path(int core) const { return dir + "/core" + std::to_string(core) + ".sock"; }
};

int listen_at(const std::string& path, int backlog = 8) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (backlog >= 0) {
        EXPECT_EQ(listen(fd, backlog), 0);
    }
    return fd;
}

// A companion played here: accepts one client, reads its request, sends
// `reply`, then closes or holds the connection until the test ends.
struct PlayedCompanion {
    int listen_fd;
    std::atomic<bool> done{false};
    std::thread thread;
    PlayedCompanion(const std::string& path, std::string reply, bool hold)
        : listen_fd(listen_at(path)), thread([this, reply, hold] {
              pollfd p{listen_fd, POLLIN, 0};
              while (!done && poll(&p, 1, 20) == 0) {
              }
              if (done)
                  return;
              int c = accept(listen_fd, nullptr, nullptr);
              char request[64];
              size_t got = 0;
              while (got < 11) {  // "status\nget\n"
                  ssize_t n = read(c, request + got, sizeof request - got);
                  if (n <= 0)
                      break;
                  got += static_cast<size_t>(n);
              }
              if (!reply.empty()) {
                  EXPECT_EQ(send(c, reply.data(), reply.size(), MSG_NOSIGNAL),
                            static_cast<ssize_t>(reply.size()));
              }
              while (hold && !done) {
                  pollfd q{c, POLLIN, 0};
                  poll(&q, 1, 20);
              }
              close(c);
          }) {}
    ~PlayedCompanion() {
        done = true;
        thread.join();
        close(listen_fd);
    }
};

TEST_F(QueryDir, CompanionsThatCannotBeReadAreDownWithTheirReason) {
    int stale = listen_at(path(3), -1);  // bound, never listening: left by a killed run
    int silent = listen_at(path(4));     // connections queue, nobody takes them
    PlayedCompanion garbage(path(5), "HTTP/1.0 200 OK\r\n\r\n", false);
    PlayedCompanion status_only(path(6), STATUS_LINE + "\n", false);
    PlayedCompanion endless(path(7), std::string(5000, 'x'), true);
    PlayedCompanion hangs_up(path(8), "", false);
    PlayedCompanion whole(path(9), STATUS_LINE + "\n" + GET_LINE + "\n", true);

    TargetList list{};
    std::string gone = path(2);
    const char* extra[] = {gone.c_str()};
    find_targets(dir.c_str(), extra, 1, &list);
    sort_targets(&list);
    ASSERT_EQ(list.count, 8u);
    std::array<CoreReading, MAX_TARGETS> readings;
    auto start = Clock::now();
    query_targets(list, 300, readings.data());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The silent one costs the limit; a generous bound catches a hang.
    EXPECT_LT(took, 10000);
    printf("a scrape of eight sockets, one silent, limit 300 ms: %lld ms\n",
           static_cast<long long>(took));

    struct Expected {
        const char* label;
        bool up;
        const char* reason;
        bool words;
    };
    const Expected expected[] = {
        {"2", false, "its socket is gone", false},
        {"3", false, "nobody answers on its socket (a companion that ended without removing it)",
         false},
        {"4", false, "no answer within 300 ms", false},
        {"5", false, "a status reply that is not JSON", false},
        {"6", true, "", false},
        {"7", false, "a reply longer than 4096 bytes", false},
        {"8", false, "closed without a reply", false},
        {"9", true, "", true},
    };
    for (size_t i = 0; i < list.count; ++i) {
        SCOPED_TRACE(list.targets[i].label.data());
        EXPECT_STREQ(list.targets[i].label.data(), expected[i].label);
        EXPECT_EQ(readings[i].up, expected[i].up);
        EXPECT_STREQ(readings[i].reason.data(), expected[i].reason);
        EXPECT_EQ(readings[i].has_exchange, expected[i].words);
    }
    EXPECT_EQ(readings[7].linux_out[3], 51966u);
    close(stale);
    close(silent);
}

// The companion's own control server, in this process, answering the
// exporter: its JSON, identity bytes escaped, read back into labels.
std::atomic<bool> g_serving{false};
ControlStatus g_status{};
void fill_status(ControlStatus* status) { *status = g_status; }
void read_words(uint32_t* words) {
    for (uint32_t i = 0; i < PD_WORDS; ++i)
        words[i] = i;
}

TEST_F(QueryDir, TheCompanionsOwnServerReadBackIntoTheText) {
    const std::string type = "Dev \"q\" C:\\x\nline \xC3\xA9 \xFF\x01";
    g_status = ControlStatus{};
    g_status.device_type = type.c_str();
    g_status.device_version = "1.0\t\"b\"";
    g_status.firmware_present = true;
    g_status.period_ms = 50;
    g_status.exchanges = 3;
    g_status.nvm_writes = 7;
    g_status.reconnects = 1;
    ASSERT_EQ(control_open(path(2).c_str(), ControlHooks{nullptr, read_words, fill_status}), 0);
    for (uint32_t n = 1; n <= 3; ++n) {
        ControlSnapshot s{};
        s.sequence = n;
        s.time_us = n * 1000;
        s.monotonic_us = monotonic_now_us();  // as the exchange's own reading gives it
        s.round_trip_us = n * 100;
        s.state = 4;
        for (uint32_t i = 0; i < PD_WORDS; ++i) {
            s.linux_in[i] = i;
            s.linux_out[i] = n * 16 + i;
        }
        control_exchange(s);
    }
    g_serving = true;
    std::thread server([] {
        while (g_serving)
            pump(10);
    });
    TargetList list{};
    find_targets(dir.c_str(), nullptr, 0, &list);
    std::array<CoreReading, MAX_TARGETS> readings;
    query_targets(list, 20000, readings.data());
    g_serving = false;
    server.join();
    control_close();

    ASSERT_EQ(list.count, 1u);
    ASSERT_TRUE(readings[0].up) << readings[0].reason.data();
    std::string text(exposition_capacity(), '\0');
    text.resize(write_exposition(list, readings.data(), "9.9", text.data(), text.size()));
    for (const std::string line : {
             "ecat_device_info{core=\"2\",type=\"Dev \\\"q\\\" C:\\\\x\\nline \xC3\xA9 "
             "\xEF\xBF\xBD\x01\","
             "version=\"1.0\t\\\"b\\\"\"} 1\n",
             "ecat_device_state{core=\"2\"} 4\n",
             "ecat_exchanges_total{core=\"2\"} 3\n",
             "ecat_nvm_writes_total{core=\"2\"} 7\n",
             "ecat_reconnects_total{core=\"2\"} 1\n",
             // Nearest rank of 100, 200, 300 µs.
             "ecat_round_trip_seconds{core=\"2\",quantile=\"0.5\"} 0.0002\n",
             "ecat_round_trip_seconds{core=\"2\",quantile=\"0.99\"} 0.0003\n",
             "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"7\"} 7\n",
             "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"9\"} 57\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
}

}  // namespace
