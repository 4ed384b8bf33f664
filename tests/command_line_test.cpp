// The command line, end to end on the real binary: version line, help,
// MAC and flash-file options, notices and pause (and a stop signal during
// it), library start failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "exec_target.h"
#include "served_run.h"

namespace {

// The usage line names the program without its directory, and every
// option in it is optional.
const std::string HELP =
    "Version: 1.2.0\n"
    "Usage: ecat-companion [-m <MAC address>] [-f <flash file>] [option]...\n"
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
        {{"-z", "--version"}, "invalid option -- 'z'"},
        {{"-h", "--version"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        QuickRun q(c.args);
        EXPECT_EQ(q.status, 1);
        q.run->wait_for_out(HELP);  // the last bytes may still come
        q.run->wait_for_err(c.err);
        EXPECT_EQ(q.run->out(), HELP);
        if (c.err.empty())
            EXPECT_EQ(q.run->err(), "");
        else
            EXPECT_NE(q.run->err().find(c.err), std::string::npos) << q.run->err();
        expect_no_pause_and_terminal_as_found(q);
    }
}

// GNU style: --help and --version print and end with status 0, before
// anything else on the command line is acted on; --version prints the
// program's name and version alone, headless too.
TEST(CommandLine, LongHelpAndVersionEndWithStatus0) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, HELP},
        {{"-r", "--help"}, HELP},
        {{"--version"}, "ecat-companion 1.2.0\n"},
        {{"--version", "-f", "/nonexistent/dir/flash.bin"}, "ecat-companion 1.2.0\n"},
        {{"-f", "/nonexistent/dir/flash.bin", "--version"}, "ecat-companion 1.2.0\n"},
        {{"--core", "999", "--version"}, "ecat-companion 1.2.0\n"},
        {{"--headless", "--version"}, "ecat-companion 1.2.0\n"},
        {{"--version", "-z"}, "ecat-companion 1.2.0\n"},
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
        {{"-m", "zz:11:22:33:44:55", "-f", existing},
         "",
         "Error: Invalid MAC address format.\n",
         true},
        {{"-m", "00:11:22:33:4:100", "-f", existing},
         "",
         "Error: MAC address values out of range.\n",
         true},
        {{"-m", "bad", "-m", "02:00:00:00:00:01", "-f", existing},
         "",
         "Error: Invalid MAC address length.\n",
         true},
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
        const std::string err =
            c.err + "rpmsg_char_init() failed ret=-1 (No such file or directory)\n";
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

// What lies at a path of a case's directory before the program starts.
enum class Lies {
    nothing,
    directory,
    fifo,
    socket,
    file,
    file_0444,
    file_0000,
    directory_0555,
    // Journals: a good one (0600), a link to one, a link to nothing, one of
    // nobody's (root only), one with a second name beside it.
    file_0600,
    link_to_file,
    dangling_link,
    file_of_nobody,
    second_link,
};

void make(const std::string& path, Lies what) {
    switch (what) {
        case Lies::nothing:
            return;
        case Lies::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
            return;
        case Lies::directory_0555:
            ASSERT_EQ(mkdir(path.c_str(), 0555), 0) << path;
            ASSERT_EQ(chmod(path.c_str(), 0555), 0) << path;
            return;
        case Lies::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
            return;
        case Lies::socket: {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
            close(fd);  // the file stays
            return;
        }
        case Lies::file_0600:
        case Lies::file_of_nobody:
            std::ofstream(path, std::ios::binary).put('x');
            ASSERT_EQ(chmod(path.c_str(), 0600), 0) << path;
            if (what == Lies::file_of_nobody) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
            }
            return;
        case Lies::link_to_file:
            make(path + ".target", Lies::file_0600);
            ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0) << path;
            return;
        case Lies::dangling_link:
            ASSERT_EQ(symlink((path + ".missing").c_str(), path.c_str()), 0) << path;
            return;
        case Lies::second_link:
            make(path + ".other", Lies::file_0600);
            ASSERT_EQ(link((path + ".other").c_str(), path.c_str()), 0) << path;
            return;
        case Lies::file:
        case Lies::file_0444:
        case Lies::file_0000: {
            std::ofstream(path, std::ios::binary).put('x');
            mode_t mode = what == Lies::file ? 0666 : what == Lies::file_0444 ? 0444 : 0000;
            ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
            return;
        }
    }
}

