// The exporter's text format against text written here: a whole scrape
// byte for byte, label values that need escaping (quotes, backslashes,
// line feeds, bytes that are not UTF-8), NaN quantiles before the first
// round trip, seconds written exactly, the worst case fitting the room the
// server sets aside; and which control sockets a scrape asks, in what order.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exporter/exposition.h"
#include "exporter/query.h"

namespace {

Target target(const std::string& label, int core = -1) {
    Target t{};
    std::string path = core >= 0 ? "/run/ecat-companion/core" + label + ".sock" : label;
    memcpy(t.path.data(), path.c_str(), path.size() + 1);
    memcpy(t.label.data(), label.c_str(), label.size() + 1);
    t.core = core;
    return t;
}

void set_text(std::array<char, READING_TYPE_SIZE>* out, size_t* length, const std::string& text) {
    memcpy(out->data(), text.data(), text.size());
    *length = text.size();
}

CoreReading serving(const std::string& type, const std::string& version) {
    CoreReading r{};
    r.up = true;
    r.firmware_present = true;
    r.has_state = true;
    r.state = 8;
    set_text(&r.type, &r.type_length, type);
    memcpy(r.version.data(), version.data(), version.size());
    r.version_length = version.size();
    r.exchanges = 18;
    r.failed_exchanges = 1;
    r.nvm_reads = 5;
    r.nvm_writes = 6;
    r.refused_requests = 2;
    r.reconnects = 3;
    r.round_trip_samples = 18;
    r.round_trip_median_us = 170;
    r.round_trip_p99_us = 48700;
    r.has_exchange = true;
    for (uint32_t i = 0; i < PD_WORDS; ++i) {
        r.linux_in[i] = i == 3 ? 0xCAFE : 0;
        r.linux_out[i] = i == 0 ? 18 : (i == 3 ? 0xCAFE : 0);
    }
    r.linux_out[9] = 0xFFFFFFFF;
    return r;
}

std::string scrape_text(const std::vector<Target>& targets,
                        const std::vector<CoreReading>& readings) {
    TargetList list{};
    for (const Target& t : targets)
        list.targets[list.count++] = t;
    std::string out(exposition_capacity(), '\0');
    size_t n = write_exposition(list, readings.data(), "1.2.0", out.data(), out.size());
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

// The sample lines alone, without HELP and TYPE.
std::string samples(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at + 1);
        if (line[0] != '#')
            out += line;
        at = end + 1;
    }
    return out;
}

