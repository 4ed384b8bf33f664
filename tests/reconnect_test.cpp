// -r, the program that rides through a firmware restart: started before the
// firmware exists, the simulator killed and started again, restarted in a
// loop by --restart-after-ms, x while waiting, a wrong reply that still ends
// the run; and the service started and stopped again and again in one
// process.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>

#include "app/command_line.h"
#include "fwsim_harness.h"
#include "link/endpoint.h"
#include "link/rpmsg_char.h"
#include "served_run.h"
#include "service/service.h"

namespace {

const std::string MAC = "02:00:00:00:00:01";
const std::string VERSION_LINE = "Version: 1.2.0\n";
const std::string WAITING = "Waiting for the firmware... (";
// Written by a dashboard that lost its firmware, before the waiting line.
const std::string GIVE_BACK = "\x1b[0m\x1b[?25h\r";
const std::string BANNER_START = "\x1b[?25l\x1b[2J\x1b[H\x1b[7m";
const std::string RESTORE = "\x1b[0m\x1b[?25h\r\n";

std::string waiting_line(const std::string& reason) { return WAITING + reason + ")\r\n"; }

// How a firmware that went away may be seen: on either endpoint, as a
// hang-up or as the failed write or read that met it.
bool is_loss_line(const std::string& line) {
    for (const char* ept : {"13", "14"})
        for (const char* how : {"hung up", "Broken pipe", "Connection reset by peer"})
            if (line == waiting_line(std::string("endpoint ") + ept + ": " + how))
                return true;
    return false;
}

// The waiting lines of a screen, each with its "\r\n".
std::vector<std::string> waiting_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find(WAITING); at != std::string::npos; at = out.find(WAITING, at + 1)) {
        size_t end = out.find("\r\n", at);
        lines.push_back(
            out.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at));
    }
    return lines;
}

// The only lines a lost firmware may add to standard error: the link's own
// when a request met the closed endpoint.
bool only_lost_write_lines(const std::string& err) {
    const std::string line = "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n";
    for (size_t at = 0; at < err.size(); at += line.size())
        if (err.compare(at, line.size(), line) != 0)
            return false;
    return true;
}

// A flash file as long as the simulator's NVM image and blank, so that
// its first boot formats it without reading past the end (which the
// program would report).
void write_blank_image(const std::string& path) { write_text(path, std::string(1024, '\0')); }

// The program with -r -m MAC -f flash against the stand-in directory
// sim_dir, which need not exist yet.
std::unique_ptr<PtyRun> start_reconnecting(const std::string& sim_dir, const std::string& flash) {
    RunOptions options;
    options.args = {"-r", "-m", MAC, "-f", flash};
    options.env["RPMSG_SIM_DIR"] = sim_dir;
    return std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
}

// Entries of /proc/<pid>/<what> (fd or task). The least of a few looks, so
// that a descriptor open for a moment during a try does not count; a leak
// shows in every look.
size_t proc_entries(pid_t pid, const char* what) {
    size_t least = SIZE_MAX;
    for (int look = 0; look < 5; ++look) {
        std::string path = "/proc/" + std::to_string(pid) + "/" + what;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr)
            return 0;
        size_t n = 0;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        closedir(dir);
        least = std::min(least, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return least;
}

TEST(Reconnect, StartedBeforeTheSimulatorItWaitsThenShowsTheDashboard) {
    SimDir dir;
    const std::string sim_dir = dir.file("sim");  // not there yet
    const std::string flash = dir.file("flash.bin");
    write_blank_image(flash);
    std::unique_ptr<PtyRun> program = start_reconnecting(sim_dir, flash);
    const std::string waiting = waiting_line("rpmsg_char_init: No such file or directory");
    ASSERT_TRUE(program->wait_for_out(waiting)) << program->out() << program->err();
    EXPECT_TRUE(program->running());

    Simulator sim(dir, {"--state-step-ms", "0"}, sim_dir);
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    ASSERT_TRUE(program->wait_for_screen(SIM_IDENTITY)) << program->out() << program->err();
    ASSERT_TRUE(sim.wait_for_log("boot counter 1 written (boot)")) << sim.log();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);

    // One waiting line for the whole wait, however many tries it took; then
    // the dashboard as without -r.
    std::string out = program->out();
    EXPECT_EQ(out.substr(0, VERSION_LINE.size() + waiting.size() + BANNER_START.size()),
              VERSION_LINE + waiting + BANNER_START);
    EXPECT_EQ(count_of(out, WAITING), 1u) << out;
    EXPECT_TRUE(out.ends_with(RESTORE));
    EXPECT_EQ(program->err(), "");
    EXPECT_TRUE(same_settings(program->terminal_settings(), program->settings_at_start()));
    EXPECT_EQ(count_of(sim.log(), "MISMATCH"), 0u) << sim.log();
}

