// A trace as a pcapng capture: the converter's bytes against a hex dump of
// the format's blocks, and the capture read by the real Wireshark (tshark)
// with tools/wireshark/ecat_rpmsg.lua: every message kind with its fields,
// a malformed message marked so, and a recorded run dissected without a
// single complaint. The tshark tests are skipped when tshark is missing.
#include <cstdio>
#include <regex>

#include "fwsim_harness.h"
#include "machine_load.h"

#ifndef ECAT_SOURCE_DIR
#error "the pcapng tests need ECAT_SOURCE_DIR"
#endif

namespace {

const std::string LUA = std::string(ECAT_SOURCE_DIR) + "/tools/wireshark/ecat_rpmsg.lua";

// ecat-fwsim --trace-to-pcapng TRACE OUT [more]: its status.
int convert(const std::string& trace, const std::string& out,
            const std::vector<std::string>& more = {}) {
    RunOptions options;
    options.args = {"--trace-to-pcapng", trace, out};
    options.args.insert(options.args.end(), more.begin(), more.end());
    options.stdin_from_pty = false;
    PtyRun sim(ECAT_FWSIM_BIN, options);
    int status = sim.wait_exit();
    EXPECT_EQ(sim.err(), "");
    return status;
}

TEST(TracePcapng, TheCaptureHoldsOnePacketPerLineWithTheTracesTimes) {
    SimDir dir;
    write_text(dir.file("t.txt"),
               "# ecat-companion 1.2.0 trace, pid 1, started 2024-01-02 03:04:05 UTC\n"
               "# microseconds endpoint tx|rx|hang-up bytes hex # what\n"
               "1000 ep14 open # local 1030\n"
               "1500 ep14 tx 4 01000000 # status refused\n"
               "2000 ep14 rx 5 f5010000 aa\n"
               "2001 ep14 hang-up # the firmware hung up\n");
    ASSERT_EQ(convert(dir.file("t.txt"), dir.file("t.pcapng")), 0);
    // 2024-01-02 03:04:05 UTC is 1704164645 s; + 1000 us = 0x00060dedc04dd728 us.
    const Bytes expected = hex(
        // Section header: type, length 28, byte-order magic, version 1.0,
        // section length unknown, length again.
        "0a0d0d0a 1c000000 4d3c2b1a 0100 0000 ffffffff ffffffff 1c000000"
        // Interface: LINKTYPE_USER0 (147), no snapshot limit, microseconds.
        "01000000 14000000 9300 0000 00000000 14000000"
        // Enhanced packets: interface 0, time high and low, captured and
        // original length, our header (version 1, event, direction, 0,
        // endpoint), the message padded to 4 bytes, length again. First the
        // run's header at the run's start (1704164645 s, 0x00060dedc04dd340
        // us), endpoint 0, its text after "# ".
        "06000000 6c000000 00000000 ed0d0600 40d34dc0 4a000000 4a000000"
        "   01080000 00000000"
        "   65636174 2d636f6d 70616e69 6f6e2031 2e322e30 20747261 63652c20 70696420"
        "   312c2073 74617274 65642032 3032342d 30312d30 32203033 3a30343a 30352055"
        "   54430000 6c000000"
        "06000000 28000000 00000000 ed0d0600 28d74dc0 08000000 08000000"
        "   01020000 0e000000 28000000"  // open, program to firmware
        "06000000 2c000000 00000000 ed0d0600 1cd94dc0 0c000000 0c000000"
        "   01000000 0e000000 01000000 2c000000"  // the status message
        "06000000 30000000 00000000 ed0d0600 10db4dc0 0d000000 0d000000"
        "   01000100 0e000000 f5010000 aa000000 30000000"  // a message from the firmware
        "06000000 28000000 00000000 ed0d0600 11db4dc0 08000000 08000000"
        "   01010100 0e000000 28000000");  // hang-up, firmware to program
    EXPECT_EQ(to_hex(read_bytes(dir.file("t.pcapng"))), to_hex(expected));

    // Another LINKTYPE_USERn when the first is taken.
    ASSERT_EQ(convert(dir.file("t.txt"), dir.file("u.pcapng"), {"--pcapng-link-type", "150"}), 0);
    EXPECT_EQ(hex_slice(read_bytes(dir.file("u.pcapng")), 28, 4), "01 00 00 00");
    EXPECT_EQ(hex_slice(read_bytes(dir.file("u.pcapng")), 36, 2), "96 00");

    // Each run of a file gets its own start, also one without a line;
    // lines before any header get none.
    write_text(dir.file("runs.txt"),
               "7 ep14 tx 4 00000000\n"
               "# ecat-companion 1.2.0 trace, pid 2, started 2024-01-02 03:04:06 UTC\n"
               "# ecat-companion 1.2.0 trace, pid 3, started 2024-01-02 03:04:07 UTC\n"
               "5 ep14 tx 4 00000000\n");
    ASSERT_EQ(convert(dir.file("runs.txt"), dir.file("runs.pcapng")), 0);
    const Bytes runs = read_bytes(dir.file("runs.pcapng"));
    // After the section header (28) and the interface (20): the message
    // at 7 us (44 bytes), the two starts (108 each), the message.
    ASSERT_EQ(runs.size(), 48u + 44 + 108 + 108 + 44);
    EXPECT_EQ(hex_slice(runs, 48, 28),
              "06 00 00 00 2c 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 0c 00 00 00 "
              "0c 00 00 00");
    // 1704164646 s is 0x00060dedc05d1580 us; 1704164647 s 0x00060dedc06c57c0.
    EXPECT_EQ(hex_slice(runs, 92 + 12, 24),
              "ed 0d 06 00 80 15 5d c0 4a 00 00 00 4a 00 00 00 01 08 00 00 00 00 00 00");
    EXPECT_EQ(hex_slice(runs, 200 + 12, 24),
              "ed 0d 06 00 c0 57 6c c0 4a 00 00 00 4a 00 00 00 01 08 00 00 00 00 00 00");
    EXPECT_EQ(hex_slice(runs, 308 + 12, 4), "ed 0d 06 00");
    EXPECT_EQ(hex_slice(runs, 308 + 16, 4), "c5 57 6c c0");
}

bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

struct Tshark {
    std::string out;
    std::string err;  // less the warning about running as root
};

// tshark on capture with the dissector loaded, in a home of its own so that
// no one's preferences or plugins take part.
Tshark tshark(const SimDir& dir, const std::string& capture, const std::string& args) {
    std::string command = "HOME='" + dir.path() + "' XDG_CONFIG_HOME='" + dir.path() +
                          "' tshark -X lua_script:'" + LUA + "' -r '" + capture + "' " + args +
                          " </dev/null 2>'" + dir.file("tshark.err") + "'";
    Tshark result;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer;
    size_t count = 0;
    while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), count);
    EXPECT_EQ(pclose(pipe), 0) << command;
    result.err = std::regex_replace(read_text(dir.file("tshark.err")),
                                    std::regex("Running as user \"root\".*\n"), "");
    return result;
}

