// The program as a board service (--headless), end to end against the
// simulator or a fake firmware on the stand-in's sockets: served with its
// standard descriptors closed, on /dev/null or a terminal it does not own,
// as a background job; the service manager told over a datagram socket of
// the test's; log lines with the journal's priority prefixes; restarts
// ridden through quietly; --core; the interactive program refusing the
// background; a stray SIGUSR1 leaving the service serving.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "exec_target.h"
#include "fwsim_harness.h"
#include "json_value.h"
#include "served_run.h"
#include "socket_client.h"

namespace {

const std::string MAC = "02:00:00:00:00:01";

// Runs script in a shell with job control on a terminal of its own
// (`sh -m -c script sh words...`), so that "$@" & starts the words as a
// background job in a process group of its own, as an interactive shell
// does. words: the program's command line.
std::unique_ptr<PtyRun> start_shell(const std::string& script, std::vector<std::string> words,
                                    std::map<std::string, std::string> env) {
    RunOptions options;
    options.args = {"-m", "-c", script, "sh"};
    options.args.insert(options.args.end(), words.begin(), words.end());
    options.env = std::move(env);
    return std::make_unique<PtyRun>("/bin/sh", options);
}

std::vector<std::string> program_words(std::vector<std::string> args) {
    std::vector<std::string> words = target_command(ECAT_COMPANION_BIN);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// The pid that a script printed as "pid=N\n"; -1 when it did not.
pid_t printed_pid(PtyRun& shell) {
    if (!shell.wait_for_out("pid=") || !shell.wait_for_out("\n"))
        return -1;
    std::string out = shell.out();
    size_t at = out.find("pid=");
    return static_cast<pid_t>(std::stol(out.substr(at + 4)));
}

bool wait_for_file_text(const std::string& path, const std::string& needle,
                        int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_text(path).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The image the simulator's first boot leaves: boot counter 1, "SNVM".
void expect_first_boot_image(const std::string& flash) {
    Bytes image = read_bytes(flash);
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(hex_slice(image, 0, 8), "01 00 00 00 53 4e 56 4d");
}

struct StdioCase {
    const char* name;
    const char* redirections;  // applied to the program in the shell
};

// Served with the standard descriptors as a service may find them, always
// as a background job: the handshake, the MAC, the NVM image on disk; not a
// byte on standard output (in the last case the terminal, which holds only
// the shell's own lines); ended by SIGTERM with status 0.
TEST(Headless, ServesWithItsStandardDescriptorsClosedRedirectedOrInTheBackground) {
    const StdioCase cases[] = {
        {"closed", "<&- >&- 2>&-"},
        {"on /dev/null", "</dev/null >/dev/null 2>/dev/null"},
        {"on the terminal, standard error to a file", "2>\"$ERRFILE\""},
    };
    for (const StdioCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        Simulator sim(dir, {"--state-step-ms", "0"});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        const std::string flash = dir.file("flash.bin");  // not there yet: created
        const std::string err_file = dir.file("err.txt");
        std::unique_ptr<PtyRun> shell =
            start_shell(std::string("\"$@\" ") + c.redirections +
                            " & echo \"pid=$!\"; wait $!; echo \"status=$?\"",
                        program_words({"--headless", "-m", MAC, "-f", flash}),
                        {{"RPMSG_SIM_DIR", dir.path()}, {"ERRFILE", err_file}});
        pid_t pid = printed_pid(*shell);
        ASSERT_GT(pid, 0) << shell->out();
        ASSERT_TRUE(sim.wait_for_log("boot counter 1 written (boot)"))
            << sim.log() << read_text(err_file);
        expect_first_boot_image(flash);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_TRUE(shell->wait_for_out("status=")) << shell->out();
        EXPECT_EQ(shell->wait_exit(), 0);
        EXPECT_EQ(shell->out(), "pid=" + std::to_string(pid) + "\nstatus=0\n");
        std::string log = sim.log();
        EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
        EXPECT_NE(log.find("MAC " + MAC), std::string::npos) << log;
    }
}

// A datagram socket of the test's in the service manager's place.
class FakeManager {
public:
    // path starting with '@': an abstract address.
    explicit FakeManager(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (name[0] == '@') {
            memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        } else {
            memcpy(address.sun_path, name.c_str(), name.size() + 1);
            length = static_cast<socklen_t>(sizeof address);
        }
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~FakeManager() { close(fd_); }
    bool bound() const { return bound_; }

    struct Message {
        std::string text;
        int64_t arrived_ns;  // the kernel's time of arrival
    };

    // The next datagram; nullopt after timeout_ms.
    std::optional<Message> next(int timeout_ms = 10000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0)
            return std::nullopt;
        char text[512];
        char control[CMSG_SPACE(sizeof(timespec))];
        iovec part{text, sizeof text};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &header, 0);
        if (n < 0)
            return std::nullopt;
        Message message{std::string(text, static_cast<size_t>(n)), 0};
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec at{};
                memcpy(&at, CMSG_DATA(c), sizeof at);
                message.arrived_ns = at.tv_sec * 1000000000LL + at.tv_nsec;
            }
        }
        return message;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

struct NotifyCase {
    const char* name;
    bool abstract;
    bool watchdog_for_us;  // WATCHDOG_PID unset; else it names another process
};

// The service manager's messages apart from the watchdog's, and the
// watchdog's arrival times.
struct ManagerLog {
    std::vector<std::string> texts;
    std::vector<int64_t> watchdogs;
};

// Takes the manager's messages into log until one is `until` (true) or none
// comes within the bound (false).
bool read_until(FakeManager& manager, const std::string& until, ManagerLog* log,
                int timeout_ms = 20000) {
    for (;;) {
        std::optional<FakeManager::Message> message = manager.next(timeout_ms);
        if (!message.has_value())
            return false;
        if (message->text == "WATCHDOG=1") {
            log->watchdogs.push_back(message->arrived_ns);
            continue;
        }
        log->texts.push_back(message->text);
        if (message->text == until)
            return true;
    }
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts)
        all += text + "\n";
    return all;
}

// READY=1 at once, the status as it changes (looking, found, serving),
// WATCHDOG=1 never more often than half of WATCHDOG_USEC (and only for
// this process), STOPPING=1 on SIGTERM; each one datagram.
TEST(Headless, TellsTheServiceManagerReadyStatusWatchdogAndStopping) {
    const NotifyCase cases[] = {
        {"socket path", false, true},
        {"abstract socket", true, true},
        {"watchdog asked of another process", false, false},
    };
    constexpr int64_t WATCHDOG_USEC = 300000;
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        Simulator sim(dir, {"--state-step-ms", "0"});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        std::string socket_name =
            c.abstract ? "@ecat-test-notify-" + std::to_string(getpid()) : dir.file("notify");
        FakeManager manager(socket_name);
        ASSERT_TRUE(manager.bound());
        const std::string flash = dir.file("flash.bin");
        write_text(flash, "");
        RunOptions options;
        options.args = {"--headless", "-m", MAC, "-f", flash};
        options.env = {{"RPMSG_SIM_DIR", dir.path()},
                       {"NOTIFY_SOCKET", socket_name},
                       {"WATCHDOG_USEC", std::to_string(WATCHDOG_USEC)}};
        if (c.watchdog_for_us)
            options.unset_env = {"WATCHDOG_PID"};
        else
            options.env["WATCHDOG_PID"] = "1";
        PtyRun program(ECAT_COMPANION_BIN, options);

        ManagerLog log;
        ASSERT_TRUE(read_until(manager, "STATUS=serving Simulated EtherCAT device 1.0.0", &log))
            << joined(log.texts) << program.err();
        // 20 exchanges at the pace of 50 ms take more than 900 ms: three
        // watchdog times of 150 ms, and then some.
        ASSERT_TRUE(sim.wait_for_log("ep13 #20:")) << sim.log();
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        ASSERT_TRUE(read_until(manager, "STOPPING=1", &log)) << joined(log.texts) << program.err();
        EXPECT_EQ(program.wait_exit(), 0) << program.err();
        EXPECT_EQ(program.out(), "");
        EXPECT_EQ(joined(log.texts),
                  "READY=1\n"
                  "STATUS=looking for the firmware\n"
                  "STATUS=firmware found on core 2, waiting for its handshake\n"
                  "STATUS=serving Simulated EtherCAT device 1.0.0\n"
                  "STOPPING=1\n");

        for (size_t i = 1; i < log.watchdogs.size(); ++i) {
            // The pace is judged by the kernel's time of arrival; an emulator
            // that passes no such time (qemu-user) leaves the count alone.
            if (log.watchdogs[i - 1] > 0 && log.watchdogs[i] > 0) {
                EXPECT_GE(log.watchdogs[i] - log.watchdogs[i - 1],
                          WATCHDOG_USEC / 2 * 1000 * 9 / 10)
                    << "watchdog message " << i << " came too soon after the one before";
            }
        }
        if (c.watchdog_for_us)
            EXPECT_GE(log.watchdogs.size(), 3u);
        else
            EXPECT_EQ(log.watchdogs.size(), 0u);
    }
}

