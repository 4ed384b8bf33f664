// Key input and raw terminal mode on their own: poll_key on standard input
// taken from a pipe, a file or a directory, and term_enter_raw with its
// restore at exit in a child on a pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pty_run.h"
#include "term/terminal.h"

namespace {

// Puts fd on standard input for the lifetime of the object and the old
// standard input back afterwards. A poll_key that waited would hang the
// test, so an alarm ends it instead.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
        dup2(fd, STDIN_FILENO);
        alarm(30);
    }
    ~StdinFrom() {
        alarm(0);
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_;
};

std::vector<int> poll_n(size_t n) {
    std::vector<int> keys;
    for (size_t i = 0; i < n; ++i)
        keys.push_back(poll_key());
    return keys;
}

TEST(PollKey, BytesFromAPipeOnePerCall) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"letters", "xXaJ", {120, 88, 97, 74}},
        {"high bytes unsigned", "\x80\xc3\xa9\xff", {128, 195, 169, 255}},
        {"cursor key", "\x1b[A", {27, 91, 65}},
        {"control bytes", "\x03\x1a\x7f\r", {3, 26, 127, 13}},
        {"NUL byte", std::string("a\0b", 3), {97, 0, 98}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        StdinFrom in(fds[0]);
        close(fds[0]);
        ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(poll_n(c.keys.size()), c.keys);
        // Nothing more is ready while the writer is still there.
        EXPECT_EQ(poll_n(3), (std::vector<int>{0, 0, 0}));
        ASSERT_EQ(write(fds[1], "q", 1), 1);
        EXPECT_EQ(poll_key(), 'q');
        // The input has ended.
        close(fds[1]);
        EXPECT_EQ(poll_n(3), (std::vector<int>{0, 0, 0}));
    }
}

TEST(PollKey, BytesFromAFileThenZero) {
    char path[] = "/tmp/ecat-poll-key-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, "ab\xfe", 3), 3);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    StdinFrom in(fd);
    close(fd);
    EXPECT_EQ(poll_n(6), (std::vector<int>{97, 98, 254, 0, 0, 0}));
}

TEST(PollKey, ReadErrorGivesMinusOneReadinessFailureGivesZero) {
    {
        // A directory is always "ready", and reading it fails.
        int dir = open("/", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        StdinFrom in(dir);
        close(dir);
        errno = 0;
        EXPECT_EQ(poll_key(), -1);
        EXPECT_EQ(errno, EISDIR);
    }
    {
        // No standard input at all: the readiness inquiry itself fails.
        int saved = dup(STDIN_FILENO);
        close(STDIN_FILENO);
        int key = poll_key();
        dup2(saved, STDIN_FILENO);
        close(saved);
        EXPECT_EQ(key, 0);
    }
}

// What a child on the pseudo-terminal found after term_enter_raw, and the
// keys that it read. One line each, written to a pipe.
struct RawReport {
    std::string flags_left;  // names of raw-mode settings that were not applied
    std::string keys;        // poll_key results, "97 98 0"
};

// Runs term_enter_raw in a child whose standard input is the slave side of
// a fresh pseudo-terminal, polls `polls` keys, and ends the child with
// exit(), which must put the settings back.
RawReport run_raw_child(int master, int slave, int polls) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        dup2(slave, STDIN_FILENO);
        close(master);
        term_enter_raw();
        termios t{};
        tcgetattr(STDIN_FILENO, &t);
        std::string left;
        struct Flag {
            const char* name;
            tcflag_t set;
            tcflag_t bit;
        };
        const Flag flags[] = {
            {"IGNBRK", t.c_iflag, IGNBRK}, {"BRKINT", t.c_iflag, BRKINT},
            {"PARMRK", t.c_iflag, PARMRK}, {"ISTRIP", t.c_iflag, ISTRIP},
            {"INLCR", t.c_iflag, INLCR},   {"IGNCR", t.c_iflag, IGNCR},
            {"ICRNL", t.c_iflag, ICRNL},   {"IXON", t.c_iflag, IXON},
            {"OPOST", t.c_oflag, OPOST},   {"ECHO", t.c_lflag, ECHO},
            {"ECHONL", t.c_lflag, ECHONL}, {"ICANON", t.c_lflag, ICANON},
            {"ISIG", t.c_lflag, ISIG},     {"IEXTEN", t.c_lflag, IEXTEN},
            {"PARENB", t.c_cflag, PARENB},
        };
        for (const Flag& f : flags)
            if (f.set & f.bit)
                left += std::string(f.name) + " ";
        if ((t.c_cflag & CSIZE) != CS8)
            left += "CS8 ";
        if (t.c_cc[VMIN] != 1 || t.c_cc[VTIME] != 0)
            left += "VMIN/VTIME ";
        std::string keys;
        for (int i = 0; i < polls; ++i)
            keys += (i ? " " : "") + std::to_string(poll_key());
        std::string text = left + "\n" + keys + "\n";
        ssize_t n = write(report[1], text.data(), text.size());
        (void)n;
        exit(0);  // a normal exit: the registered restore runs
    }
    close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    RawReport r;
    size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        ADD_FAILURE() << "no report from the child: " << text;
        return r;
    }
    r.flags_left = text.substr(0, nl);
    r.keys = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
    return r;
}

TEST(Terminal, RawForTheRunSettingsBackAtExitKeysTypedBeforeKept) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);  // a cooked terminal to start from

    // Typed while the terminal is still cooked, without a line end.
    ASSERT_EQ(write(master, "ab", 2), 2);
    // The echo tells that the terminal has taken the bytes in.
    std::string echo;
    for (int i = 0; i < 100 && echo.size() < 2; ++i) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[16];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                echo.append(buffer, static_cast<size_t>(n));
        }
    }
    ASSERT_EQ(echo, "ab");

    RawReport r = run_raw_child(master, slave, 3);
    EXPECT_EQ(r.flags_left, "");
    EXPECT_EQ(r.keys, "97 98 0");

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(same_settings(after, before));
    close(master);
    close(slave);
}

}  // namespace