const std::string FIELDS =
    "-T fields -E separator='|' -E occurrence=a -E aggregator=, -e frame.number "
    "-e frame.time_epoch -e ecat_rpmsg.event -e ecat_rpmsg.direction -e ecat_rpmsg.endpoint "
    "-e ecat_rpmsg.kind -e ecat_rpmsg.cmd -e ecat_rpmsg.pd.linux_in -e ecat_rpmsg.pd.linux_out "
    "-e ecat_rpmsg.pd.state_name -e ecat_rpmsg.handshake.selector -e ecat_rpmsg.handshake.type "
    "-e ecat_rpmsg.handshake.version -e ecat_rpmsg.nvm.op -e ecat_rpmsg.nvm.reserved "
    "-e ecat_rpmsg.nvm.offset -e ecat_rpmsg.nvm.length -e ecat_rpmsg.nvm.data -e ecat_rpmsg.mac "
    "-e ecat_rpmsg.status_name -e _ws.expert.message";

// Every message kind of the protocol, as the message layouts give them,
// and the link's events; the last messages are malformed.
const std::string EVERY_KIND =
    "# ecat-companion 1.2.0 trace, pid 1, started 2024-01-02 03:04:05 UTC\n"
    "# microseconds endpoint tx|rx|hang-up bytes hex # what\n"
    "1000 ep14 open # local 1030\n"
    "1001 ep13 open # local 1031\n"
    // Handshake request: cmd 600, selector 3, zeros.
    "1100 ep14 tx 58 58020000 0300 00*52\n"
    // Handshake reply: type "Test device" in 42 bytes, version "1.2" in 9.
    "1200 ep14 rx 58 58020000 0300 54657374 20646576 696365 00*31 312e32 00*6 00\n"
    // Process data: LINUX_IN 1 to 10; LINUX_OUT 11 to 20 and state 4.
    "1300 ep13 tx 44 64000000 01000000 02000000 03000000 04000000 05000000 06000000 "
    "07000000 08000000 09000000 0a000000\n"
    "1400 ep13 rx 48 65000000 0b000000 0c000000 0d000000 0e000000 0f000000 10000000 "
    "11000000 12000000 13000000 14000000 04000000\n"
    // MAC request (8 bytes) and reply.
    "1500 ep14 rx 8 f5010000 00000000\n"
    "1600 ep14 tx 10 f4010000 02000000 0001\n"
    // NVM read of 4 bytes at 16, reserved ab cd, and its reply.
    "1700 ep14 rx 15 91010000 00abcd10 00000004 000000\n"
    "1800 ep14 tx 19 91010000 01abcd10 00000004 000000de adbeef\n"
    // NVM write of 11 22 at 32.
    "1900 ep14 rx 17 91010000 02000020 00000002 0000001122\n"
    "2000 ep14 tx 4 00000000\n"
    "2100 ep14 rx 8 d2040000 00000000\n"
    "2200 ep14 tx 4 01000000\n"
    "2300 ep13 tx-failed 44 64000000 00*40 # pd request, failed: Broken pipe\n"
    "2400 ep13 rx 47 65000000 00*43\n"
    "2410 ep14 rx 3 010203\n"
    "2420 ep14 rx 16 91010000 02000000 00000002 00000011\n"
    "2430 ep14 tx 9 f4010000 02000000 00\n"
    "2500 ep13 hang-up\n"
    "2600 ep13 close\n"
    "2700 ep14 rx-failed # Interrupted system call\n"
    "2800 ep14 close\n";

