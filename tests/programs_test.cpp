// The command-line conventions that every program of the project shares,
// on the real binaries: --version prints the program's name and the
// project's version alone, --help the usage line with the program's name
// (not the path it was started by) and status 0, a refused option status 1.
// And the options that --help lists are those of the program's man page and
// of its bash completion, so that neither can drift from the program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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

using Names = std::set<std::string>;

// Every option name (-x, --name) in text.
Names option_names(const std::string& text) {
    static const std::regex OPTION("(^|[^A-Za-z0-9-])(--?[A-Za-z][A-Za-z-]*)");
    Names names;
    for (std::sregex_iterator it(text.begin(), text.end(), OPTION), end; it != end; ++it)
        names.insert((*it)[2]);
    return names;
}

// The options of --help: the names at the start of its option lines, each
// an indented line that starts with a dash, before the description.
Names help_options(const std::string& help) {
    Names names;
    std::istringstream lines(help);
    std::string line;
    static const std::regex OPTION_LINE("^ {2,6}(-[^ ]*(?: [^ ]+)*?)(?:  |$).*");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, OPTION_LINE))
            for (const std::string& name : option_names(m[1]))
                names.insert(name);
    }
    return names;
}

// The options of a man page's source: its OPTIONS section's terms, the
// lines that start with a bold dash (*-x*, *--name* _value_).
Names man_options(const std::string& source) {
    Names names;
    std::istringstream lines(source);
    std::string line;
    bool in_options = false;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0)
            in_options = line == "# OPTIONS";
        else if (in_options && line.rfind("*-", 0) == 0)
            for (const std::string& name : option_names(line))
                names.insert(name);
    }
    return names;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string joined(const Names& names) {
    std::string text;
    for (const std::string& name : names)
        text += name + " ";
    return text;
}

TEST(Programs, ManPageAndCompletionListTheOptionsOfHelp) {
    for (const Program& program : PROGRAMS) {
        SCOPED_TRACE(program.name);
        Ran r = run(program, {"--help"});
        ASSERT_EQ(r.status, 0);
        const Names help = help_options(r.out);
        // The help's own options at the least: a parse that found none
        // would make the comparisons below empty.
        ASSERT_TRUE(help.count("--help") == 1 && help.count("--version") == 1) << joined(help);

        const std::string page =
            read_text(std::string(ECAT_SOURCE_DIR) + "/docs/man/" + program.name + ".1.scd");
        ASSERT_FALSE(page.empty()) << "no man page source for " << program.name;
        EXPECT_EQ(joined(man_options(page)), joined(help)) << "man page against --help";

        const std::string completion =
            read_text(std::string(ECAT_SOURCE_DIR) + "/packaging/bash-completion/" + program.name);
        ASSERT_FALSE(completion.empty()) << "no bash completion for " << program.name;
        // The words it offers: those of its compgen -W lists of options.
        Names offered;
        static const std::regex WORDS("compgen -W \"(-[^\"]*)\"");
        for (std::sregex_iterator it(completion.begin(), completion.end(), WORDS), end; it != end;
             ++it)
            for (const std::string& name : option_names((*it)[1]))
                offered.insert(name);
        EXPECT_EQ(joined(offered), joined(help)) << "bash completion against --help";
    }
}

}  // namespace