struct PathCase {
    const char* name;
    std::vector<std::pair<std::string, Lies>> made;  // names in the case's directory
    std::vector<std::string> args;                   // after -m; D: the case's directory
    std::string err;                                 // D likewise
    bool as_other_user;       // the program runs as a user of its own (root: nobody)
    bool needs_root = false;  // a file is given to another user
};

const PathCase PATH_CASES[] = {
    {"-f a directory",
     {{"flash", Lies::directory}},
     {"-f", "D/flash"},
     "Error: The flash file D/flash is a directory, not a regular file or a device.\n",
     false},
    {"-f a FIFO",
     {{"flash", Lies::fifo}},
     {"-f", "D/flash"},
     "Error: The flash file D/flash is a FIFO, not a regular file or a device.\n",
     false},
    {"-f a socket",
     {{"flash", Lies::socket}},
     {"-f", "D/flash"},
     "Error: The flash file D/flash is a socket, not a regular file or a device.\n",
     false},
    {"the flash file's directory missing",
     {},
     {"-f", "D/missing/flash"},
     "Error: The flash file's directory D/missing cannot be used (No such file or directory).\n",
     false},
    {"the flash file's directory a file",
     {{"file", Lies::file}},
     {"-f", "D/file/flash"},
     "Error: The flash file D/file/flash cannot be used (Not a directory).\n",
     false},
    {"--journal in a missing directory",
     {},
     {"-f", "D/flash", "--journal", "D/missing/j"},
     "Error: The journal's directory D/missing cannot be used (No such file or directory).\n",
     false},
    {"--journal a directory",
     {{"j", Lies::directory}},
     {"-f", "D/flash", "--journal", "D/j"},
     "Error: The journal D/j is a directory, not a regular file.\n",
     false},
    {"--journal a FIFO",
     {{"j", Lies::fifo}},
     {"-f", "D/flash", "--journal", "D/j"},
     "Error: The journal D/j is a FIFO, not a regular file.\n",
     false},
    {"a directory where the flash file's journal goes",
     {{"flash.journal", Lies::directory}},
     {"-f", "D/flash"},
     "Error: The journal D/flash.journal is a directory, not a regular file.\n",
     false},
    {"the flash file not writable",
     {{"flash", Lies::file_0444}},
     {"-f", "D/flash"},
     "Error: The flash file D/flash cannot be used (Permission denied).\n",
     true},
    {"the flash file's directory not writable",
     {{"ro", Lies::directory_0555}},
     {"-f", "D/ro/flash"},
     "Error: The flash file's directory D/ro cannot be used (Permission denied).\n",
     true},
    {"the journal not readable",
     {{"flash", Lies::file}, {"j", Lies::file_0000}},
     {"-f", "D/flash", "--journal", "D/j"},
     "Error: The journal D/j cannot be used (Permission denied).\n",
     true},
    {"the journal's directory not writable",
     {{"flash", Lies::file}, {"ro", Lies::directory_0555}},
     {"-f", "D/flash", "--journal", "D/ro/j"},
     "Error: The journal's directory D/ro cannot be used (Permission denied).\n",
     true},
    // A journal is applied at start and holds every write: one that
    // another user could have written or can read, or that leads
    // elsewhere, is refused.
    {"the journal a link to a file",
     {{"flash", Lies::file}, {"flash.journal", Lies::link_to_file}},
     {"-f", "D/flash"},
     "Error: The journal D/flash.journal is a symbolic link; a journal must be a regular file.\n",
     false},
    {"the journal a link to nothing",
     {{"flash", Lies::file}, {"flash.journal", Lies::dangling_link}},
     {"-f", "D/flash"},
     "Error: The journal D/flash.journal is a symbolic link; a journal must be a regular file.\n",
     false},
    {"the journal readable by others",
     {{"flash", Lies::file}, {"flash.journal", Lies::file}},
     {"-f", "D/flash"},
     "Error: The journal D/flash.journal has mode 0666, not 0600.\n",
     false},
    {"the journal with a second name",
     {{"flash", Lies::file}, {"j", Lies::second_link}},
     {"-f", "D/flash", "--journal", "D/j"},
     "Error: The journal D/j has 2 links, not one.\n",
     false},
    {"the journal another user's",
     {{"flash", Lies::file}, {"flash.journal", Lies::file_of_nobody}},
     {"-f", "D/flash"},
     "Error: The journal D/flash.journal belongs to user 65534, not to this program's user 0.\n",
     false,
     true},
};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at = 0; (at = text.find("D/", at)) != std::string::npos; at += dir.size())
        text.replace(at, 1, dir);
    return text;
}