TEST(TracePcapng, WiresharkShowsEveryMessageKindAndMarksMalformedOnes) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    SimDir dir;
    write_text(dir.file("every.txt"), EVERY_KIND);
    ASSERT_EQ(convert(dir.file("every.txt"), dir.file("every.pcapng")), 0);
    Tshark t = tshark(dir, dir.file("every.pcapng"), FIELDS);
    EXPECT_EQ(t.err, "");
    // number|time|event|direction|endpoint|kind|cmd|linux_in|linux_out|
    // state|selector|type|version|op|reserved|offset|length|data|mac|
    // status|expert
    const std::string expected =
        "1|1704164645.000000000|8|0|0||||||||||||||||\n"
        "2|1704164645.001000000|2|0|14||||||||||||||||\n"
        "3|1704164645.001001000|2|0|13||||||||||||||||\n"
        "4|1704164645.001100000|0|0|14|handshake request|600||||3||||||||||\n"
        "5|1704164645.001200000|0|1|14|handshake reply|600||||3|Test device|1.2||||||||\n"
        "6|1704164645.001300000|0|0|13|pd request|100|1,2,3,4,5,6,7,8,9,10|||||||||||||\n"
        "7|1704164645.001400000|0|1|13|pd reply|101||11,12,13,14,15,16,17,18,19,20|SafeOP"
        "|||||||||||\n"
        "8|1704164645.001500000|0|1|14|mac request|501||||||||||||||\n"
        "9|1704164645.001600000|0|0|14|mac reply|500||||||||||||02:00:00:00:00:01||\n"
        "10|1704164645.001700000|0|1|14|nvm read request|401|||||||0|abcd|16|4||||\n"
        "11|1704164645.001800000|0|0|14|nvm read reply|401|||||||1|abcd|16|4|deadbeef|||\n"
        "12|1704164645.001900000|0|1|14|nvm write request|401|||||||2|0000|32|2|1122|||\n"
        "13|1704164645.002000000|0|0|14|status done||||||||||||||done|\n"
        "14|1704164645.002100000|0|1|14|cmd 1234|1234||||||||||||||"
        "command 1234 is not one of this endpoint and direction\n"
        "15|1704164645.002200000|0|0|14|status refused||||||||||||||refused|\n"
        "16|1704164645.002300000|6|0|13|pd request|100|0,0,0,0,0,0,0,0,0,0|||||||||||||\n"
        "17|1704164645.002400000|0|1|13|pd reply|101||||||||||||||"
        "a process-data reply is 48 bytes, not 47\n"
        "18|1704164645.002410000|0|1|14|short message|||||||||||||||"
        "a message of 3 bytes is shorter than its command word\n"
        "19|1704164645.002420000|0|1|14|nvm write request|401|||||||2|0000|0|2||||"
        "an NVM write of length 2 is 17 bytes, not 16\n"
        "20|1704164645.002430000|0|0|14|mac reply|500||||||||||||||"
        "a MAC reply is 10 bytes, not 9\n"
        "21|1704164645.002500000|1|1|13||||||||||||||||\n"
        "22|1704164645.002600000|3|0|13||||||||||||||||\n"
        "23|1704164645.002700000|7|1|14||||||||||||||||\n"
        "24|1704164645.002800000|3|0|14||||||||||||||||\n";
    EXPECT_EQ(t.out, expected);

    // The malformed ones are errors of the malformed group; nothing else
    // complains, and no Lua error shows anywhere in the full dissection.
    Tshark experts = tshark(dir, dir.file("every.pcapng"),
                            "-Y _ws.expert.group==0x07000000 -T fields -e frame.number");
    EXPECT_EQ(experts.out, "17\n18\n19\n20\n");
    Tshark full = tshark(dir, dir.file("every.pcapng"), "-V");
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.out.find("Lua Error"), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("Device state: SafeOP (4)"), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("LINUX_OUT_9: 0x00000014"), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("Trace: ecat-companion 1.2.0 trace, pid 1, started 2024-01-02 "
                            "03:04:05 UTC"),
              std::string::npos)
        << full.out;
}