TEST(Reconnect, ASimulatorKilledAndStartedAgainIsRiddenThrough) {
    SimDir dir;
    const std::string flash = dir.file("flash.bin");
    write_blank_image(flash);
    auto first = std::make_unique<Simulator>(
        dir, std::vector<std::string>{"--device-type", "First device", "--state-step-ms", "0"});
    ASSERT_TRUE(first->wait_ready()) << first->process().err();
    std::unique_ptr<PtyRun> program = start_reconnecting(dir.path(), flash);
    ASSERT_TRUE(program->wait_for_screen("Device Type: First device, Device Version: 1.0.0\r\n"))
        << program->out() << program->err();
    ASSERT_TRUE(first->wait_for_log("boot counter 1 written (boot)")) << first->log();

    // The user's words: word 1 raised twice, word 9 lowered below 0.
    program->type("BBj");
    ASSERT_TRUE(program->wait_for_screen("LINUX_IN_1: 0x00000002")) << program->out();
    ASSERT_TRUE(program->wait_for_screen("LINUX_IN_9: 0xFFFFFFFF")) << program->out();
    EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
    first.reset();

    ASSERT_TRUE(program->wait_for_out(WAITING)) << program->out() << program->err();
    const size_t lost_at = program->out().find(GIVE_BACK + WAITING);
    ASSERT_NE(lost_at, std::string::npos) << "the terminal is given back before the line";

    // Sockets of the killed simulator are still there, refusing: the
    // program keeps trying until the next one has replaced them.
    Simulator second(dir, {"--device-type", "Second device", "--state-step-ms", "0"});
    ASSERT_TRUE(second.wait_ready()) << second.process().err();
    ASSERT_TRUE(second.wait_for_log("boot counter 2 written (boot)")) << second.log();
    ASSERT_TRUE(program->wait_for_screen("Device Type: Second device, Device Version: 1.0.0\r\n"))
        << program->out();
    // The words went out as the user left them, from the first exchange on.
    EXPECT_TRUE(second.wait_for_log("ep13 #1: got in 0 2 0 0 0 0 0 0 0 ffffffff |"))
        << second.log();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);

    std::string out = program->out();
    std::vector<std::string> lines = waiting_lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(is_loss_line(lines[0])) << lines[0];
    // After the loss: the banner again, then blocks whose identity is
    // empty until the new handshake completes and the new one afterwards,
    // never the old one; the user's words in every block.
    std::string after = out.substr(lost_at + GIVE_BACK.size() + lines[0].size());
    EXPECT_TRUE(after.starts_with(BANNER_START)) << after.substr(0, 80);
    EXPECT_EQ(after.find("First device"), std::string::npos);
    size_t blocks = count_of(after, "Device Type: ");
    EXPECT_EQ(count_of(after, "Device Type: , Device Version: \r\n") +
                  count_of(after, "Device Type: Second device, Device Version: 1.0.0\r\n"),
              blocks);
    EXPECT_EQ(count_of(after, "LINUX_IN_1: 0x00000002"), blocks);
    EXPECT_EQ(count_of(after, "LINUX_IN_9: 0xFFFFFFFF"), blocks);
    EXPECT_TRUE(out.ends_with(RESTORE));
    EXPECT_TRUE(only_lost_write_lines(program->err())) << program->err();
    EXPECT_TRUE(same_settings(program->terminal_settings(), program->settings_at_start()));

    // Two boots in all, each raising the counter that the flash file keeps.
    EXPECT_EQ(hex_slice(read_bytes(flash), 0, 4), "02 00 00 00");
    EXPECT_EQ(count_of(second.log(), "MISMATCH"), 0u) << second.log();
}