// The service is ready (READY=1) before any firmware exists: the boot never
// waits for it. The control socket answers by then, telling the firmware
// awaited; the status follows the firmware as it comes.
TEST(Headless, ReadyBeforeAnyFirmwareExists) {
    SimDir dir;
    const std::string sim_dir = dir.file("sim");  // not there yet
    FakeManager manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    const std::string control = dir.file("core2.sock");
    RunOptions options;
    options.args = {"--headless", "-m", MAC, "-f", dir.file("flash.bin"), "--control", control};
    options.env = {{"RPMSG_SIM_DIR", sim_dir}, {"NOTIFY_SOCKET", dir.file("notify")}};
    options.unset_env = {"WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"};
    PtyRun program(ECAT_COMPANION_BIN, options);

    ManagerLog log;
    ASSERT_TRUE(read_until(manager, "READY=1", &log)) << program.err();
    SocketClient client(control);
    ASSERT_TRUE(client.connected()) << "READY=1 before the control socket was up";
    JsonValue status = client.ask("status");
    EXPECT_EQ(status["firmware"].text, "waiting");
    ASSERT_TRUE(read_until(manager,
                           "STATUS=waiting for the firmware: rpmsg_char_init: No such file or "
                           "directory",
                           &log))
        << joined(log.texts) << program.err();

    Simulator sim(dir, {"--state-step-ms", "0"}, sim_dir);
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    ASSERT_TRUE(read_until(manager, "STATUS=serving Simulated EtherCAT device 1.0.0", &log))
        << joined(log.texts) << program.err();
    EXPECT_TRUE(client.ask("status")["firmware"].text == "present");
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(read_until(manager, "STOPPING=1", &log)) << joined(log.texts) << program.err();
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_EQ(joined(log.texts),
              "READY=1\n"
              "STATUS=looking for the firmware\n"
              "STATUS=waiting for the firmware: rpmsg_char_init: No such file or directory\n"
              "STATUS=firmware found on core 2, waiting for its handshake\n"
              "STATUS=serving Simulated EtherCAT device 1.0.0\n"
              "STOPPING=1\n");
}