// setpriv's words that run a program as nobody with no groups.
const std::vector<std::string> AS_NOBODY = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// Whether nobody can run the program where it was built (a build in a
// directory closed to others cannot be).
bool nobody_can_run_the_program() {
    RunOptions options;
    options.args = AS_NOBODY;
    for (const std::string& word : target_command(ECAT_COMPANION_BIN))
        options.args.push_back(word);
    options.args.push_back("--version");
    PtyRun run("/usr/bin/setpriv", options);
    return run.wait_exit() == 0 && run.err().empty();
}

// The flash file and its journal are checked before anything is served:
// one line for a path that cannot be used, and the run refused (headless:
// status 2, nothing served; dashboard: status 1 with no pause and the
// terminal as found). Root runs the permission cases as nobody, whom the
// modes keep out as they keep out any user but the owner.
TEST(CommandLine, UnusableFlashAndJournalPathsAreRefusedAtStart) {
    const bool as_nobody =
        geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 && nobody_can_run_the_program();
    for (const PathCase& c : PATH_CASES) {
        if (c.needs_root && geteuid() != 0) {
            printf("[  SKIPPED ] %s: only root can give a file to another user\n", c.name);
            continue;
        }
        if (c.as_other_user && geteuid() == 0 && !as_nobody) {
            printf("[  SKIPPED ] %s: nobody cannot run %s (a build directory closed to others)\n",
                   c.name, ECAT_COMPANION_BIN);
            continue;
        }
        for (bool headless : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (headless ? ", headless" : ", dashboard"));
            ServedRun s;
            // Others may pass through to the case's paths.
            ASSERT_EQ(chmod(s.dir.path().c_str(), 0711), 0);
            for (const auto& [name, what] : c.made)
                make(s.dir.file(name), what);
            const bool other = c.as_other_user && geteuid() == 0;
            std::vector<std::string> args;
            if (other) {
                args = AS_NOBODY;
                for (const std::string& word : target_command(ECAT_COMPANION_BIN))
                    args.push_back(word);
            }
            if (headless)
                args.push_back("--headless");
            args.insert(args.end(), {"-m", "02:00:00:00:00:01"});
            for (const std::string& arg : c.args)
                args.push_back(with_dir(arg, s.dir.path()));
            RunOptions options;
            options.args = args;
            options.env["RPMSG_SIM_DIR"] = s.dir.path();
            options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
            // The spy's library may be out of nobody's reach: its pause
            // is looked for in the other cases.
            options.spy_sleep = !other;
            PtyRun run(other ? "/usr/bin/setpriv" : ECAT_COMPANION_BIN, options);
            const std::string err = with_dir(c.err, s.dir.path());
            EXPECT_EQ(run.wait_exit(), headless ? 2 : 1);
            if (headless) {
                EXPECT_EQ(program_stderr(run.err()), "Version: 1.2.0\n" + err);
                EXPECT_EQ(run.out(), "");
            } else {
                EXPECT_EQ(program_stderr(run.err()), err);
                EXPECT_EQ(run.out(), "Version: 1.2.0\n");
                EXPECT_EQ(run.sleep_log(), "");
                EXPECT_TRUE(same_settings(run.terminal_settings(), run.settings_at_start()));
            }
            EXPECT_FALSE(s.service.accept(0)) << "the firmware was reached";
        }
    }
}

const std::string LENGTH_ERROR = "Error: Invalid MAC address length.\n";
const std::string FORMAT_ERROR = "Error: Invalid MAC address format.\n";
const std::string RANGE_ERROR = "Error: MAC address values out of range.\n";

