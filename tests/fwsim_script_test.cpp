// ecat-fwsim's scripted mode against the real program: the service's
// replies to the requests whose answers are easy to get wrong, checked byte
// for byte; a failing script's report; scripts that are not scripts.
#include "fwsim_harness.h"

namespace {

const std::string MAC = "02:00:00:00:00:01";

struct ScriptRun {
    int sim_status;
    std::string sim_err;
    std::string sim_log;
    std::string program_err;
};

// Plays script against the program started with -m MAC -f flash.
ScriptRun play(const SimDir& dir, const std::string& script, const std::string& flash,
               std::vector<std::string> extra = {}) {
    const std::string path = dir.file("script.txt");
    write_text(path, script);
    std::vector<std::string> args = {"--script", path};
    args.insert(args.end(), extra.begin(), extra.end());
    Simulator sim(dir, args);
    EXPECT_TRUE(sim.wait_ready()) << sim.process().err();
    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC, "-f", flash});
    ScriptRun result;
    result.sim_status = sim.process().wait_exit();
    result.sim_err = sim.process().err();
    result.sim_log = sim.log();
    // The simulator is gone, so the dashboard's next exchange fails.
    EXPECT_EQ(program->wait_exit(), 0);
    result.program_err = program->err();
    return result;
}

TEST(FwsimScript, TheServiceAnswersTheEdgeCases) {
    SimDir dir;
    const std::string flash = dir.file("flash.bin");
    write_text(flash, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
    const std::string script = R"(# the address given with -m
send   f5 01 00 00 00 00 00 00
expect f4 01 00 00 02 00 00 00 00 01
# seven bytes: refused
send   f5 01 00 00 00 00 00
expect 01 00 00 00
# 8 bytes at 6 of a 10-byte file: the 4 there, then zeros; reserved ab cd back
send   91 01 00 00 00 ab cd 06 00 00 00 08 00 00 00
expect 91 01 00 00 01 ab cd 06 00 00 00 08 00 00 00 06 07 08 09 00 00 00 00
# length 0: the header alone
send   91 01 00 00 00 00 00 00 00 00 00 00 00 00 00
expect 91 01 00 00 01 00 00 00 00 00 00 00 00 00 00
# length 245: the longest message, 260 bytes
send   91 01 00 00 00 00 00 00 00 00 00 f5 00 00 00
expect 91 01 00 00 01 00 00 00 00 00 00 f5 00 00 00 00010203040506070809 00*235
# length 246: one refusal and nothing else, so the MAC reply comes next
send   91 01 00 00 00 00 00 00 00 00 00 f6 00 00 00
expect 01 00 00 00
send   f5 01 00 00 00 00 00 00
expect f4 01 00 00 02 00 00 00 00 01
# a read reply, and a second handshake: refused
send   91 01 00 00 01 00 00 00 00 00 00 04 00 00 00
expect 01 00 00 00
send   58 02 00 00 03 00 00*52
expect 01 00 00 00
# a write past the end grows the file with zeros; read back across the gap
send   91 01 00 00 02 00 00 64 00 00 00 04 00 00 00 de ad be ef
expect 00 00 00 00
send   91 01 00 00 00 12 34 62 00 00 00 04 00 00 00
expect 91 01 00 00 01 12 34 62 00 00 00 04 00 00 00 00 00 de ad
# a write of 246 bytes: refused
send   91 01 00 00 02 00 00 00 00 00 00 f6 00 00 00 ee*246
expect 01 00 00 00
# wildcards: any address will do
send   f5 01 00 00 00 00 00 00
expect f4 01 00 00 .. .. .. .. .. ..
)";
    ScriptRun run = play(dir, script, flash);
    EXPECT_EQ(run.sim_status, 0) << run.sim_err << run.sim_log;
    EXPECT_NE(run.sim_log.find("passed, 26 steps"), std::string::npos) << run.sim_log;
    EXPECT_EQ(count_of(run.sim_log, "MISMATCH"), 0u) << run.sim_log;
    // The handshake was answered; the boot did not run.
    EXPECT_NE(run.sim_log.find("ep14 handshake: got 58 bytes"), std::string::npos);
    EXPECT_EQ(run.sim_log.find("NVM read 245 at 0"), std::string::npos) << run.sim_log;
    Bytes image = read_bytes(flash);
    ASSERT_EQ(image.size(), 104u);
    EXPECT_EQ(hex_slice(image, 0, 12), "00 01 02 03 04 05 06 07 08 09 00 00");
    EXPECT_EQ(hex_slice(image, 98, 6), "00 00 de ad be ef");
}

