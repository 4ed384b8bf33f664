// The command-line conventions that every program of the project shares,
// on the real binaries: --version prints the program's name and the
// project's version alone, --help the usage line with the program's name
// (not the path it was started by) and status 0, a refused option status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_target.h"
#include "pty_run.h"

namespace {

struct Program {
    const char* name;
    const char* binary;
    const char* help_head;  // what --help prints before the usage line
};

const Program PROGRAMS[] = {
    {"ecat-companion", ECAT_COMPANION_BIN, "Version: 1.2.0\n"},
    {"ecat-ctl", ECAT_CTL_BIN, ""},
#ifdef ECAT_FWSIM_BIN
    {"ecat-fwsim", ECAT_FWSIM_BIN, ""},
#endif
#ifdef ECAT_EXPORTER_BIN
    {"ecat-exporter", ECAT_EXPORTER_BIN, ""},
#endif
};

struct Ran {
    int status;
    std::string out;
    std::string err;
};

Ran run(const Program& program, std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    options.stdin_from_pty = false;
    // A simulator directory that does not exist: a program that got past
    // its command line would fail on it rather than run.
    options.env["RPMSG_SIM_DIR"] = "/nonexistent/rpmsg-sim";
    PtyRun process(program.binary, options);
    int status = process.wait_exit();
    return Ran{status, process.out(), program_stderr(process.err())};
}

// The usage line, wherever --help puts it.
std::string usage_line(const std::string& help) {
    size_t at = help.find("Usage: ");
    if (at == std::string::npos)
        return "";
    return help.substr(at, help.find('\n', at) - at);
}

TEST(Programs, VersionIsTheNameAndTheProjectsVersion) {
    for (const Program& program : PROGRAMS) {
        SCOPED_TRACE(program.name);
        Ran r = run(program, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(program.name) + " 1.2.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Programs, HelpShowsTheNameAndEndsWithStatus0) {
    for (const Program& program : PROGRAMS) {
        SCOPED_TRACE(program.name);
        Ran r = run(program, {"--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string usage = usage_line(r.out);
        EXPECT_EQ(usage.rfind("Usage: " + std::string(program.name) + " [", 0), 0u) << r.out;
        // Options in the usage line are all optional: each one within brackets.
        int depth = 0;
        for (size_t at = 0; at < usage.size(); ++at) {
            depth += usage[at] == '[' ? 1 : usage[at] == ']' ? -1 : 0;
            if (usage[at] == '-' && at > 0 && usage[at - 1] == ' ') {
                EXPECT_GT(depth, 0) << "an option outside brackets at " << at << ": " << usage;
            }
        }
        if (program.help_head[0] != '\0') {
            EXPECT_EQ(r.out.rfind(program.help_head, 0), 0u) << r.out;
        }
    }
}

TEST(Programs, ARefusedOptionEndsWithStatus1) {
    const std::vector<std::vector<std::string>> refused = {
        {"--no-such-option"},
        {"--no-such-option", "--version"},
    };
    for (const Program& program : PROGRAMS) {
        for (const std::vector<std::string>& args : refused) {
            SCOPED_TRACE(std::string(program.name) + " " + args.back());
            Ran r = run(program, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("no-such-option"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(std::string(program.name) + " 1.2.0\n"), std::string::npos)
                << "the version printed: " << r.out;
        }
    }
}

}  // namespace
