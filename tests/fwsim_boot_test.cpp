// ecat-fwsim against the real program: the boot served as a firmware does
// it (MAC address, NVM image read, formatted when blank, boot counter
// written), the process data looped back, and run after run against one
// simulator.
#include "fwsim_harness.h"

namespace {

const std::string MAC = "02:00:00:00:00:01";

// Runs the program with -m MAC -f flash until the boot counter has been
// written and the dashboard is OPERATIONAL, then leaves with x.
void run_program_once(const SimDir& dir, Simulator& sim, const std::string& flash, unsigned run,
                      uint32_t expected_counter) {
    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC, "-f", flash});
    ASSERT_TRUE(
        sim.wait_for_log("boot counter " + std::to_string(expected_counter) + " written (boot)"))
        << sim.log();
    ASSERT_TRUE(program->wait_for_screen("Device state: OPERATIONAL")) << program->out();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0) << program->err();
    ASSERT_TRUE(sim.wait_for_log("ep14: run " + std::to_string(run) + ": program disconnected"))
        << sim.log();
}

TEST(FwsimBoot, FirstBootFormatsTheFlashFileAndLoopsBackTheWords) {
    SimDir dir;
    Simulator sim(dir, {"--state-step-ms", "20"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    const std::string flash = dir.file("flash.bin");
    write_text(flash, "");  // exists, so the program starts without its pause

    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC, "-f", flash});
    ASSERT_TRUE(program->wait_for_screen(SIM_IDENTITY))
        << program->out() << program->err() << sim.log();
    ASSERT_TRUE(program->wait_for_screen("Device state: OPERATIONAL")) << program->out();
    ASSERT_TRUE(sim.wait_for_log("boot done")) << sim.log();

    // Words 1..9 come back; B raises word 1 twice, j lowers word 9 below 0.
    program->type("B");
    program->type("B");
    program->type("j");
    EXPECT_TRUE(program->wait_for_screen("LINUX_OUT_1: 0x00000002")) << program->out();
    EXPECT_TRUE(program->wait_for_screen("LINUX_OUT_9: 0xFFFFFFFF"));
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0) << program->err();
    ASSERT_TRUE(sim.wait_for_log("ep14: run 1: program disconnected")) << sim.log();

    std::string log = sim.log();
    EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
    EXPECT_NE(log.find("MAC " + MAC), std::string::npos) << log;
    // Word 0 counts the exchanges from 1. (The state of the first one depends
    // on how soon it came after the connection: 20 ms steps.)
    EXPECT_NE(log.find("ep13 #1: got in 0 0 0 0 0 0 0 0 0 0 | sent out 1 0 0 0 0 0 0 0 0 0 state "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ep13 #2: got in 0 0 0 0 0 0 0 0 0 0 | sent out 2 "), std::string::npos);

    // The image: boot counter 1, "SNVM", its size 1024, then the fill
    // pattern, byte i = (i ^ (i >> 8)) & 0xff.
    Bytes image = read_bytes(flash);
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(hex_slice(image, 0, 16), "01 00 00 00 53 4e 56 4d 00 04 00 00 0c 0d 0e 0f");
    EXPECT_EQ(hex_slice(image, 243, 4), "f3 f4 f5 f6");  // across the first chunk's end
    EXPECT_EQ(hex_slice(image, 256, 4), "01 00 03 02");
    EXPECT_EQ(hex_slice(image, 1020, 4), "ff fe fd fc");
}

TEST(FwsimBoot, RunAfterRunOneSimulatorCountsTheBoots) {
    SimDir dir;
    Simulator sim(dir, {"--state-step-ms", "0"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    const std::string flash = dir.file("flash.bin");
    write_text(flash, "");

    for (uint32_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        run_program_once(dir, sim, flash, run, run);
        Bytes image = read_bytes(flash);
        EXPECT_EQ(image.size(), 1024u);
        EXPECT_EQ(hex_slice(image, 0, 4), to_hex(le32(run)));
    }
    std::string log = sim.log();
    EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
    // Only the blank image of the first run is formatted; later boots read
    // back the pattern whole.
    EXPECT_EQ(count_of(log, "formatting"), 1u) << log;
    EXPECT_EQ(count_of(log, "ep13: run 3: program connected"), 1u) << log;
    EXPECT_EQ(sim.stop(), 0);
}

TEST(FwsimBoot, ImageSizesAroundTheChunkLimit) {
    // Reads and writes go in pieces of at most 245 bytes; the sizes around
    // that limit are where a piece goes missing or overlaps.
    struct Case {
        uint32_t size;
        const char* last_read;
    };
    const Case cases[] = {
        {12, "NVM read 12 at 0:"},
        {245, "NVM read 245 at 0:"},
        {246, "NVM read 1 at 245:"},
        {491, "NVM read 1 at 490:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("--nvm-size " + std::to_string(c.size));
        SimDir dir;
        Simulator sim(dir, {"--state-step-ms", "0", "--nvm-size", std::to_string(c.size)});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        const std::string flash = dir.file("flash.bin");
        write_text(flash, "");
        run_program_once(dir, sim, flash, 1, 1);
        // A second boot reads back what the first one formatted.
        run_program_once(dir, sim, flash, 2, 2);
        std::string log = sim.log();
        EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
        EXPECT_EQ(count_of(log, c.last_read), 2u) << log;
        Bytes image = read_bytes(flash);
        EXPECT_EQ(image.size(), c.size);
        EXPECT_EQ(hex_slice(image, 0, 4), "02 00 00 00");
    }
}

TEST(FwsimBoot, AnotherImageSizeIsFormattedAgainKeepingTheCounter) {
    SimDir dir;
    const std::string flash = dir.file("flash.bin");
    write_text(flash, "");
    {
        Simulator sim(dir, {"--state-step-ms", "0", "--nvm-size", "300"});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        run_program_once(dir, sim, flash, 1, 1);
        EXPECT_EQ(sim.stop(), 0);
    }
    Simulator sim(dir, {"--state-step-ms", "0", "--nvm-size", "600"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    run_program_once(dir, sim, flash, 1, 2);
    std::string log = sim.log();
    EXPECT_NE(log.find("NVM image was formatted for 300 bytes; formatting it for 600"),
              std::string::npos)
        << log;
    Bytes image = read_bytes(flash);
    ASSERT_EQ(image.size(), 600u);
    EXPECT_EQ(hex_slice(image, 0, 12), "02 00 00 00 53 4e 56 4d 58 02 00 00");
    // A damaged byte is seen on the next boot and the image formatted anew.
    image[400] ^= 0xff;
    std::ofstream(flash, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
    run_program_once(dir, sim, flash, 2, 3);
    log = sim.log();
    EXPECT_NE(
        log.find("MISMATCH ep14: NVM image reads back 0x6e at offset 400 where 0x91 was written"),
        std::string::npos)
        << log;
    EXPECT_EQ(hex_slice(read_bytes(flash), 400, 1), "91");
}

TEST(FwsimBoot, WithoutAFlashFileWritesAreRefusedWhichIsNoMismatch) {
    SimDir dir;
    Simulator sim(dir, {"--state-step-ms", "0"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    // No -f: the program refuses every write; its notice pause is skipped.
    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC}, true);
    ASSERT_TRUE(sim.wait_for_log("the program refuses NVM writes")) << sim.log();
    ASSERT_TRUE(program->wait_for_screen(SIM_IDENTITY)) << program->out();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);
    std::string log = sim.log();
    EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
    EXPECT_EQ(count_of(log, "got StatusMsg 1 (refused)"), 1u) << log;
    EXPECT_EQ(count_of(log, "written (boot)"), 0u) << log;
}

TEST(FwsimBoot, PeriodicWritesRepeatTheBootCounter) {
    SimDir dir;
    Simulator sim(dir, {"--state-step-ms", "0", "--nvm-write-ms", "30"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    const std::string flash = dir.file("flash.bin");
    write_text(flash, "");
    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC, "-f", flash});
    ASSERT_TRUE(sim.wait_for_log("boot counter 1 written (periodic write)", 10000, 3)) << sim.log();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);
    // The simulator sees the service go between two requests, or with one
    // of its periodic writes sent and not yet taken: both are a clean end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log = sim.log();
    while (log.find("ep14: run 1: program disconnected") == std::string::npos &&
           log.find("program disconnected before replying") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = sim.log();
    }
    EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
    EXPECT_EQ(hex_slice(read_bytes(flash), 0, 4), "01 00 00 00");
}

}  // namespace