// A field of its own for each of the ten words either way, to filter on
// and to show as a column; the two ends of each packet in the Source and
// Destination columns: the program, and the endpoint.
TEST(TracePcapng, EachWordHasAFieldAndTheColumnsNameBothEnds) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    SimDir dir;
    write_text(dir.file("every.txt"), EVERY_KIND);
    ASSERT_EQ(convert(dir.file("every.txt"), dir.file("every.pcapng")), 0);
    std::string fields = "-T fields -E separator='|' -e frame.number";
    for (const char* way : {"in", "out"})
        for (int i = 0; i < 10; ++i)
            fields += std::string(" -e ecat_rpmsg.pd.") + way + "." + std::to_string(i);
    Tshark words = tshark(dir, dir.file("every.pcapng"),
                          "-Y 'ecat_rpmsg.pd.in.0 || ecat_rpmsg.pd.out.0' " + fields);
    EXPECT_EQ(words.err, "");
    EXPECT_EQ(words.out,
              "6|0x00000001|0x00000002|0x00000003|0x00000004|0x00000005|0x00000006|"
              "0x00000007|0x00000008|0x00000009|0x0000000a||||||||||\n"
              "7|||||||||||0x0000000b|0x0000000c|0x0000000d|0x0000000e|0x0000000f|"
              "0x00000010|0x00000011|0x00000012|0x00000013|0x00000014\n"
              "16|0x00000000|0x00000000|0x00000000|0x00000000|0x00000000|0x00000000|"
              "0x00000000|0x00000000|0x00000000|0x00000000||||||||||\n");
    struct Filter {
        const char* filter;
        const char* frames;
    };
    for (const Filter& c :
         {Filter{"ecat_rpmsg.pd.in.3==4", "6\n"}, Filter{"ecat_rpmsg.pd.in.3==0", "16\n"},
          Filter{"ecat_rpmsg.pd.out.9==20", "7\n"}, Filter{"ecat_rpmsg.pd.out.9==19", ""},
          Filter{"ecat_rpmsg.pd.linux_out==19", "7\n"}}) {
        SCOPED_TRACE(c.filter);
        Tshark t = tshark(dir, dir.file("every.pcapng"),
                          std::string("-Y '") + c.filter + "' -T fields -e frame.number");
        EXPECT_EQ(t.err, "");
        EXPECT_EQ(t.out, c.frames);
    }
    Tshark ends = tshark(dir, dir.file("every.pcapng"),
                         "-T fields -E separator='|' -e _ws.col.Source -e _ws.col.Destination");
    EXPECT_EQ(ends.err, "");
    EXPECT_EQ(ends.out,
              "ecat-companion|trace\n"
              "ecat-companion|ep14\n"    // open
              "ecat-companion|ep13\n"    // open
              "ecat-companion|ep14\n"    // handshake request
              "ep14|ecat-companion\n"    // handshake reply
              "ecat-companion|ep13\n"    // pd request
              "ep13|ecat-companion\n"    // pd reply
              "ep14|ecat-companion\n"    // mac request
              "ecat-companion|ep14\n"    // mac reply
              "ep14|ecat-companion\n"    // nvm read
              "ecat-companion|ep14\n"    // nvm read reply
              "ep14|ecat-companion\n"    // nvm write
              "ecat-companion|ep14\n"    // status done
              "ep14|ecat-companion\n"    // cmd 1234
              "ecat-companion|ep14\n"    // status refused
              "ecat-companion|ep13\n"    // pd request, send failed
              "ep13|ecat-companion\n"    // short pd reply
              "ep14|ecat-companion\n"    // short message
              "ep14|ecat-companion\n"    // nvm write cut short
              "ecat-companion|ep14\n"    // mac reply cut short
              "ep13|ecat-companion\n"    // hang-up
              "ecat-companion|ep13\n"    // close
              "ep14|ecat-companion\n"    // receive failed
              "ecat-companion|ep14\n");  // close
}

