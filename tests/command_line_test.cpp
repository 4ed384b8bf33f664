// The command line, end to end on the real binary: version line, help,
// MAC and flash-file options, notices and pause (and a stop signal during
// it), library start failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "exec_target.h"
#include "served_run.h"

namespace {

const std::string HELP_TAIL =
    " -m <MAC address> -f <flash file>\n"
    "Options:\n"
    "  -m <MAC address>   MAC address for the application to use (default: 00:11:22:33:44:55)\n"
    "  -f <flash file>    Flash file path for reading/storing NVM data\n"
    "  -t <trace file>    Append a trace of every message exchanged with the firmware\n"
    "  --journal <file>   Journal of a flash file that is a device (writes to it are then atomic)\n"
    "  -r                 Wait for the firmware, and again whenever it restarts\n"
    "  --headless         Serve the firmware without a terminal (as a service): no screen,\n"
    "                     log lines on standard error, waits through firmware restarts\n"
    "  --core <N>         Remote processor that runs the firmware (default: 2)\n"
    "  --control <path>   Control socket for programs (default: $RUNTIME_DIRECTORY/core<N>.sock,\n"
    "                     else $XDG_RUNTIME_DIR/ecat-companion/core<N>.sock)\n"
    "  --period-ms <ms>   Process-data period (default 50; 0: as fast as the firmware answers)\n"
    "  -h                 Show this help message and exit\n"
    "      --help         Show this help message and exit with status 0\n"
    "      --version      Show the version and exit\n";

std::string help_for(const std::string& program) {
    return "Version: 1.2.0\nUsage: " + program + HELP_TAIL;
}

// A run that must end before any library call: the stand-in directory is
// missing, so getting that far would print the init failure instead.
struct QuickRun {
    SimDir dir;
    std::unique_ptr<PtyRun> run;
    int status = -1;
    QuickRun(std::vector<std::string> args) {
        RunOptions options;
        options.args = std::move(args);
        options.env["RPMSG_SIM_DIR"] = dir.file("missing");
        options.spy_sleep = true;
        run = std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
        status = run->wait_exit();
    }
};

void expect_no_pause_and_terminal_as_found(QuickRun& q) {
    EXPECT_EQ(q.run->sleep_log(), "");
    EXPECT_TRUE(same_settings(q.run->terminal_settings(), q.run->settings_at_start()));
}

TEST(CommandLine, HelpAndBadOptionsPrintUsageAndEndWithStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // what standard error must hold (parser words: a fragment)
    };
    const Case cases[] = {
        {{"-h"}, ""},
        {{"-z"}, "invalid option -- 'z'"},
        {{"-m"}, "option requires an argument -- 'm'"},
        {{"-f"}, "option requires an argument -- 'f'"},
        {{"-m", "00:11:22", "-h"}, "Error: Invalid MAC address length.\n"},
        {{"-r", "-h"}, ""},
        {{"-r", "-z"}, "invalid option -- 'z'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        QuickRun q(c.args);
        EXPECT_EQ(q.status, 1);
        q.run->wait_for_out(help_for(ECAT_COMPANION_BIN));  // the last bytes may still come
        q.run->wait_for_err(c.err);
        EXPECT_EQ(q.run->out(), help_for(ECAT_COMPANION_BIN));
        if (c.err.empty())
            EXPECT_EQ(q.run->err(), "");
        else
            EXPECT_NE(q.run->err().find(c.err), std::string::npos) << q.run->err();
        expect_no_pause_and_terminal_as_found(q);
    }
}

// GNU style: --help and --version print and end with status 0, before
// anything else on the command line is acted on.
TEST(CommandLine, LongHelpAndVersionEndWithStatus0) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, help_for(ECAT_COMPANION_BIN)},
        {{"-r", "--help"}, help_for(ECAT_COMPANION_BIN)},
        {{"--version"}, "Version: 1.2.0\n"},
        {{"--version", "-f", "/nonexistent/dir/flash.bin"}, "Version: 1.2.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        QuickRun q(c.args);
        EXPECT_EQ(q.status, 0);
        q.run->wait_for_out(c.out);  // the last bytes may still come
        EXPECT_EQ(q.run->out(), c.out);
        EXPECT_EQ(q.run->err(), "");
        expect_no_pause_and_terminal_as_found(q);
    }
}

