// Key input and raw terminal mode on their own: poll_key and the waiting key
// input on standard input taken from a pipe, a file or a directory, kept
// keys, and term_enter_raw with its restore at exit and on a stop signal in a
// child on a pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

// A pipe on standard input for one test case; the writing end stays ours.
struct KeyPipe {
    int fds[2] = {-1, -1};
    std::unique_ptr<StdinFrom> in;
    KeyPipe() {
        EXPECT_EQ(pipe(fds), 0);
        in = std::make_unique<StdinFrom>(fds[0]);
        close(fds[0]);
    }
    ~KeyPipe() {
        in.reset();
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void type(const std::string& bytes) {
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void end() {
        close(fds[1]);
        fds[1] = -1;
    }
};

// A descriptor that is readable (a message waits on it) or not.
struct Peer {
    int fds[2] = {-1, -1};
    Peer() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
    ~Peer() {
        close(fds[0]);
        close(fds[1]);
    }
    int fd() const { return fds[0]; }
    void send() { EXPECT_EQ(write(fds[1], "m", 1), 1); }
};

TEST(WaitKey, EndsWithAKeyTheOtherDescriptorOrTheTime) {
    {
        SCOPED_TRACE("a key typed before the wait");
        KeyPipe keys;
        keys.type("A");
        EXPECT_EQ(term_wait_key(-1, 10000), 'A');
    }
    {
        SCOPED_TRACE("nothing: the time is up");
        KeyPipe keys;
        EXPECT_EQ(term_wait_key(-1, 20), 0);
    }
    {
        SCOPED_TRACE("the descriptor, with no limit");
        KeyPipe keys;
        Peer peer;
        peer.send();
        EXPECT_EQ(term_wait_key(peer.fd(), -1), TERM_WAIT_READY);
    }
    {
        SCOPED_TRACE("both ready: the descriptor first, the key stays and is told");
        KeyPipe keys;
        Peer peer;
        peer.send();
        keys.type("b");
        EXPECT_EQ(term_wait_key(peer.fd(), -1), TERM_WAIT_READY);
        EXPECT_TRUE(term_key_seen());
        EXPECT_EQ(poll_key(), 'b');
        EXPECT_FALSE(term_key_seen());
        // The next wait that ends on the descriptor alone tells no key.
        keys.type("c");
        EXPECT_EQ(term_wait_key(peer.fd(), -1), TERM_WAIT_READY);
        EXPECT_TRUE(term_key_seen());
        EXPECT_EQ(poll_key(), 'c');
        EXPECT_EQ(term_wait_key(peer.fd(), -1), TERM_WAIT_READY);
        EXPECT_FALSE(term_key_seen());
    }
    {
        SCOPED_TRACE("zero bytes are taken and skipped; a byte above 127 stays unsigned");
        KeyPipe keys;
        keys.type(std::string("\0\0\xe9", 3));
        EXPECT_EQ(term_wait_key(-1, 10000), 0xE9);
        EXPECT_EQ(poll_key(), 0);
    }
    {
        SCOPED_TRACE("a key arriving during the wait");
        KeyPipe keys;
        std::thread typist([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            keys.type("x");
        });
        EXPECT_EQ(term_wait_key(-1, 10000), 'x');
        typist.join();
    }
}

// Runs fn in a child process (the end of input is remembered for the rest
// of a process) and gives what it printed to its standard output.
std::string in_child(const std::function<void()>& fn) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        dup2(report[1], STDOUT_FILENO);
        fn();
        fflush(stdout);
        _exit(0);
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
    return text;
}

// At its end, or when it fails, standard input is no longer watched (a wait
// on it would return at once, for ever): a key that comes later through a new
// standard input is left to poll_key, and the wait is for the descriptor or
// the time alone.
TEST(WaitKey, EndedOrFailingInputIsNoLongerWatched) {
    struct Case {
        std::string name;
        std::function<int()> open_input;  // a descriptor at its end or failing
    };
    const Case cases[] = {
        {"input ended",
         [] {
             int fds[2];
             if (pipe(fds) != 0)
                 return -1;
             close(fds[1]);
             return fds[0];
         }},
        {"reading fails", [] { return open("/", O_RDONLY | O_DIRECTORY); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = in_child([&] {
            int input = c.open_input();
            dup2(input, STDIN_FILENO);
            printf("%d ", term_wait_key(-1, 10));  // finds the end: 0 when the time is up
            int fds[2];
            if (pipe(fds) != 0)
                return;
            dup2(fds[0], STDIN_FILENO);
            if (write(fds[1], "k", 1) != 1)
                return;
            printf("%d ", term_wait_key(-1, 10));  // not watched: 0
            Peer peer;
            peer.send();
            printf("%d ", term_wait_key(peer.fd(), -1) == TERM_WAIT_READY);
            printf("%d", poll_key());  // the key was left there
        });
        EXPECT_EQ(report, "0 0 1 107");
    }
}

TEST(KeptKeys, HandedOutFirstInOrderThenTheInput) {
    KeyPipe keys;
    keys.type("z");
    EXPECT_EQ(term_kept_keys(), 0u);
    EXPECT_TRUE(term_keep_key('B'));
    EXPECT_TRUE(term_keep_key(0xFF));
    EXPECT_TRUE(term_keep_key('x'));
    EXPECT_EQ(term_kept_keys(), 3u);
    EXPECT_EQ(poll_n(5), (std::vector<int>{'B', 255, 'x', 'z', 0}));
    EXPECT_EQ(term_kept_keys(), 0u);

    // Full: the next key is refused, and the queue still hands out every kept
    // key in order (also across the end of its storage).
    for (size_t i = 0; i < KEY_QUEUE_SIZE; ++i)
        ASSERT_TRUE(term_keep_key(static_cast<uint8_t>(1 + i % 200)));
    EXPECT_FALSE(term_keep_key('q'));
    bool in_order = true;
    for (size_t i = 0; i < KEY_QUEUE_SIZE; ++i)
        in_order = in_order && poll_key() == static_cast<int>(1 + i % 200);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(poll_key(), 0);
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

// A stop signal that reaches any thread, not only the main one, gives the
// terminal back (settings as found, attributes off and cursor shown on
// standard output) and ends the process by that same signal.
TEST(Terminal, StopSignalOnAnyThreadGivesTheTerminalBackAndEndsTheProcess) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios before{};
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        int screen[2];
        ASSERT_EQ(pipe(screen), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            signal(signo, SIG_DFL);
            close(screen[0]);
            close(master);
            dup2(slave, STDIN_FILENO);
            dup2(screen[1], STDOUT_FILENO);
            term_enter_raw();
            termios raw{};
            tcgetattr(STDIN_FILENO, &raw);
            if (raw.c_lflag & ICANON)
                _exit(3);  // not raw: nothing to give back
            // The main thread keeps the signal blocked: only the other
            // thread can take it.
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signo);
            pthread_sigmask(SIG_BLOCK, &only, nullptr);
            std::thread other([] {
                sigset_t none;
                sigemptyset(&none);
                pthread_sigmask(SIG_SETMASK, &none, nullptr);
                // Short sleeps, not one pause(): a sanitizer's runtime that
                // took the signal while this thread was in it hands it on
                // at the next call it watches. Bounded: a signal that never
                // comes fails the test (status 4) instead of hanging it.
                for (int i = 0; i < 3000; ++i)
                    usleep(10000);
            });
            kill(getpid(), signo);
            other.join();
            _exit(4);  // the signal did not end the process
        }
        close(screen[1]);
        std::string written;
        char buffer[256];
        for (ssize_t n; (n = read(screen[0], buffer, sizeof buffer)) > 0;)
            written.append(buffer, static_cast<size_t>(n));
        close(screen[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        EXPECT_EQ(written, TERM_SCREEN_RESET);
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_TRUE(same_settings(after, before));
        close(master);
        close(slave);
    }
}

}  // namespace