TEST(TracePcapng, WiresharkReadsARecordedRunWithoutComplaint) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    SimDir dir;
    const std::string trace = dir.file("trace.txt");
    {
        Simulator sim(dir, {"--state-step-ms", "50"});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        std::unique_ptr<PtyRun> program = start_program(
            dir, {"-m", "02:00:00:00:00:01", "-f", dir.file("flash.bin"), "-t", trace}, true);
        ASSERT_TRUE(sim.wait_for_log("ep14: boot done")) << sim.log();
        ASSERT_TRUE(sim.wait_for_log("ep13 #20: ")) << sim.log();
        program->type("x");
        EXPECT_EQ(program->wait_exit(), 0);
        EXPECT_EQ(sim.stop(), 0);
    }
    ASSERT_EQ(convert(trace, dir.file("run.pcapng")), 0);
    std::string text = read_text(trace);
    Tshark t = tshark(dir, dir.file("run.pcapng"),
                      "-T fields -E separator='|' -e ecat_rpmsg.kind -e ecat_rpmsg.handshake.type "
                      "-e ecat_rpmsg.mac -e ecat_rpmsg.pd.state_name -e _ws.expert.message");
    EXPECT_EQ(t.err, "");
    // One packet per line of the trace but its column line.
    EXPECT_EQ(count_of(t.out, "\n"), count_of(text, "\n") - 1);
    EXPECT_EQ(count_of(t.out, "pd request|"), count_of(text, " # pd request\n"));
    EXPECT_EQ(count_of(t.out, "pd reply|"), count_of(text, " # pd reply "));
    EXPECT_EQ(count_of(t.out, "nvm read reply|"), count_of(text, " # nvm read-reply "));
    EXPECT_EQ(count_of(t.out, "nvm write request|"), count_of(text, " # nvm write "));
    EXPECT_EQ(count_of(t.out, "status done|"), count_of(text, " # status done\n"));
    EXPECT_EQ(count_of(t.out, "handshake reply|Simulated EtherCAT device|"), 1u) << t.out;
    EXPECT_EQ(count_of(t.out, "mac reply||02:00:00:00:00:01|"), 1u) << t.out;
    EXPECT_GE(count_of(t.out, "|OP|"), 1u) << t.out;
    // No complaint: every line ends with an empty expert column.
    EXPECT_EQ(std::regex_search(t.out, std::regex("\\|[^|\n]+\n")), false) << t.out;
}

// Wireshark shows a packet's time since the capture's first packet. That
// is each line's own time, since the trace's start, to the microsecond:
// also when the program comes to its first line late (a loaded machine
// keeps it from running for tens of milliseconds at any point).
TEST(TracePcapng, WiresharkTimesAreTheTraceLinesTimesOnALoadedMachine) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    MachineLoad load;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        SimDir dir;
        const std::string trace = dir.file("trace.txt");
        {
            Simulator sim(dir, {"--state-step-ms", "0"});
            ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
            std::unique_ptr<PtyRun> program = start_program(
                dir, {"-m", "02:00:00:00:00:01", "-f", dir.file("flash.bin"), "-t", trace}, true);
            ASSERT_TRUE(sim.wait_for_log("ep13 #5: ", 30000)) << sim.log();
            program->type("x");
            EXPECT_EQ(program->wait_exit(), 0);
            EXPECT_EQ(sim.stop(), 0);
        }
        ASSERT_EQ(convert(trace, dir.file("run.pcapng")), 0);
        // The trace's lines as Wireshark must show them: the header at 0.
        std::string expected = "0.000000000\n";
        std::istringstream lines(read_text(trace));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            uint64_t micros = std::stoull(line.substr(0, line.find(' ')));
            char seconds[32];
            snprintf(seconds, sizeof seconds, "%llu.%06llu000\n",
                     static_cast<unsigned long long>(micros / 1000000),
                     static_cast<unsigned long long>(micros % 1000000));
            expected += seconds;
        }
        Tshark t = tshark(dir, dir.file("run.pcapng"), "-T fields -e frame.time_relative");
        EXPECT_EQ(t.err, "");
        EXPECT_EQ(t.out, expected);
    }
}