TEST(CommandLine, InitFailureEndsWith255AndRestoresTheTerminal) {
    SimDir dir;
    std::string flash = dir.file("flash.bin");
    std::ofstream(flash).put('x');
    QuickRun q({"-m", "02:00:00:00:00:01", "-f", flash});
    EXPECT_EQ(q.status, 255);
    const std::string err = "rpmsg_char_init() failed ret=-1 (No such file or directory)\n";
    q.run->wait_for_err(err);
    EXPECT_EQ(q.run->out(), "Version: 1.2.0\n");
    EXPECT_EQ(q.run->err(), err);
    expect_no_pause_and_terminal_as_found(q);
}

TEST(CommandLine, UnsafeStandInDirectoryIsRefused) {
    SimDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string flash = dir.file("flash.bin");
    std::ofstream(flash).put('x');
    RunOptions options;
    options.args = {"-m", "02:00:00:00:00:01", "-f", flash};
    options.env["RPMSG_SIM_DIR"] = dir.path();
    PtyRun run(ECAT_COMPANION_BIN, options);
    EXPECT_EQ(run.wait_exit(), 255);
    const std::string err = "rpmsg_char_init() failed ret=-1 (Permission denied)\n";
    run.wait_for_err(err);
    EXPECT_EQ(run.err(), err);
}

TEST(CommandLine, NoticesAndTheSinglePause) {
    SimDir dir;
    std::string existing = dir.file("flash.bin");
    std::ofstream(existing).put('x');
    std::string missing = dir.file("new-flash.bin");
    const std::string NO_MAC = "No MAC provided, using:  0:11:22:33:44:55\n";
    const std::string NO_FILE = "No flash file provided, nvm service disabled\n";
    const std::string WARN = "WARNING: Provided flash file does not exist, it will be created\n";
    struct Case {
        std::vector<std::string> args;
        std::string notices;
        std::string err;
        bool pause;
    };
    const Case cases[] = {
        {{}, NO_MAC + NO_FILE, "", true},
        {{"-m", "02:00:00:00:00:01", "-f", existing}, "", "", false},
        {{"-f", existing}, NO_MAC, "", true},
        {{"-m", "02:00:00:00:00:01"}, NO_FILE, "", true},
        {{"-m", "02:00:00:00:00:01", "-f", missing}, WARN, "", true},
        {{"-m", "02:00:00:00:00:01", "-f", ""}, WARN, "", true},
        // A refused -m's error line gets the pause too, so it can be read.
        {{"-m", "bad", "-f", existing}, "", "Error: Invalid MAC address length.\n", true},
        {{"-m", "zz:11:22:33:44:55", "-f", existing}, "", "Error: Invalid MAC address format.\n",
         true},
        {{"-m", "00:11:22:33:4:100", "-f", existing}, "",
         "Error: MAC address values out of range.\n", true},
        {{"-m", "bad", "-m", "02:00:00:00:00:01", "-f", existing}, "",
         "Error: Invalid MAC address length.\n", true},
        {{"-m", "bad"}, NO_FILE, "Error: Invalid MAC address length.\n", true},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        QuickRun q(c.args);
        EXPECT_EQ(q.status, 255);
        // The last bytes may still be on their way after the end.
        const std::string out = "Version: 1.2.0\n" + c.notices;
        const std::string err = c.err + "rpmsg_char_init() failed ret=-1 (No such file or directory)\n";
        q.run->wait_for_out(out);
        q.run->wait_for_err(err);
        EXPECT_EQ(q.run->out(), out);
        EXPECT_EQ(q.run->err(), err);
        EXPECT_EQ(q.run->sleep_log(), c.pause ? "sleep 2\n" : "");
    }
}