TEST(ExporterFormat, AWholeScrapeOfOneCompanionUpAndOneDown) {
    CoreReading down{};
    down.up = false;
    std::string text = scrape_text({target("2", 2), target("3", 3)},
                                   {serving("Simulated EtherCAT device", "1.0.0"), down});
    EXPECT_EQ(
        text,
        "# HELP ecat_up Whether the companion's control socket answered this scrape (1) or not "
        "(0).\n"
        "# TYPE ecat_up gauge\n"
        "ecat_up{core=\"2\"} 1\n"
        "ecat_up{core=\"3\"} 0\n"
        "# HELP ecat_firmware_present Whether the firmware is there (1) or the companion waits for "
        "it (0).\n"
        "# TYPE ecat_firmware_present gauge\n"
        "ecat_firmware_present{core=\"2\"} 1\n"
        "# HELP ecat_device_state EtherCAT state of the last exchange: 1 INIT, 2 PreOP, 4 SafeOP, "
        "8 OPERATIONAL, 255 not available.\n"
        "# TYPE ecat_device_state gauge\n"
        "ecat_device_state{core=\"2\"} 8\n"
        "# HELP ecat_device_info The device's identity from the handshake: type and version (empty "
        "before the handshake).\n"
        "# TYPE ecat_device_info gauge\n"
        "ecat_device_info{core=\"2\",type=\"Simulated EtherCAT device\",version=\"1.0.0\"} 1\n"
        "# HELP ecat_exchanges_total Process-data exchanges with the firmware since the companion "
        "started.\n"
        "# TYPE ecat_exchanges_total counter\n"
        "ecat_exchanges_total{core=\"2\"} 18\n"
        "# HELP ecat_failed_exchanges_total Process-data exchanges that failed since the companion "
        "started.\n"
        "# TYPE ecat_failed_exchanges_total counter\n"
        "ecat_failed_exchanges_total{core=\"2\"} 1\n"
        "# HELP ecat_reconnects_total Times the firmware came back after it had gone.\n"
        "# TYPE ecat_reconnects_total counter\n"
        "ecat_reconnects_total{core=\"2\"} 3\n"
        "# HELP ecat_nvm_reads_total NVM read requests of the firmware served.\n"
        "# TYPE ecat_nvm_reads_total counter\n"
        "ecat_nvm_reads_total{core=\"2\"} 5\n"
        "# HELP ecat_nvm_writes_total NVM write requests of the firmware stored.\n"
        "# TYPE ecat_nvm_writes_total counter\n"
        "ecat_nvm_writes_total{core=\"2\"} 6\n"
        "# HELP ecat_refused_requests_total Service requests of the firmware refused.\n"
        "# TYPE ecat_refused_requests_total counter\n"
        "ecat_refused_requests_total{core=\"2\"} 2\n"
        "# HELP ecat_round_trip_seconds Process-data round trip, request sent to reply read, over "
        "the companion's last 1000 exchanges (NaN before the first).\n"
        "# TYPE ecat_round_trip_seconds summary\n"
        "ecat_round_trip_seconds{core=\"2\",quantile=\"0.5\"} 0.00017\n"
        "ecat_round_trip_seconds{core=\"2\",quantile=\"0.99\"} 0.0487\n"
        "# HELP ecat_process_data_word Process-data words of the last exchange: direction in, sent "
        "to the device (LINUX_IN); out, sent by it (LINUX_OUT).\n"
        "# TYPE ecat_process_data_word gauge\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"0\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"1\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"2\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"3\"} 51966\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"4\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"5\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"6\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"7\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"8\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"in\",index=\"9\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"0\"} 18\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"1\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"2\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"3\"} 51966\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"4\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"5\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"6\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"7\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"8\"} 0\n"
        "ecat_process_data_word{core=\"2\",direction=\"out\",index=\"9\"} 4294967295\n"
        "# HELP ecat_build_info The exporter's version.\n"
        "# TYPE ecat_build_info gauge\n"
        "ecat_build_info{version=\"1.2.0\"} 1\n");
}

// Before its first exchange a companion has no state, no words and no
// round trip: the quantiles are NaN, as a summary without observations
// gives them; its counters are there, at zero.
TEST(ExporterFormat, ACompanionBeforeItsFirstExchange) {
    CoreReading waiting{};
    waiting.up = true;
    waiting.firmware_present = false;
    EXPECT_EQ(samples(scrape_text({target("4", 4)}, {waiting})),
              "ecat_up{core=\"4\"} 1\n"
              "ecat_firmware_present{core=\"4\"} 0\n"
              "ecat_device_info{core=\"4\",type=\"\",version=\"\"} 1\n"
              "ecat_exchanges_total{core=\"4\"} 0\n"
              "ecat_failed_exchanges_total{core=\"4\"} 0\n"
              "ecat_reconnects_total{core=\"4\"} 0\n"
              "ecat_nvm_reads_total{core=\"4\"} 0\n"
              "ecat_nvm_writes_total{core=\"4\"} 0\n"
              "ecat_refused_requests_total{core=\"4\"} 0\n"
              "ecat_round_trip_seconds{core=\"4\",quantile=\"0.5\"} NaN\n"
              "ecat_round_trip_seconds{core=\"4\",quantile=\"0.99\"} NaN\n"
              "ecat_build_info{version=\"1.2.0\"} 1\n");
}

// No companion at all: every family's HELP and TYPE, build_info alone.
TEST(ExporterFormat, NoCompanionAtAll) {
    std::string text = scrape_text({}, {});
    EXPECT_EQ(samples(text), "ecat_build_info{version=\"1.2.0\"} 1\n");
    EXPECT_NE(text.find("# TYPE ecat_round_trip_seconds summary\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE ecat_nvm_writes_total counter\n"), std::string::npos);
}