void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

// A pcapng block: type, length, body padded to 4 bytes, length.
std::string block(uint32_t type, std::string body) {
    body.append((4 - body.size() % 4) % 4, '\0');
    std::string out;
    put32(out, type);
    put32(out, static_cast<uint32_t>(body.size() + 12));
    out += body;
    put32(out, static_cast<uint32_t>(body.size() + 12));
    return out;
}

// Whatever a packet holds, the dissector never fails: every command word
// of the protocol and a few others, on every endpoint and in every
// direction, cut at every size up to past the longest of them, with every
// NVM operation and lengths at and beyond the limits; headers cut short,
// unknown events and versions.
TEST(TracePcapng, NoPacketMakesTheDissectorFail) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    std::string capture = block(
        0x0a0d0d0a, std::string("\x4d\x3c\x2b\x1a\x01\x00\x00\x00", 8) + std::string(8, '\xff'));
    capture += block(1, std::string("\x93\x00\x00\x00\x00\x00\x00\x00", 8));
    std::vector<std::string> packets;
    for (uint32_t ept : {13u, 14u, 15u})
        for (char direction : {'\0', '\1', '\2'})
            for (uint32_t cmd : {100u, 101u, 600u, 401u, 501u, 500u, 0u, 1u, 7u})
                for (size_t size = 0; size < 64; ++size)
                    for (uint32_t length : {0u, 2u, 245u, 246u, 0xffffffffu})
                        for (char op : {'\0', '\1', '\2', '\x09'}) {
                            // Operations and lengths count in NVM messages only.
                            if (cmd != 401 && (length != 0 || op != '\0'))
                                continue;
                            std::string message;
                            put32(message, cmd);
                            for (size_t i = 4; i < size; ++i)
                                message += static_cast<char>(i * 37);
                            message.resize(size);
                            if (size > 4)
                                message[4] = op;
                            if (size >= 15)
                                message.replace(11, 4,
                                                std::string(reinterpret_cast<char*>(&length), 4));
                            std::string packet = std::string("\x01\x00", 2) + direction + '\0';
                            put32(packet, ept);
                            packets.push_back(packet + message);
                        }
    for (size_t size = 0; size < 9; ++size)
        packets.push_back(std::string("\x01\x09\x00\x00\x0e\x00\x00\x00\x05", size));
    packets.push_back(std::string("\x02\x02\x00\x00\x0e\x00\x00\x00\x01", 9));
    for (size_t i = 0; i < packets.size(); ++i) {
        std::string body;
        put32(body, 0);
        put32(body, 0);
        put32(body, static_cast<uint32_t>(i));
        put32(body, static_cast<uint32_t>(packets[i].size()));
        put32(body, static_cast<uint32_t>(packets[i].size()));
        capture += block(6, body + packets[i]);
    }
    SimDir dir;
    write_text(dir.file("odd.pcapng"), capture);
    Tshark t = tshark(dir, dir.file("odd.pcapng"), "-V");
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(count_of(t.out, "Frame " + std::to_string(packets.size()) + ":"), 1u);
    EXPECT_EQ(t.out.find("Lua Error"), std::string::npos);
    EXPECT_EQ(t.out.find("Dissector bug"), std::string::npos);
}

TEST(TracePcapng, AnotherLinkTypeIsTakenThroughTheDltUserTable) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    SimDir dir;
    write_text(dir.file("every.txt"), EVERY_KIND);
    ASSERT_EQ(convert(dir.file("every.txt"), dir.file("u3.pcapng"), {"--pcapng-link-type", "150"}),
              0);
    Tshark t =
        tshark(dir, dir.file("u3.pcapng"),
               "-o 'uat:user_dlts:\"User 3 (DLT=150)\",\"ecat_rpmsg\",\"0\",\"\",\"0\",\"\"' "
               "-Y frame.number==5 -T fields -e ecat_rpmsg.handshake.type");
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, "Test device\n");
}

}  // namespace