// Every thread of pid stopped (SIGSTOP taken): none can send anything.
bool all_threads_stopped(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return false;
    bool stopped = true;
    bool any = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        any = true;
        std::string stat = read_text(tasks + "/" + entry->d_name + "/stat");
        size_t paren = stat.rfind(')');
        stopped = stopped && paren != std::string::npos && paren + 2 < stat.size() &&
                  (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
    }
    closedir(dir);
    return any && stopped;
}

struct WatchdogCase {
    const char* name;
    std::vector<std::string> simulator;  // its options
    std::vector<std::string> program;    // the program's, after the flash file
    const char* quiet_from;              // the simulator's line after which the loop has
                                         // no exchange to prove it healthy
};

// WATCHDOG=1 comes from the main loop, whatever the period and whatever the
// firmware does: one message for every half of WATCHDOG_USEC while the
// program waits 20 s for its next exchange, or for a reply that never
// comes (counted: five in a row with no exchange between them), and none
// while the program is held (SIGSTOP), again once it goes on.
TEST(Headless, TheWatchdogIsPingedFromTheMainLoopWhateverTheFirmwareDoes) {
    const WatchdogCase cases[] = {
        {"--period-ms 20000", {"--state-step-ms", "0"}, {"--period-ms", "20000"}, "ep13 #1:"},
        {"a firmware that stops answering",
         {"--state-step-ms", "0", "--pd-fault", "none@3"},
         {},
         "no reply (--pd-fault none)"},
    };
    constexpr int64_t WATCHDOG_USEC = 200000;
    for (const WatchdogCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        Simulator sim(dir, c.simulator);
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        FakeManager manager(dir.file("notify"));
        ASSERT_TRUE(manager.bound());
        RunOptions options;
        options.args = {"--headless", "-m", MAC, "-f", dir.file("flash.bin")};
        options.args.insert(options.args.end(), c.program.begin(), c.program.end());
        options.env = {{"RPMSG_SIM_DIR", dir.path()},
                       {"NOTIFY_SOCKET", dir.file("notify")},
                       {"WATCHDOG_USEC", std::to_string(WATCHDOG_USEC)}};
        options.unset_env = {"WATCHDOG_PID", "JOURNAL_STREAM"};
        PtyRun program(ECAT_COMPANION_BIN, options);
        ManagerLog log;
        ASSERT_TRUE(read_until(manager, "STATUS=serving Simulated EtherCAT device 1.0.0", &log))
            << joined(log.texts) << program.err();
        ASSERT_TRUE(sim.wait_for_log(c.quiet_from)) << sim.log();

        // From here on no exchange proves the loop healthy.
        const size_t exchanges = count_of(sim.log(), " ep13 #");
        const size_t before = log.watchdogs.size();
        while (log.watchdogs.size() < before + 5) {
            std::optional<FakeManager::Message> message = manager.next();
            ASSERT_TRUE(message.has_value()) << "no watchdog message; " << program.err();
            if (message->text == "WATCHDOG=1")
                log.watchdogs.push_back(message->arrived_ns);
            else
                log.texts.push_back(message->text);
        }
        EXPECT_EQ(count_of(sim.log(), " ep13 #"), exchanges) << sim.log();

        // Held: not a message. The window is eight watchdog periods.
        ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!all_threads_stopped(program.pid()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(all_threads_stopped(program.pid()));
        while (manager.next(0).has_value()) {
        }
        std::optional<FakeManager::Message> while_held = manager.next(WATCHDOG_USEC / 2 / 1000 * 8);
        EXPECT_FALSE(while_held.has_value()) << while_held->text;
        ASSERT_EQ(kill(program.pid(), SIGCONT), 0);
        const size_t held_at = log.watchdogs.size();
        while (log.watchdogs.size() == held_at) {
            std::optional<FakeManager::Message> message = manager.next();
            ASSERT_TRUE(message.has_value()) << "no watchdog message after SIGCONT";
            if (message->text == "WATCHDOG=1")
                log.watchdogs.push_back(message->arrived_ns);
            else
                log.texts.push_back(message->text);
        }

        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        ASSERT_TRUE(read_until(manager, "STOPPING=1", &log)) << joined(log.texts) << program.err();
        EXPECT_EQ(program.wait_exit(), 0) << program.err();
    }
}

// A firmware that stops answering its process data: one line and the status
// SILENT after the wait began, and its return told too, with how long the
// silence lasted; the status goes back to serving.
TEST(Headless, AFirmwareThatStopsAnsweringIsToldAndSoIsItsReturn) {
    ServedRun served(false);  // endpoint 13 played here
    FakeEndpoint pd(served.dir, 13);
    FakeManager manager(served.dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    RunOptions options;
    options.env = {{"NOTIFY_SOCKET", served.dir.file("notify")}};
    options.unset_env = {"WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"};
    served.start({"--headless", "-m", MAC, "-f", served.flash_path}, options);
    ASSERT_TRUE(served.handshake()) << served.run->err();
    ASSERT_TRUE(pd.accept()) << served.run->err();
    ManagerLog log;
    ASSERT_TRUE(read_until(manager, "STATUS=serving Test device 0.1", &log))
        << joined(log.texts) << served.run->err();
    // The first request is answered, the second is not (yet).
    ASSERT_TRUE(pd.recv().has_value());
    ASSERT_TRUE(pd.send(PdResponder::reply_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8)));
    ASSERT_TRUE(pd.recv().has_value());
    ASSERT_TRUE(read_until(manager,
                           "STATUS=firmware silent: no process-data reply for more than 2 s", &log))
        << joined(log.texts) << served.run->err();
    EXPECT_TRUE(served.run->wait_for_err("No process-data reply for 2 s\n")) << served.run->err();
    // The program is well meanwhile: its service answers.
    std::optional<Bytes> mac = served.ask(hex("f5 01 00 00 00 00 00 00"));
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(to_hex(*mac), "f4 01 00 00 02 00 00 00 00 01");
    ASSERT_TRUE(pd.send(PdResponder::reply_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8)));
    ASSERT_TRUE(read_until(manager, "STATUS=serving Test device 0.1", &log))
        << joined(log.texts) << served.run->err();
    ASSERT_TRUE(served.run->wait_for_err("Process-data replies again, after")) << served.run->err();
    ASSERT_TRUE(pd.recv().has_value()) << "no request after the late reply";
    ASSERT_EQ(kill(served.run->pid(), SIGTERM), 0);
    EXPECT_EQ(served.run->wait_exit(), 0);
    // The silence lasted at least its 2 s; how much longer, the load says.
    std::string err = program_stderr(served.run->err());
    const std::string head =
        "Version: 1.2.0\n"
        "Firmware found on core 2\n"
        "Identity received: type \"Test device\", version \"0.1\"\n"
        "No process-data reply for 2 s\n"
        "MAC address served: 02:00:00:00:00:01\n"
        "Process-data replies again, after ";
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    size_t end = err.find(" s\n", head.size());
    ASSERT_NE(end, std::string::npos) << err;
    double seconds = std::stod(err.substr(head.size(), end - head.size()));
    EXPECT_GE(seconds, 2.0) << err;
    EXPECT_EQ(err.substr(end), " s\nStopping (Terminated)\n");
}