// One -m text: the error line it gets (none: taken), and the six bytes
// served after it when it comes after a valid -m of 01:02:03:04:05:06.
struct MacText {
    std::string text;
    std::string err;
    std::string served;
};

// Six fields of hexadecimal digits: a character between the colons that
// only looks like one is the format error; the length is looked at first,
// the range last.
const MacText MAC_TEXTS[] = {
    {"0A:1b:2C:3d:4E:5f", "", "0a 1b 2c 3d 4e 5f"},
    {"02:00:00:00:00:1O", FORMAT_ERROR, "01 02 03 04 05 06"},  // letter O
    {"02:00:00:00:00:0G", FORMAT_ERROR, "01 02 03 04 05 06"},
    {"0x:0x:0x:0x:0x:1f", FORMAT_ERROR, "01 02 03 04 05 06"},
    {"01:02:03:04:05:6x", FORMAT_ERROR, "01 02 03 04 05 06"},  // after the sixth field
    {"0x1:2:3: 4:5:0x06", FORMAT_ERROR, "01 02 03 04 05 06"},  // prefixes, a blank
    {"00-11-22-33-44-55", FORMAT_ERROR, "01 02 03 04 05 06"},  // dashes
    {"zz:11:22:33:44:55", FORMAT_ERROR, "01 02 03 04 05 06"},
    {"00:11:22:33:44::5", FORMAT_ERROR, "01 02 03 04 05 06"},  // an empty field
    {"0:11:22:33:44:5:6", FORMAT_ERROR, "01 02 03 04 05 06"},  // seven fields
    {"00:11:22", LENGTH_ERROR, "01 02 03 04 05 06"},
    {"02:00:00:00:00:1O:", LENGTH_ERROR, "01 02 03 04 05 06"},  // length before format
    {"0a:0b:0c:100:0e:f", RANGE_ERROR, "0a 0b 0c 04 05 06"},
    {"a1:a2:1ff:4:a5:a6", RANGE_ERROR, "a1 a2 03 04 05 06"},
};

// The address actually served to the firmware after each -m (on the
// dashboard a refused -m leaves the address as it stood).
TEST(CommandLine, MacOptionsDecideTheAddressServed) {
    for (const MacText& c : MAC_TEXTS) {
        SCOPED_TRACE(c.text);
        ServedRun s;
        s.start({"-m", "01:02:03:04:05:06", "-m", c.text, "-f", s.flash_path});
        ASSERT_TRUE(s.handshake());
        std::optional<Bytes> reply = s.ask(hex("f5 01 00 00 00 00 00 00"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), "f4 01 00 00 " + c.served);
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), c.err);
    }
    // Alone, a refused -m leaves the built-in address.
    ServedRun s;
    s.start({"-m", "02:00:00:00:00:1O", "-f", s.flash_path});
    ASSERT_TRUE(s.handshake());
    std::optional<Bytes> reply = s.ask(hex("f5 01 00 00 00 00 00 00"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), "f4 01 00 00 00 11 22 33 44 55");
    EXPECT_EQ(s.quit(), 0);
}

// Headless, a refused -m ends the program with status 1 before anything is
// served (a service must not invent an address); a valid one is served.
TEST(CommandLine, HeadlessEndsOnEveryRefusedMacBeforeItServes) {
    for (const MacText& c : MAC_TEXTS) {
        SCOPED_TRACE(c.text);
        ServedRun s;
        RunOptions options;
        options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
        s.start({"--headless", "-m", c.text, "-f", s.flash_path}, options);
        if (!c.err.empty()) {
            EXPECT_EQ(s.run->wait_exit(), 1);
            EXPECT_EQ(program_stderr(s.run->err()), "Version: 1.2.0\n" + c.err);
            EXPECT_FALSE(s.service.accept(0)) << "the firmware was reached";
            continue;
        }
        ASSERT_TRUE(s.handshake()) << s.run->err();
        std::optional<Bytes> reply = s.ask(hex("f5 01 00 00 00 00 00 00"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), "f4 01 00 00 " + c.served);
        ASSERT_EQ(kill(s.run->pid(), SIGTERM), 0);
        EXPECT_EQ(s.run->wait_exit(), 0);
    }
}

}  // namespace