// Waits until the screen holds n waiting lines.
bool wait_waiting_lines(PtyRun& program, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_of(program.out(), WAITING) < n) {
        if (std::chrono::steady_clock::now() > deadline || !program.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Five restarts and more, then a simulator gone for good: the program, back
// to waiting, holds exactly the descriptors and threads it held when it
// waited after its first firmware had gone. (Not at its start: a sanitizer's
// runtime may start a thread of its own with the first thread created.)
TEST(Reconnect, RestartsInALoopLeakNoDescriptorsAndNoThreads) {
    SimDir dir;
    const std::string sim_dir = dir.file("sim");
    const std::string flash = dir.file("flash.bin");
    write_blank_image(flash);
    std::unique_ptr<PtyRun> program = start_reconnecting(sim_dir, flash);
    ASSERT_TRUE(wait_waiting_lines(*program, 1)) << program->out() << program->err();
    {
        Simulator first(dir, {"--state-step-ms", "0"}, sim_dir);
        ASSERT_TRUE(first.wait_ready()) << first.process().err();
        ASSERT_TRUE(first.wait_for_log("boot counter 1 written (boot)")) << first.log();
        ASSERT_TRUE(program->wait_for_screen("Device state: OPERATIONAL"));
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(wait_waiting_lines(*program, 2)) << program->out() << program->err();
    const size_t fds_waiting = proc_entries(program->pid(), "fd");
    const size_t threads_waiting = proc_entries(program->pid(), "task");
    ASSERT_GE(fds_waiting, 3u);
    ASSERT_GE(threads_waiting, 1u);

    size_t boots = 0;
    {
        Simulator sim(dir, {"--state-step-ms", "0", "--restart-after-ms", "200"}, sim_dir);
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        ASSERT_TRUE(sim.wait_for_log("boot counter 7 written (boot)", 60000)) << sim.log();
        EXPECT_EQ(sim.stop(), 0);
        std::string log = sim.log();
        boots = count_of(log, "written (boot)");
        EXPECT_GE(boots, 7u);
        EXPECT_GE(count_of(log, "listening again"), 5u);
        EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
    }
    // A line for the wait at the start, then one for each loss: every
    // dashboard drawn ended with its firmware gone (a restart or a stop).
    // At least one dashboard per boot; one more when the stop met a
    // restarted firmware before its boot was through.
    auto lines_and_banners_agree = [&] {
        std::string out = program->out();
        return count_of(out, WAITING) == count_of(out, BANNER_START) + 1;
    };
    ASSERT_TRUE(wait_waiting_lines(*program, boots + 1)) << program->out();
    for (int i = 0; i < 2000 && !lines_and_banners_agree(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = program->out();
    EXPECT_EQ(count_of(out, WAITING), count_of(out, BANNER_START) + 1) << out;
    EXPECT_GE(count_of(out, BANNER_START), boots);
    std::vector<std::string> lines = waiting_lines(out);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(is_loss_line(lines[i])) << lines[i];

    EXPECT_EQ(proc_entries(program->pid(), "fd"), fds_waiting);
    EXPECT_EQ(proc_entries(program->pid(), "task"), threads_waiting);
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_TRUE(only_lost_write_lines(program->err())) << program->err();
    EXPECT_EQ(hex_slice(read_bytes(flash), 0, 4), to_hex(le32(static_cast<uint32_t>(boots))));
}

// x leaves a wait at once, whatever it waits for; other keys do nothing.
TEST(Reconnect, ExitKeyLeavesTheWait) {
    struct Case {
        const char* name;
        bool directory_exists;  // the library is ready, no endpoint listens
        std::string reason;
        const char* keys;
    };
    const Case cases[] = {
        {"no library", false, "rpmsg_char_init: No such file or directory", "Ax"},
        {"no endpoint", true, "endpoint 14: No such file or directory", "a\x03X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        const std::string sim_dir = c.directory_exists ? dir.path() : dir.file("sim");
        const std::string flash = dir.file("flash.bin");
        write_blank_image(flash);
        std::unique_ptr<PtyRun> program = start_reconnecting(sim_dir, flash);
        ASSERT_TRUE(program->wait_for_out(waiting_line(c.reason))) << program->out();
        program->type(c.keys);
        EXPECT_EQ(program->wait_exit(), 0);
        EXPECT_EQ(program->out(), VERSION_LINE + waiting_line(c.reason));
        EXPECT_EQ(program->err(), "");
        EXPECT_TRUE(same_settings(program->terminal_settings(), program->settings_at_start()));
    }
}

// The service endpoint hanging up alone is the firmware going away too,
// seen by the service thread: while the dashboard cycles, and while it
// waits for a process-data reply that will not come. The next firmware's
// handshake then gives the identity shown.
TEST(Reconnect, TheServiceEndpointHangingUpAloneIsALossToo) {
    for (bool reply_overdue : {false, true}) {
        SCOPED_TRACE(reply_overdue ? "a reply overdue" : "replies flowing");
        // With a reply overdue, the second request gets none.
        ServedRun s(true, [&](const Bytes&, int n) -> std::optional<Bytes> {
            if (reply_overdue && n == 2)
                return std::nullopt;
            return PdResponder::reply_bytes({static_cast<uint32_t>(n)}, 8);
        });
        s.start({"-r", "-m", MAC, "-f", s.flash_path});
        ASSERT_TRUE(s.handshake("First", "1"));
        ASSERT_TRUE(s.pd->wait_requests(2));
        s.service.disconnect();
        const std::string loss = GIVE_BACK + waiting_line("endpoint 14: hung up");
        ASSERT_TRUE(s.run->wait_for_out(loss)) << s.run->out() << s.run->err();
        const size_t lost_at = s.run->out().find(loss);

        ASSERT_TRUE(s.handshake("Second", "2"));
        ASSERT_TRUE(s.run->wait_for_screen("Device Type: Second, Device Version: 2\r\n"));
        EXPECT_EQ(s.run->out().find("First", lost_at), std::string::npos);
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(count_of(s.run->out(), WAITING), 1u);
        EXPECT_EQ(s.run->err(), "");
    }
}

// A reply that is merely wrong is the firmware's fault, not a restart: the
// run ends with its message as without -r. A hang-up instead is waited on.
// The fault comes only once the service has taken in the handshake (its
// answer to a MAC request proves it), so that the end never meets a
// handshake still under way.
TEST(Reconnect, AWrongReplyStillEndsTheRunAHangUpIsWaitedOn) {
    struct Case {
        const char* kind;
        Bytes third_reply;    // empty: the firmware hangs up instead
        std::string message;  // empty: the program waits
    };
    const Bytes good = PdResponder::reply_bytes({3}, 8);
    const Case cases[] = {
        {"cmd", cat({le32(102), Bytes(good.begin() + 4, good.end())}),
         "Unexpected IPC Response (102) expected:101\n"},
        {"short", Bytes(good.begin(), good.begin() + 47),
         "Bad size of answer data buffer (47) expected:48\n"},
        {"tiny", Bytes(good.begin(), good.begin() + 3),
         "Bad message length (3) from RPMsg server\n"},
        {"close", Bytes{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::atomic<bool> handshake_taken{false};
        ServedRun s(true, [&](const Bytes&, int n) -> std::optional<Bytes> {
            if (n == 1) {
                // Bounded, so that a test that failed early still ends.
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!handshake_taken && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (n == 3)
                return c.third_reply;
            return PdResponder::reply_bytes({static_cast<uint32_t>(n)}, 8);
        });
        if (c.third_reply.empty())
            s.pd->hang_up_at(3);
        s.start({"-r", "-m", MAC, "-f", s.flash_path});
        ASSERT_TRUE(s.handshake("Test device", "0.1"));
        std::optional<Bytes> mac = s.ask(hex("f5 01 00 00 00 00 00 00"));
        ASSERT_TRUE(mac.has_value());
        EXPECT_EQ(to_hex(*mac), "f4 01 00 00 02 00 00 00 00 01");
        handshake_taken = true;
        if (c.message.empty()) {
            ASSERT_TRUE(s.run->wait_for_out(GIVE_BACK + waiting_line("endpoint 13: hung up")))
                << s.run->out() << s.run->err();
            s.run->type("x");
        }
        EXPECT_EQ(s.run->wait_exit(), 0);
        EXPECT_EQ(s.run->err(), c.message);
        std::string out = s.run->out();
        EXPECT_EQ(count_of(out, WAITING), c.message.empty() ? 1u : 0u) << out;
        // Two exchanges went well: the screen shows the second (word 0
        // counts the exchanges).
        EXPECT_NE(s.run->screen().find("LINUX_OUT_0: 0x00000002"), std::string::npos)
            << s.run->screen();
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
    }
}

// A firmware that accepts and closes at once, again and again: the first
// time the dashboard shows and gives way to the loss line; after that the
// program backs off and draws nothing new, however often it comes and
// goes. Once the firmware stays and answers, the dashboard is back.
TEST(Reconnect, AFirmwareThatKeepsClosingAtOnceDrawsNothingNew) {
    SimDir dir;
    const std::string flash = dir.file("flash.bin");
    write_blank_image(flash);
    constexpr int FLAPS = 5;
    int flaps = 0;
    std::unique_ptr<PtyRun> program;
    {
        FakeEndpoint service(dir, 14), pd(dir, 13);
        program = start_reconnecting(dir.path(), flash);
        for (; flaps < FLAPS; ++flaps) {
            // Bounded by the program's slowest back-off and more.
            if (!service.accept(20000) || !pd.accept(20000))
                break;
            service.disconnect();
            pd.disconnect();
        }
    }
    ASSERT_EQ(flaps, FLAPS) << program->out() << program->err();
    ASSERT_TRUE(program->wait_for_out(WAITING)) << program->out();

    // The firmware stays and answers.
    PdResponder pd(dir);
    FakeEndpoint service(dir, 14);
    ASSERT_TRUE(service.accept(20000));
    std::optional<Bytes> request = service.recv();
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(service.send(handshake_reply("Steady", "2")));
    ASSERT_TRUE(program->wait_for_out("Device Type: Steady, Device Version: 2\r\n", 20000))
        << program->out();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);

    // One dashboard for the firmware that went at once, its loss line, and
    // then nothing until the dashboard of the one that stayed.
    std::string out = program->out();
    EXPECT_EQ(count_of(out, BANNER_START), 2u) << out;
    EXPECT_EQ(count_of(out, WAITING), 1u) << out;
    size_t first = out.find(BANNER_START);
    size_t lost = out.find(GIVE_BACK + WAITING);
    ASSERT_NE(lost, std::string::npos) << out;
    std::vector<std::string> lines = waiting_lines(out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_loss_line(lines[0])) << lines[0];
    size_t after_line = lost + GIVE_BACK.size() + lines[0].size();
    EXPECT_LT(first, lost);
    EXPECT_EQ(out.find(BANNER_START, first + 1), after_line) << out.substr(after_line, 200);
    EXPECT_TRUE(only_lost_write_lines(program->err())) << program->err();
}

// The service, in this process, started and stopped again and again: each
// start a new endpoint (the local numbers counting on), a new handshake
// whose identity replaces the last, requests answered; each stop prompt.
// With -r, a firmware that hangs up ends the thread by itself and says how.
TEST(ServiceRestart, StartsAndStopsAgainAndAgainInOneProcess) {
    SimDir dir;
    ASSERT_EQ(setenv("RPMSG_SIM_DIR", dir.path().c_str(), 1), 0);
    ASSERT_GE(rpmsg_char_init(nullptr), 0);
    FakeEndpoint firmware(dir, 14);
    Link link;
    Service service;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool hang_up = round % 2 == 0;
        service.settings.reconnect = hang_up;
        const int32_t local_ept = link.next_local_ept;
        ASSERT_EQ(nvm_service_start(&service, &link), 0);
        EXPECT_EQ(link.next_local_ept, local_ept + 1);
        EXPECT_STREQ(service_device_type(service.view), "");
        ASSERT_TRUE(firmware.accept());
        std::optional<Bytes> request = firmware.recv();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(to_hex(*request), to_hex(cat({hex("58 02 00 00 03 00"), Bytes(52, 0)})));
        const std::string type = "Device " + std::to_string(round);
        ASSERT_TRUE(firmware.send(handshake_reply(type, "v" + std::to_string(round))));
        ASSERT_TRUE(firmware.send(hex("f5 01 00 00 00 00 00 00")));
        std::optional<Bytes> mac = firmware.recv();
        ASSERT_TRUE(mac.has_value());
        EXPECT_EQ(to_hex(*mac), "f4 01 00 00 00 11 22 33 44 55");
        // The reply came after the handshake was taken in.
        EXPECT_STREQ(service_device_type(service.view), type.c_str());
        EXPECT_STREQ(service_device_version(service.view), ("v" + std::to_string(round)).c_str());

        if (hang_up) {
            firmware.disconnect();
            // The thread ends without being told, saying how it lost the
            // endpoint.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (service.view.loss.load() == SERVICE_NOT_LOST &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(service.view.loss.load(), 0);
            if (service.view.loss.load() == SERVICE_NOT_LOST)
                nvm_service_stop(&service);
            else
                service_join(&service);
        } else {
            nvm_service_stop(&service);
            EXPECT_EQ(service.view.loss.load(), SERVICE_NOT_LOST);
            EXPECT_TRUE(firmware.closed_by_peer());
        }
    }
    rpmsg_char_exit();
}

}  // namespace