struct JournalCase {
    const char* name;
    enum { matches, unset, other_file } stream;
    const char* error_prefix;
    const char* warning_prefix;
    const char* event_prefix;
};

// Every line one write ending in "\n"; the priority prefix exactly when
// JOURNAL_STREAM names standard error, each notice a warning. Driven by a
// fake firmware step by step, so that the lines come in one order: the
// notices (no -m; a flash file not there yet), the identity, a write that
// fails (a directory has taken the flash file's place), a MAC request, the
// firmware gone for good, the stop.
TEST(Headless, LogLinesCarryTheJournalsPrioritiesOnlyWhenStandardErrorIsTheJournal) {
    const JournalCase cases[] = {
        {"JOURNAL_STREAM names standard error", JournalCase::matches, "<3>", "<4>", "<6>"},
        {"no JOURNAL_STREAM", JournalCase::unset, "", "", ""},
        {"JOURNAL_STREAM names another file", JournalCase::other_file, "", "", ""},
    };
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun served;
        const std::string err_file = served.dir.file("err.txt");
        const std::string other_file = served.dir.file("other.txt");
        write_text(err_file, "");
        write_text(other_file, "");
        const std::string flash_dir = served.dir.file("flash.d");
        struct stat st {};
        ASSERT_EQ(
            stat(c.stream == JournalCase::other_file ? other_file.c_str() : err_file.c_str(), &st),
            0);
        std::map<std::string, std::string> env{{"RPMSG_SIM_DIR", served.dir.path()},
                                               {"ERRFILE", err_file}};
        if (c.stream != JournalCase::unset)
            env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        RunOptions options;
        options.args = {"-c", "exec \"$@\" 2>>\"$ERRFILE\"", "sh"};
        for (const std::string& word : program_words({"--headless", "-f", flash_dir}))
            options.args.push_back(word);
        options.env = env;
        if (c.stream == JournalCase::unset)
            options.unset_env = {"JOURNAL_STREAM"};
        served.run = std::make_unique<PtyRun>("/bin/sh", options);

        ASSERT_TRUE(served.handshake()) << read_text(err_file);
        ASSERT_TRUE(wait_for_file_text(err_file, "Identity received")) << read_text(err_file);
        ASSERT_EQ(mkdir(flash_dir.c_str(), 0700), 0);
        std::optional<Bytes> refused =
            served.ask(hex("91 01 00 00 02 00 00 00 00 00 00 01 00 00 00 aa"));
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(to_hex(*refused), "01 00 00 00");
        std::optional<Bytes> mac = served.ask(hex("f5 01 00 00 00 00 00 00"));
        ASSERT_TRUE(mac.has_value());
        EXPECT_EQ(to_hex(*mac), "f4 01 00 00 00 11 22 33 44 55");
        ASSERT_TRUE(wait_for_file_text(err_file, "MAC address served")) << read_text(err_file);
        served.service.disconnect();
        served.service.stop_listening();
        ASSERT_TRUE(wait_for_file_text(err_file, "Firmware lost")) << read_text(err_file);
        ASSERT_EQ(kill(served.run->pid(), SIGTERM), 0);
        EXPECT_EQ(served.run->wait_exit(), 0);
        EXPECT_EQ(served.run->out(), "");

        const std::string e = c.error_prefix, w = c.warning_prefix, i = c.event_prefix;
        EXPECT_EQ(read_text(err_file),
                  i + "Version: 1.2.0\n" + w + "No MAC provided, using: 00:11:22:33:44:55\n" + w +
                      "Flash file " + flash_dir + " does not exist, it will be created\n" + i +
                      "Firmware found on core 2\n" + i +
                      "Identity received: type \"Test device\", version \"0.1\"\n" + e +
                      "Unable to open file: Is a directory\n" + i +
                      "MAC address served: 00:11:22:33:44:55\n" + w +
                      "Firmware lost (endpoint 14: hung up)\n" + i + "Stopping (Terminated)\n");
    }
}