// Identity texts are the firmware's bytes: whatever they hold, the label
// is quoted as the format wants and the text stays valid UTF-8.
TEST(ExporterFormat, IdentityLabelsAreEscaped) {
    struct Case {
        const char* name;
        std::string type;
        std::string label;
    };
    const Case cases[] = {
        {"quotes", "a \"quoted\" type", "a \\\"quoted\\\" type"},
        {"backslashes", "C:\\dev\\", "C:\\\\dev\\\\"},
        {"line feeds", "two\nlines\n", "two\\nlines\\n"},
        {"a tab and a carriage return, as they are", "a\tb\r", "a\tb\r"},
        {"UTF-8 kept", "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x94\x8C",
         "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x94\x8C"},
        {"a byte that is not UTF-8", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"a sequence cut short", "end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"all at once", "\"\\\n\xFF", "\\\"\\\\\\n\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreReading r = serving(c.type, "v\"1\"");
        std::string text = scrape_text({target("2", 2)}, {r});
        EXPECT_NE(text.find("ecat_device_info{core=\"2\",type=\"" + c.label +
                            "\",version=\"v\\\"1\\\"\"} 1\n"),
                  std::string::npos)
            << text;
    }
}

// A socket given by path is labelled with its path, escaped like any label.
TEST(ExporterFormat, APathLabelIsEscaped) {
    CoreReading down{};
    EXPECT_EQ(samples(scrape_text({target("/tmp/a\"b\\c.sock")}, {down})),
              "ecat_up{core=\"/tmp/a\\\"b\\\\c.sock\"} 0\n"
              "ecat_build_info{version=\"1.2.0\"} 1\n");
}

TEST(ExporterFormat, SecondsAreWrittenExactly) {
    struct Case {
        uint64_t us;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},          {1, "0.000001"},         {170, "0.00017"},
        {48700, "0.0487"}, {999999, "0.999999"},    {1000000, "1"},
        {2500000, "2.5"},  {60000001, "60.000001"}, {UINT64_MAX, "18446744073709.551615"},
    };
    for (const Case& c : cases) {
        char out[32];
        size_t n = format_seconds(c.us, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.text) << c.us;
    }
    char small[3];
    EXPECT_EQ(format_seconds(2500000, small, 3), 3u);
    EXPECT_EQ(format_seconds(170, small, 3), 0u) << "does not fit: nothing written";
}

TEST(ExporterFormat, EscapingReportsWhatDoesNotFit) {
    char out[4];
    EXPECT_EQ(escape_label_value("ab\"", 3, out, sizeof out), 4u);
    EXPECT_EQ(std::string(out, 4), "ab\\\"");
    EXPECT_EQ(escape_label_value("abc\"", 4, out, sizeof out), 0u);
    EXPECT_EQ(escape_label_value("\xFF\xFF", 2, out, sizeof out), 0u);
}

// The room the server keeps for a response holds the longest scrape there
// can be: every companion with a path label of bytes that each become
// U+FFFD, identity texts of the same, every number at its widest. One byte
// less is refused, never cut short.
TEST(ExporterFormat, TheWorstCaseFitsTheRoomSetAside) {
    TargetList list{};
    std::vector<CoreReading> readings(MAX_TARGETS);
    for (size_t i = 0; i < MAX_TARGETS; ++i) {
        Target& t = list.targets[list.count++];
        memset(t.label.data(), 0xFF, t.label.size() - 1);
        t.label.back() = '\0';
        t.path = t.label;
        t.core = -1;
        CoreReading& r = readings[i];
        r = serving(std::string(READING_TYPE_SIZE, '\xFF'), "");
        memset(r.version.data(), 0xFF, r.version.size());
        r.version_length = r.version.size();
        r.state = 255;
        r.exchanges = r.failed_exchanges = r.nvm_reads = r.nvm_writes = r.refused_requests =
            r.reconnects = UINT64_MAX;
        r.round_trip_median_us = r.round_trip_p99_us = UINT64_MAX;
        r.linux_in.fill(UINT32_MAX);
        r.linux_out.fill(UINT32_MAX);
    }
    std::string out(exposition_capacity(), '\0');
    size_t n = write_exposition(list, readings.data(), "1.2.0", out.data(), out.size());
    ASSERT_GT(n, 0u);
    EXPECT_NE(out.find("quantile=\"0.99\"} 18446744073709.551615\n"), std::string::npos);
    EXPECT_EQ(write_exposition(list, readings.data(), "1.2.0", out.data(), n - 1), 0u);
}