TEST(FwsimScript, AFailingScriptStopsAtItsFirstMismatchWithStatusOne) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> report;  // in the simulator's stderr
    };
    const Case cases[] = {
        {"other bytes",
         "send f5 01 00 00 00 00 00 00\n"
         "expect f4 01 00 00 00 11 22 33 44 55\n"
         "send f5 01 00 00 00 00 00 00\n",
         {"script.txt:2: expect mismatch, first difference at byte 4\n",
          "  expected f4 01 00 00 00 11 22 33 44 55\n",
          "  got      f4 01 00 00 02 00 00 00 00 01\n"}},
        {"other length",
         "send f5 01 00\n"
         "expect 01 00 00\n",
         {"script.txt:2: expect mismatch, got 4 bytes, expected 3\n"}},
        {"a longer reply than expected, same start",
         "send f5 01 00 00 00 00 00 00\n"
         "expect f4 01 00 00 .. .. .. ..\n",
         {"script.txt:2: expect mismatch, got 10 bytes, expected 8\n"}},
        {"no reply",
         "expect 00 00 00 00\n",
         {"script.txt:1: expect 00 00 00 00: no reply within 300 ms\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        const std::string flash = dir.file("flash.bin");
        write_text(flash, "");
        ScriptRun run = play(dir, c.script, flash, {"--reply-timeout-ms", "300"});
        EXPECT_EQ(run.sim_status, 1);
        EXPECT_NE(run.sim_err.find("ecat-fwsim: script failed: " + dir.file("script.txt")),
                  std::string::npos)
            << run.sim_err;
        for (const std::string& part : c.report)
            EXPECT_NE(run.sim_err.find(part), std::string::npos) << part << run.sim_err;
        EXPECT_EQ(count_of(run.sim_log, "MISMATCH"), 1u) << run.sim_log;
        // Nothing after the first mismatch was played.
        EXPECT_EQ(run.sim_log.find("script.txt:3"), std::string::npos) << run.sim_log;
    }
}

TEST(FwsimScript, WhatIsNotAScriptIsRefusedBeforeTheStart) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"send 00\nsned 00\n", ":2: 'sned' is not a step (send or expect)"},
        {"send 0a0\n", ":1: '0a0' has an odd number of hex digits"},
        {"send f5 .. 00\n", ":1: '..' is only allowed in expect"},
        {"expect zz\n", ":1: 'zz' is not hexadecimal"},
        {"expect\n", ":1: no bytes given"},
        {"send 00*0\n", ":1: '00*0': the count after '*' must be a number from 1 to 65536"},
        {"send f*2\n", ":1: 'f*2': a repeat is one byte"},
        {"# only a comment\n\n", ": has no steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SimDir dir;
        const std::string path = dir.file("script.txt");
        write_text(path, c.text);
        RunOptions options;
        options.args = {"--dir", dir.path(), "--script", path};
        options.stdin_from_pty = false;
        PtyRun sim(ECAT_FWSIM_BIN, options);
        EXPECT_EQ(sim.wait_exit(), 2);
        EXPECT_NE(sim.err().find(path + c.message), std::string::npos) << sim.err();
        EXPECT_FALSE(exists(dir.file("rpmsg-raw.2.14")));
    }
}

}  // namespace