// Restart after restart of the simulator: each one a loss line and a new
// boot served, and no error line at all.
TEST(Headless, RidesThroughFirmwareRestartsQuietly) {
    SimDir dir;
    Simulator sim(dir, {"--state-step-ms", "0", "--restart-after-ms", "300"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    // Not there: the first boot's reads find nothing to complain of.
    const std::string flash = dir.file("flash.bin");
    RunOptions options;
    options.args = {"--headless", "-m", MAC, "-f", flash};
    options.env = {{"RPMSG_SIM_DIR", dir.path()}};
    options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
    PtyRun program(ECAT_COMPANION_BIN, options);
    ASSERT_TRUE(sim.wait_for_log("boot counter 4 written (boot)", 30000)) << sim.log();
    // The fourth identity is told by the program's main thread, after the
    // boot that the simulator logged.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_of(program.err(), "Identity received") < 4 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_EQ(program.out(), "");

    // Every line is one of the events; counted, the boots and losses.
    std::string err = program.err();
    size_t found = 0, lost = 0, identities = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line == "Firmware found on core 2")
            ++found;
        else if (line.rfind("Firmware lost (endpoint 1", 0) == 0)
            ++lost;
        else if (line == "Identity received: type \"Simulated EtherCAT device\", version \"1.0.0\"")
            ++identities;
        else
            EXPECT_TRUE(line == "Version: 1.2.0" || line == "MAC address served: " + MAC ||
                        line.rfind("MAC address served: ", 0) == 0 ||
                        line.rfind("NVM write: ", 0) == 0 ||
                        line.rfind("Waiting for the firmware (", 0) == 0 ||
                        line.rfind("Flash file ", 0) == 0 || line == "Stopping (Terminated)")
                << "unexpected line: " << line;
    }
    EXPECT_GE(found, 4u) << err;
    EXPECT_GE(lost, 3u) << err;
    EXPECT_GE(identities, 4u) << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("Error"), std::string::npos) << err;
    EXPECT_EQ(count_of(sim.log(), "MISMATCH"), 0u) << sim.log();
}

struct CoreCase {
    const char* name;
    const char* simulator_core;
    bool reached;
};

// A stop signal, and the exit status. Under ThreadSanitizer (with GCC 12's
// runtime, on a loaded machine) a SIGTERM that reached the waiting program,
// single-threaded, sometimes never ran its handler: the kernel had
// delivered it and nothing was pending, yet the program waited on. The
// plain build never lost one under the same load. There, the signal is sent
// again each second until the program ends.
int stop_with_signal(PtyRun& program, int signo = SIGTERM) {
    if (kill(program.pid(), signo) != 0)
        return -1;
#if defined(__SANITIZE_THREAD__)
    for (int i = 0; i < 20 && program.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (program.running())
            kill(program.pid(), signo);
    }
#endif
    return program.wait_exit();
}

// --core 3 reaches the firmware of core 3, not that of core 2.
TEST(Headless, CoreChoosesTheRemoteProcessor) {
    const CoreCase cases[] = {
        {"simulator on core 3", "3", true},
        {"simulator on core 2", "2", false},
    };
    for (const CoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        Simulator sim(dir, {"--state-step-ms", "0", "--core", c.simulator_core});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        const std::string flash = dir.file("flash.bin");
        write_text(flash, "");
        RunOptions options;
        options.args = {"--headless", "--core", "3", "-m", MAC, "-f", flash};
        options.env = {{"RPMSG_SIM_DIR", dir.path()}};
        options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
        PtyRun program(ECAT_COMPANION_BIN, options);
        if (c.reached) {
            ASSERT_TRUE(sim.wait_for_log("boot counter 1 written (boot)")) << sim.log();
            EXPECT_TRUE(program.wait_for_err("Firmware found on core 3\n")) << program.err();
        } else {
            EXPECT_TRUE(program.wait_for_err(
                "Waiting for the firmware (endpoint 14: No such file or directory)\n"))
                << program.err();
        }
        EXPECT_EQ(stop_with_signal(program), 0);
        if (!c.reached) {
            EXPECT_EQ(sim.log().find("program connected"), std::string::npos) << sim.log();
        }
    }
}