TEST(ExporterTargets, CoreOfASocketName) {
    struct Case {
        const char* name;
        int core;
    };
    const Case cases[] = {
        {"core2.sock", 2},   {"core0.sock", 0},     {"core255.sock", 255}, {"core256.sock", -1},
        {"core02.sock", -1}, {"core.sock", -1},     {"core2.sock.1", -1},  {"core2.socket", -1},
        {"Core2.sock", -1},  {"core1000.sock", -1}, {"core-1.sock", -1},   {"xcore2.sock", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core_of_socket_name(c.name), c.core) << c.name;
}

// A directory of the test's with sockets and other files in it.
class SocketDir : public ::testing::Test {
protected:
    std::string dir;
    std::vector<int> fds;

    void SetUp() override {
        char name[] = "/tmp/exporter-targets-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        for (int fd : fds)
            close(fd);
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void make_socket(const std::string& name) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = dir + "/" + name;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        fds.push_back(fd);
    }
    static std::vector<std::string> labels(const TargetList& list) {
        std::vector<std::string> out;
        for (size_t i = 0; i < list.count; ++i)
            out.push_back(std::string(list.targets[i].label.data()) + "=" +
                          list.targets[i].path.data());
        return out;
    }
};

// The directory's core<N>.sock sockets in the order of N (a file of that
// name that is no socket, and other names, left alone), then the paths
// given: one already listed is not asked twice; one whose core is taken
// is labelled with its path.
TEST_F(SocketDir, TheSocketsOfTheDirectoryAndThoseGiven) {
    for (const char* name :
         {"core10.sock", "core2.sock", "core02.sock", "core256.sock", "other.sock"})
        make_socket(name);
    ASSERT_EQ(close(open((dir + "/core3.sock").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(symlink((dir + "/core10.sock").c_str(), (dir + "/core11.sock").c_str()), 0);
    const char* extra[] = {"/elsewhere/core7.sock", "/elsewhere/core2.sock", "/x/plain.sock",
                           "/elsewhere/core7.sock"};
    std::string core2 = dir + "/core2.sock";
    const char* with_listed[] = {core2.c_str()};
    TargetList list{};
    find_targets(dir.c_str(), extra, 4, &list);
    EXPECT_EQ(labels(list),
              (std::vector<std::string>{"2=" + dir + "/core2.sock", "10=" + dir + "/core10.sock",
                                        "11=" + dir + "/core11.sock", "7=/elsewhere/core7.sock",
                                        "/elsewhere/core2.sock=/elsewhere/core2.sock",
                                        "/x/plain.sock=/x/plain.sock"}));
    EXPECT_EQ(list.directory_errno, 0);
    find_targets(dir.c_str(), with_listed, 1, &list);
    EXPECT_EQ(list.count, 3u) << "a path given that the directory has is listed once";

    sort_targets(&list);
    add_target(&list, "/y/q.sock", -1);
    add_target(&list, "/y/core1.sock", 1);
    sort_targets(&list);
    EXPECT_EQ(labels(list),
              (std::vector<std::string>{"1=/y/core1.sock", "2=" + dir + "/core2.sock",
                                        "10=" + dir + "/core10.sock", "11=" + dir + "/core11.sock",
                                        "/y/q.sock=/y/q.sock"}));
}

TEST_F(SocketDir, AMissingDirectoryAndTooManySockets) {
    TargetList list{};
    find_targets((dir + "/not-there").c_str(), nullptr, 0, &list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.directory_errno, ENOENT);

    for (size_t core = 0; core < MAX_TARGETS + 3; ++core)
        make_socket("core" + std::to_string(core) + ".sock");
    std::string too_long(TARGET_PATH_SIZE, 'p');
    const char* extra[] = {too_long.c_str()};
    find_targets(dir.c_str(), extra, 1, &list);
    EXPECT_EQ(list.count, MAX_TARGETS);
    EXPECT_EQ(list.left_out, 4u);
    EXPECT_STREQ(list.targets[MAX_TARGETS - 1].label.data(),
                 std::to_string(MAX_TARGETS - 1).c_str());
}

}  // namespace