// A stop signal during the notice pause ends the program by that signal,
// before the terminal has been touched: nothing after the notice, settings
// as found. The pause is real here (2 s); an attempt in which the signal came
// too late (the program had gone on and failed to find the stand-in) does
// not count and is made again.
TEST(CommandLine, StopSignalDuringTheNoticePauseLeavesTheTerminalAsFound) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's default action dumps core
    const std::string NOTICE = "No MAC provided, using:  0:11:22:33:44:55\n";
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        signal(signo, SIG_DFL);  // as the program must find it
        SimDir dir;
        std::string flash = dir.file("flash.bin");
        std::ofstream(flash).put('x');
        bool in_pause = false;
        for (int attempt = 0; attempt < 5 && !in_pause; ++attempt) {
            RunOptions options;
            options.args = {"-f", flash};
            options.env["RPMSG_SIM_DIR"] = dir.file("missing");
            PtyRun run(ECAT_COMPANION_BIN, options);
            ASSERT_TRUE(run.wait_for_out(NOTICE));
            kill(run.pid(), signo);
            int status = run.wait_exit();
            if (status == 255)
                continue;  // the pause was over before the signal came
            in_pause = true;
            EXPECT_EQ(status, 128 + signo);
            EXPECT_EQ(run.out(), "Version: 1.2.0\n" + NOTICE);
            EXPECT_EQ(program_stderr(run.err()), "");
            EXPECT_TRUE(same_settings(run.terminal_settings(), run.settings_at_start()));
        }
        EXPECT_TRUE(in_pause) << "no attempt sent the signal during the pause";
    }
}

TEST(CommandLine, FlashPathOfAtMost99CharactersIsTakenLongerIsRefused) {
    SimDir dir;
    auto path_of = [&](size_t length) {
        std::string path = dir.path() + "/";
        path += std::string(length - path.size(), 'f');
        return path;
    };
    std::string ok = path_of(99);
    std::ofstream(ok).put('x');
    {
        QuickRun q({"-m", "02:00:00:00:00:01", "-f", ok});
        EXPECT_EQ(q.status, 255);
        q.run->wait_for_out("Version: 1.2.0\n");
        q.run->wait_for_err("rpmsg_char_init() failed");
        EXPECT_EQ(q.run->out(), "Version: 1.2.0\n");  // the file was found: no notice
    }
    for (size_t length : {100u, 120u}) {
        std::string too_long = path_of(length);
        std::ofstream(too_long).put('x');
        QuickRun q({"-m", "02:00:00:00:00:01", "-f", too_long});
        EXPECT_EQ(q.status, 1);
        const std::string err = "Error: Flash file path too long (at most 99 characters).\n";
        q.run->wait_for_out("Version: 1.2.0\n");
        q.run->wait_for_err(err);
        EXPECT_EQ(q.run->out(), "Version: 1.2.0\n");
        EXPECT_EQ(q.run->err(), err);
        expect_no_pause_and_terminal_as_found(q);
    }
}

// The address actually served to the firmware after each -m.
TEST(CommandLine, MacOptionsDecideTheAddressServed) {
    struct Case {
        std::vector<std::string> macs;
        std::string err;
        std::string served;  // the six bytes of the MAC reply after its code
    };
    const Case cases[] = {
        {{"0A:1b:2C:3d:4E:5f"}, "", "0a 1b 2c 3d 4e 5f"},
        {{"00:11:22"}, "Error: Invalid MAC address length.\n", "00 11 22 33 44 55"},
        {{"00-11-22-33-44-55"}, "Error: Invalid MAC address format.\n", "00 11 22 33 44 55"},
        {{"zz:11:22:33:44:55"}, "Error: Invalid MAC address format.\n", "00 11 22 33 44 55"},
        {{"0a:0b:0c:100:0e:f"}, "Error: MAC address values out of range.\n", "0a 0b 0c 33 44 55"},
        {{"01:02:03:04:05:06", "a1:a2:100:4:a5:a6"},
         "Error: MAC address values out of range.\n", "a1 a2 03 04 05 06"},
        {{"01:02:03:04:05:6x"}, "", "01 02 03 04 05 06"},        // after the sixth field: ignored
        {{"0x1:2:3: 4:5:0x06"}, "", "01 02 03 04 05 06"},        // as %x reads them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.macs[0]);
        ServedRun s;
        std::vector<std::string> args;
        for (const auto& mac : c.macs) {
            args.push_back("-m");
            args.push_back(mac);
        }
        args.push_back("-f");
        args.push_back(s.flash_path);
        s.start(args);
        ASSERT_TRUE(s.handshake());
        std::optional<Bytes> reply = s.ask(hex("f5 01 00 00 00 00 00 00"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), "f4 01 00 00 " + c.served);
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), c.err);
    }
}

}  // namespace