// Started as a background job of an interactive shell, the dashboard
// refuses at once, its terminal as it was.
TEST(Interactive, StartedInTheBackgroundRefusesWithTheTerminalUntouched) {
    SimDir dir;
    std::unique_ptr<PtyRun> shell = start_shell(
        "\"$@\" & wait $!; echo \"status=$?\"",
        program_words({"-m", MAC, "-f", dir.file("flash.bin")}), {{"RPMSG_SIM_DIR", dir.path()}});
    EXPECT_EQ(shell->wait_exit(), 0);
    EXPECT_EQ(shell->out(), "status=1\n");
    EXPECT_EQ(program_stderr(shell->err()),
              "Error: Started in the background, where the dashboard cannot have the terminal; "
              "run it in the foreground, or with --headless as a service.\n");
    EXPECT_TRUE(same_settings(shell->terminal_settings(), shell->settings_at_start()));
    EXPECT_FALSE(exists(dir.file("flash.bin")));
}

// Whether a signal sent to the process as a whole is still waiting to be
// taken by one of its threads.
bool process_signal_pending(pid_t pid, int signo) {
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("ShdPnd:");
    if (at == std::string::npos)
        return false;
    unsigned long long pending = std::stoull(status.substr(at + 7), nullptr, 16);
    return (pending & (1ULL << (signo - 1))) != 0;
}

// kill -USR1 from outside, again and again: the service answers on.
TEST(StraySignal, Usr1FromOutsideLeavesTheServiceServing) {
    for (bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "dashboard");
        ServedRun served;
        std::vector<std::string> args = {"-m", "00:11:22:33:44:55", "-f", served.flash_path};
        if (headless)
            args.insert(args.begin(), "--headless");
        served.start(args);
        ASSERT_TRUE(served.handshake()) << served.run->err();
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_EQ(kill(served.run->pid(), SIGUSR1), 0);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (process_signal_pending(served.run->pid(), SIGUSR1) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_FALSE(process_signal_pending(served.run->pid(), SIGUSR1));
            for (int ask = 0; ask < 2; ++ask) {
                std::optional<Bytes> mac = served.ask(hex("f5 01 00 00 00 00 00 00"));
                ASSERT_TRUE(mac.has_value()) << served.run->err();
                EXPECT_EQ(to_hex(*mac), "f4 01 00 00 00 11 22 33 44 55");
            }
        }
        if (headless) {
            ASSERT_EQ(kill(served.run->pid(), SIGTERM), 0);
            EXPECT_EQ(served.run->wait_exit(), 0);
            EXPECT_EQ(served.run->out(), "");
        } else {
            EXPECT_EQ(served.quit(), 0);
        }
        EXPECT_TRUE(served.service.closed_by_peer());
    }
}

}  // namespace

namespace {

enum class Front { headless, dashboard };
enum class Loss { pd_send_fails, service_reply_fails, stop_during_handshake };

struct QuietCase {
    const char* name;
    Front front;
    Loss loss;
    const char* expected_err;  // headless: whole; dashboard: empty
    const char* waiting_line;  // dashboard's screen, "" for none
};

// A firmware that goes away mid-exchange, and a stop while the handshake is
// pending, print no error line of their own with -r or headless: the one
// loss or waiting line says what happened.
TEST(QuietRestarts, AFirmwareGoneAndAStopDuringTheHandshakePrintNoErrorLines) {
    const QuietCase cases[] = {
        {"headless, process data cannot be sent", Front::headless, Loss::pd_send_fails,
         "Version: 1.2.0\nFirmware found on core 2\n"
         "Identity received: type \"Test device\", version \"0.1\"\n"
         "Firmware lost (endpoint 13: Broken pipe)\nStopping (Terminated)\n",
         ""},
        {"headless, a reply of the service cannot be sent", Front::headless,
         Loss::service_reply_fails,
         "Version: 1.2.0\nFirmware found on core 2\n"
         "Identity received: type \"Test device\", version \"0.1\"\n"
         "Firmware lost (endpoint 14: Broken pipe)\nStopping (Terminated)\n",
         ""},
        {"headless, stopped during the handshake", Front::headless, Loss::stop_during_handshake,
         "Version: 1.2.0\nFirmware found on core 2\nStopping (Terminated)\n", ""},
        {"dashboard -r, process data cannot be sent", Front::dashboard, Loss::pd_send_fails, "",
         "Waiting for the firmware... (endpoint 13: Broken pipe)\r\n"},
        {"dashboard -r, a reply of the service cannot be sent", Front::dashboard,
         Loss::service_reply_fails, "",
         "Waiting for the firmware... (endpoint 14: Broken pipe)\r\n"},
        {"dashboard -r, x during the handshake", Front::dashboard, Loss::stop_during_handshake, "",
         ""},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun served(false);  // endpoint 13 is played here
        FakeEndpoint pd(served.dir, 13);
        std::vector<std::string> args = {"-m", "00:11:22:33:44:55", "-f", served.flash_path};
        args.insert(args.begin(), c.front == Front::headless ? "--headless" : "-r");
        RunOptions options;
        options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
        served.start(args, options);
        ASSERT_TRUE(served.service.accept()) << served.run->err();
        ASSERT_TRUE(pd.accept()) << served.run->err();
        // Once lost, the firmware stays away: no second run to tell apart.
        served.service.stop_listening();
        pd.stop_listening();
        std::optional<Bytes> handshake = served.service.recv();
        ASSERT_TRUE(handshake.has_value());
        ASSERT_TRUE(pd.recv().has_value());  // the first exchange's request
        if (c.loss == Loss::stop_during_handshake) {
            if (c.front == Front::headless)
                ASSERT_EQ(kill(served.run->pid(), SIGTERM), 0);
            else
                served.run->type("x");
            EXPECT_EQ(served.run->wait_exit(), 0);
            EXPECT_EQ(program_stderr(served.run->err()), c.expected_err);
            continue;
        }
        ASSERT_TRUE(served.service.send(handshake_reply("Test device", "0.1")));
        if (c.front == Front::headless) {
            ASSERT_TRUE(served.run->wait_for_err("Identity received")) << served.run->err();
        }
        if (c.loss == Loss::pd_send_fails) {
            // The reply goes, the next request cannot.
            pd.shutdown_reading();
            ASSERT_TRUE(pd.send(PdResponder::reply_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8)));
        } else {
            served.service.shutdown_reading();
            ASSERT_TRUE(served.service.send(hex("f5 01 00 00 00 00 00 00")));
        }
        if (c.front == Front::headless) {
            ASSERT_TRUE(served.run->wait_for_err("Firmware lost")) << served.run->err();
            ASSERT_EQ(kill(served.run->pid(), SIGTERM), 0);
        } else {
            ASSERT_TRUE(served.run->wait_for_out(c.waiting_line)) << served.run->out();
            served.run->type("x");
        }
        EXPECT_EQ(served.run->wait_exit(), 0);
        EXPECT_EQ(program_stderr(served.run->err()), c.expected_err);
        if (c.front == Front::headless) {
            EXPECT_EQ(served.run->out(), "");
        }
    }
}

}  // namespace

