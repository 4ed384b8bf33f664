// A trace is untrusted input: whatever a file holds, replay and the pcapng
// conversion refuse a bad one with status 2 and a clear line, at once and
// in little memory, and what they quote of it never reaches the terminal
// as control bytes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "exec_target.h"
#include "fwsim_harness.h"

namespace {

struct Refusal {
    int status = -1;
    std::string err;
    long max_rss_kb = 0;
};

// Runs the simulator with args, standard error into a file, and gives its
// status, what it wrote there and the most memory it held. A simulator
// still running after 20 s has hung: it is killed and the status is -1.
Refusal run_simulator(const SimDir& dir, std::vector<std::string> args) {
    std::string err_path = dir.file("stderr.txt");
    std::vector<std::string> argv = {ECAT_FWSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    std::string file = prepare_exec(argv, env);
    std::vector<char*> argv_c, env_c;
    for (std::string& word : argv)
        argv_c.push_back(word.data());
    argv_c.push_back(nullptr);
    for (std::string& entry : env)
        env_c.push_back(entry.data());
    env_c.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0)
            _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execve(file.c_str(), argv_c.data(), env_c.data());
        _exit(127);
    }
    Refusal result;
    int status = 0;
    rusage usage{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << "the simulator hung";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = program_stderr(read_text(err_path));
    result.max_rss_kb = usage.ru_maxrss;
    return result;
}

const std::string HEAD =
    "# ecat-companion 1.2.0 trace, pid 1, started 2024-01-01 00:00:00 UTC\n"
    "# microseconds endpoint tx|rx|hang-up bytes hex # what\n";
const std::string HANDSHAKE = "10 ep14 tx 58 58020000 0300 00*52\n";

// Far more than the simulator needs for any trace here, far less than a
// trace expanded without bounds takes (gigabytes); sanitizers and an
// emulator add their own share.
constexpr long MEMORY_BOUND_KB = 256 * 1024;

std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(FwsimTraceInput, ABadTraceIsRefusedAtOnceWithStatus2) {
    // 90 KB of lines of long runs, each line within the length a line may
    // have.
    std::string runs_line = "0 ep14 rx 260" + repeated(" 00*65536", 100) + "\n";
    struct Case {
        const char* name;
        std::string text;     // written to the trace file, unless path is set
        std::string path;     // a file to read in its place
        std::string message;  // after "ecat-fwsim: PATH"
    };
    const Case cases[] = {
        {"runs far beyond the size", HEAD + repeated(runs_line, 99), "",
         ":3: 260 bytes announced, more given: the line is garbled"},
        {"a run beyond the size", HEAD + "0 ep14 rx 4 00*65536\n", "",
         ":3: 4 bytes announced, more given: the line is garbled"},
        {"bytes beyond the size", HEAD + "0 ep14 rx 4 0000000000\n", "",
         ":3: 4 bytes announced, more given: the line is garbled"},
        {"a line longer than any trace line",
         HEAD + "0 ep14 rx 4 00000000 # " + std::string(2000, 'x') + "\n", "",
         ":3: a line longer than 1024 characters, more than any trace line: this is not a "
         "trace"},
        {"/dev/zero", "", "/dev/zero",
         ":1: a line longer than 1024 characters, more than any trace line: this is not a trace"},
        {"a huge time", HEAD + HANDSHAKE + "9999999999999999999 ep14 rx 8 f5010000 00000000\n", "",
         ":4: '9999999999999999999' lies 9999999999999999 ms after the line before it, more "
         "than the 10000 ms allowed (--trace-max-gap-ms raises it)"},
        {"a huge first time", HEAD + "10000001 ep14 tx 4 00000000\n", "",
         ":3: '10000001' lies 10000 ms after the line before it, more than the 10000 ms "
         "allowed (--trace-max-gap-ms raises it)"},
        {"a time beyond 64 bits", HEAD + "99999999999999999999 ep14 rx 0\n", "",
         ":3: '99999999999999999999' is not a time in microseconds"},
        {"an escape sequence in the hex", HEAD + "0 ep14 tx 4 \x1b[2J0000\n", "",
         ":3: '\\x1b[2J0000' is not hexadecimal"},
        {"an escape sequence as the kind", HEAD + "0 ep14 \x1b]0;title\x07 4 00000000\n", "",
         ":3: '\\x1b]0;title\\x07' is not a kind of trace line (tx, rx, hang-up, or a note "
         "such as open)"},
        {"control bytes in a run", HEAD + "0 ep14 tx 4 0\x08*4\n", "",
         ":3: '0\\x08*4': a repeat is one byte, '*' and a count, like 00*245"},
        {"a zero byte and bytes outside ASCII", HEAD + std::string("0 ep1\0\xc3\xa4 tx 0\n", 15),
         "", ":3: 'ep1\\x00\\xc3\\xa4' is not an endpoint that can be played (ep13 or ep14)"},
        {"a backslash is shown as such", HEAD + "0 ep14 tx 4 \\x41\n", "",
         ":3: '\\x5cx41' is not hexadecimal"},
        {"more on a line of no message", HEAD + "0 ep14 hang-up 4 00000000\n", "",
         ":3: '4' after hang-up: such a line has nothing more before its '#'"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"replay", "pcapng"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            SimDir dir;
            std::string trace = c.path.empty() ? dir.file("trace.txt") : c.path;
            if (c.path.empty())
                write_text(trace, c.text);
            std::vector<std::string> args =
                mode == std::string("replay")
                    ? std::vector<std::string>{"--dir", dir.path(), "--replay", trace}
                    : std::vector<std::string>{"--trace-to-pcapng", trace, dir.file("out.pcapng")};
            Refusal r = run_simulator(dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "ecat-fwsim: " + trace + c.message + "\n");
            EXPECT_LT(r.max_rss_kb, MEMORY_BOUND_KB);
            EXPECT_FALSE(exists(dir.file("rpmsg-raw.2.14"))) << "a refused trace listens nowhere";
            EXPECT_FALSE(exists(dir.file("out.pcapng"))) << "a refused trace writes nothing";
        }
    }
}

TEST(FwsimTraceInput, TheLongestGapIsAnOption) {
    SimDir dir;
    std::string trace = dir.file("trace.txt");
    write_text(trace, HEAD + HANDSHAKE + "12000010 ep14 rx 8 f5010000 00000000\n");
    struct Case {
        std::vector<std::string> more;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{},
         2,
         "ecat-fwsim: " + trace +
             ":4: '12000010' lies 12000 ms after the line before it, more than the 10000 ms "
             "allowed (--trace-max-gap-ms raises it)\n"},
        {{"--trace-max-gap-ms", "12000"}, 0, ""},
        {{"--trace-max-gap-ms", "0"},
         1,
         "ecat-fwsim: --trace-max-gap-ms wants a whole number from 1 to 86400000, not '0'\n"
         "(see ecat-fwsim --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more.empty() ? "no option" : c.more.back());
        unlink(dir.file("out.pcapng").c_str());
        std::vector<std::string> args = {"--trace-to-pcapng", trace, dir.file("out.pcapng")};
        args.insert(args.end(), c.more.begin(), c.more.end());
        Refusal r = run_simulator(dir, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(exists(dir.file("out.pcapng")), c.status == 0);
    }
}

}  // namespace