namespace {

struct StatusCase {
    const char* name;
    std::vector<std::string> args;  // after --headless; FLASHDIR stands for a missing directory
    int stop_signal;                // 0: the program ends by itself
    int status;
    std::string err;  // whole, or (with a stop signal) its start
};

// Headless exit statuses: 0 for a clean stop, 1 for a bad command line, 2
// when the run cannot go on.
TEST(Headless, ExitStatusTellsACleanStopFromABadCommandLineAndAHopelessRun) {
    const StatusCase cases[] = {
        {"SIGINT while waiting for the firmware",
         {"-m", "00:11:22:33:44:55"},
         SIGINT,
         0,
         "Version: 1.2.0\nNo flash file provided, nvm service disabled\n"
         "Waiting for the firmware (endpoint 14: No such file or directory)\n"
         "Stopping (Interrupt)\n"},
        {"SIGHUP while waiting for the firmware",
         {"-m", "00:11:22:33:44:55"},
         SIGHUP,
         0,
         "Version: 1.2.0\nNo flash file provided, nvm service disabled\n"
         "Waiting for the firmware (endpoint 14: No such file or directory)\n"
         "Stopping (Hangup)\n"},
        {"a core out of range",
         {"--core", "256"},
         0,
         1,
         "Version: 1.2.0\nError: Invalid core number 256 (0 to 255).\n"},
        {"the flash file's directory missing",
         {"-m", "00:11:22:33:44:55", "-f", "FLASHDIR/nvm"},
         0,
         2,
         "Version: 1.2.0\nError: The flash file's directory FLASHDIR cannot be used (No such file "
         "or directory).\n"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        const std::string missing = dir.file("missing");
        auto fill = [&](std::string text) {
            for (size_t at; (at = text.find("FLASHDIR")) != std::string::npos;)
                text.replace(at, 8, missing);
            return text;
        };
        RunOptions options;
        options.args = {"--headless"};
        for (const std::string& arg : c.args)
            options.args.push_back(fill(arg));
        options.env = {{"RPMSG_SIM_DIR", dir.path()}};
        options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
        PtyRun program(ECAT_COMPANION_BIN, options);
        if (c.stop_signal != 0) {
            ASSERT_TRUE(program.wait_for_err("Waiting for the firmware")) << program.err();
            EXPECT_EQ(stop_with_signal(program, c.stop_signal), c.status);
        } else {
            EXPECT_EQ(program.wait_exit(), c.status);
        }
        EXPECT_EQ(program_stderr(program.err()), fill(c.err));
        EXPECT_EQ(program.out(), "");
    }
}

}  // namespace

namespace {

// A firmware that does not answer its process data yet: the identity its
// handshake brought is still told (and the service manager told ready)
// while the program waits for the reply, and so is the service endpoint's
// loss.
TEST(Headless, TheIdentityAndALossAreToldWhileAReplyIsOverdue) {
    ServedRun s(true, [](const Bytes&, int) -> std::optional<Bytes> { return std::nullopt; });
    RunOptions options;
    options.args = {"--headless", "-m", MAC, "-f", s.flash_path};
    options.env = {{"RPMSG_SIM_DIR", s.dir.path()}};
    options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
    s.run = std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
    ASSERT_TRUE(s.handshake("Slow", "3"));
    ASSERT_TRUE(s.pd->wait_requests(1));
    EXPECT_TRUE(s.run->wait_for_err("Identity received: type \"Slow\", version \"3\"\n"))
        << s.run->err();
    s.service.disconnect();
    EXPECT_TRUE(s.run->wait_for_err("Firmware lost (endpoint 14: hung up)\n")) << s.run->err();
    ASSERT_EQ(kill(s.run->pid(), SIGTERM), 0);
    EXPECT_EQ(s.run->wait_exit(), 0);
}

// A reply that is wrong is a firmware fault, not a restart: its line, the
// stop's, and status 2, so that a service manager restarts the program.
TEST(Headless, AWrongProcessDataReplyEndsTheRunWithStatusTwo) {
    SimDir dir;
    Simulator sim(dir, {"--state-step-ms", "0", "--pd-fault", "cmd@3"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    const std::string flash = dir.file("flash.bin");
    RunOptions options;
    options.args = {"--headless", "-m", MAC, "-f", flash};
    options.env = {{"RPMSG_SIM_DIR", dir.path()}};
    options.unset_env = {"JOURNAL_STREAM", "NOTIFY_SOCKET"};
    PtyRun program(ECAT_COMPANION_BIN, options);
    EXPECT_EQ(program.wait_exit(), 2);
    EXPECT_EQ(program.out(), "");
    std::string err = program_stderr(program.err());
    // (The service's folded NVM writes may still be told after it.)
    EXPECT_NE(err.find("Unexpected IPC Response (102) expected:101\n"
                       "Stopping: the process-data exchange failed\n"),
              std::string::npos)
        << err;
}

}  // namespace

namespace {

// The service's lines end in "\r\n" while the terminal is raw.
TEST(Interactive, ServiceLinesEndInCarriageReturnWhileTheTerminalIsRaw) {
    SimDir dir;  // no firmware at all: the service cannot start
    const std::string flash = dir.file("flash.bin");
    write_text(flash, "");
    RunOptions options;
    options.args = {"-m", MAC, "-f", flash};
    options.env = {{"RPMSG_SIM_DIR", dir.path()}};
    PtyRun program(ECAT_COMPANION_BIN, options);
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_EQ(program_stderr(program.err()),
              "Unable to create RPMsg endpoint: No such file or directory\n"
              "Make sure the R5F firmware is g_running.\r\n");
}

struct NoTerminalCase {
    const char* name;
    bool stdin_from_pty;
    const char* script;  // runs the program ("$@"), telling its status on standard error
    bool out_to_file;    // its standard output ends up in $OUTFILE
};

// Without a terminal on standard input and output the dashboard would run
// blind and could not be left: it refuses with one line that points to
// --headless, status 1, the terminal untouched and the firmware not
// reached.
TEST(Interactive, RefusesAStandardInputOrOutputThatIsNotATerminal) {
    const NoTerminalCase cases[] = {
        {"standard input /dev/null", false, "\"$@\"; echo \"status=$?\" >&2", false},
        {"standard output a file", true, "\"$@\" >\"$OUTFILE\"; echo \"status=$?\" >&2", true},
        {"standard output a pipe", true, "{ \"$@\"; echo \"status=$?\" >&2; } | cat >\"$OUTFILE\"",
         true},
    };
    for (const NoTerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun served;
        const std::string flash = served.dir.file("new-flash.bin");
        const std::string out_file = served.dir.file("out.txt");
        RunOptions options;
        options.args = {"-c", c.script, "sh"};
        for (const std::string& word : program_words({"-m", MAC, "-f", flash}))
            options.args.push_back(word);
        options.env = {{"RPMSG_SIM_DIR", served.dir.path()}, {"OUTFILE", out_file}};
        options.stdin_from_pty = c.stdin_from_pty;
        served.run = std::make_unique<PtyRun>("/bin/sh", options);
        EXPECT_EQ(served.run->wait_exit(), 0);
        EXPECT_EQ(program_stderr(served.run->err()),
                  "Error: The dashboard needs a terminal on its standard input and output; run it "
                  "on one, or with --headless as a service.\nstatus=1\n");
        std::string out = c.out_to_file ? read_text(out_file) : served.run->out();
        EXPECT_EQ(out, "Version: 1.2.0\n");
        EXPECT_TRUE(
            same_settings(served.run->terminal_settings(), served.run->settings_at_start()));
        EXPECT_FALSE(served.service.accept(0)) << "the firmware was reached";
        EXPECT_FALSE(exists(flash));
    }
}

// Simulators of different cores share a directory; two of one core do not.
TEST(FwsimCore, SimulatorsOfDifferentCoresShareADirectory) {
    SimDir dir;
    Simulator core2(dir, {"--core", "2"});
    ASSERT_TRUE(core2.wait_ready()) << core2.process().err();
    RunOptions options;
    options.args = {"--dir", dir.path(), "--core", "3", "--log", dir.file("core3.log")};
    options.stdin_from_pty = false;
    PtyRun core3(ECAT_FWSIM_BIN, options);
    ASSERT_TRUE(wait_for_file_text(dir.file("core3.log"), " for core 3\n"))
        << core3.err() << read_text(dir.file("core3.log"));
    EXPECT_TRUE(is_socket(dir.file("rpmsg-raw.2.14")));
    EXPECT_TRUE(is_socket(dir.file("rpmsg-raw.3.14")));
    EXPECT_TRUE(is_socket(dir.file("rpmsg-raw.3.13")));

    options.args = {"--dir", dir.path(), "--core", "3"};
    PtyRun second(ECAT_FWSIM_BIN, options);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(program_stderr(second.err()).find("already serves " + dir.path() + " for core 3"),
              std::string::npos)
        << second.err();
    kill(core3.pid(), SIGTERM);
    EXPECT_EQ(core3.wait_exit(), 0);
    EXPECT_EQ(core2.stop(), 0);
}

}  // namespace
