// The program on the board's link as the kernel makes it: the rpmsg char
// devices emulated over FUSE (ecat-rpmsg-emu) with ecat-fwsim behind them,
// reached through the stand-in's device backend, in both kernel modes
// (POLLOUT never reported, and reported while a transmit buffer is free).
// Skipped, with the reason, where FUSE cannot be mounted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "link/rpmsg_char.h"
#include "pty_run.h"

namespace {

#ifdef ECAT_RPMSG_EMU_BIN
constexpr const char* EMU_BIN = ECAT_RPMSG_EMU_BIN;
#else
constexpr const char* EMU_BIN = nullptr;
#endif

long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// CPU time (user and system) of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* after = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (after == nullptr || sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                   &utime, &stime) != 2)
        return -1;
    return static_cast<long>(utime + stime);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class RpmsgEmu : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (EMU_BIN == nullptr)
            GTEST_SKIP() << "ecat-rpmsg-emu not built (no libfuse3 development files)";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "FUSE cannot be mounted here: /dev/fuse: " << strerror(errno);
        char dir[] = "/tmp/ecat-rpmsg-emu-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        RunOptions options;
        options.args = {root_};
        if (GetParam())
            options.args.insert(options.args.begin(), "--pollout");
        options.stdin_from_pty = false;
        emu_ = std::make_unique<PtyRun>(EMU_BIN, options);
        if (!emu_->wait_for_err("ready", 20000)) {
            std::string why = emu_->err();
            emu_.reset();
            GTEST_SKIP() << "FUSE cannot be mounted here: " << why;
        }
    }

    void TearDown() override {
        if (filler_ != nullptr || filler_listener_ >= 0)
            release_buffers();
        program_.reset();
        firmware_.reset();
        if (emu_) {
            kill(emu_->pid(), SIGTERM);
            EXPECT_EQ(emu_->wait_exit(20000), 0) << emu_->err();
            emu_.reset();
        }
        if (!root_.empty()) {
            std::string clean =
                "fusermount3 -u -z '" + root_ + "/fuse' 2>/dev/null; rm -rf '" + root_ + "'";
            EXPECT_GE(system(clean.c_str()), 0);
        }
    }

    void start_firmware(std::vector<std::string> extra = {}) {
        RunOptions options;
        options.args = {"--dir", root_ + "/fw"};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.stdin_from_pty = false;
        firmware_ = std::make_unique<PtyRun>(ECAT_FWSIM_BIN, options);
        ASSERT_TRUE(emu_->wait_for_err("running", 20000)) << emu_->err() << firmware_->err();
    }

    void stop_firmware() {
        kill(firmware_->pid(), SIGTERM);
        firmware_->wait_exit();
        firmware_.reset();
    }

    RunOptions program_options(std::vector<std::string> args) {
        RunOptions options;
        options.args = std::move(args);
        options.env = {{"RPMSG_SIM_BACKEND", "device"}, {"RPMSG_SIM_ROOT", root_}};
        return options;
    }

    void start_headless(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--headless", "-m", "00:11:22:33:44:55"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions options = program_options(args);
        options.stdin_from_pty = false;
        program_ = std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
    }

    // Milliseconds from SIGTERM to the program's end; its status in *status.
    long stop_program(int* status) {
        long start = now_ms();
        kill(program_->pid(), SIGTERM);
        *status = program_->wait_exit(20000);
        return now_ms() - start;
    }

    // The firmware stops taking messages, and an endpoint of the test takes
    // every transmit buffer of the core, so that the program's next write
    // finds none. The endpoint is closed by release_buffers.
    void take_every_buffer() {
        kill(emu_->pid(), SIGUSR1);
        setenv("RPMSG_SIM_BACKEND", "device", 1);
        setenv("RPMSG_SIM_ROOT", root_.c_str(), 1);
        struct sigaction keep {};
        keep.sa_handler = [](int) {};
        sigaction(SIGTERM, &keep, nullptr);
        ASSERT_GE(rpmsg_char_init(nullptr), 0);
        char channel[] = "rpmsg-raw";
        char name[] = "rpmsg-raw-filler";
        // A port of the test's own that is announced but never served.
        std::string socket_path = root_ + "/fw/rpmsg-raw.2.15";
        filler_listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(bind(filler_listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(filler_listener_, 4), 0);
        wait_announced(15);
        filler_ = rpmsg_char_open(static_cast<rproc_id>(2), channel, 2000, 15, name, 0);
        ASSERT_NE(filler_, nullptr);
        fcntl(filler_->fd, F_SETFL, fcntl(filler_->fd, F_GETFL) | O_NONBLOCK);
        int written = 0;
        while (write(filler_->fd, "fill", 4) == 4)
            ++written;
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LE(written, 256);
        ASSERT_TRUE(emu_->wait_for_err("every transmit buffer taken")) << emu_->err();
    }

    void release_buffers() {
        if (filler_ != nullptr)
            rpmsg_char_close(filler_);
        filler_ = nullptr;
        if (filler_listener_ >= 0) {
            close(filler_listener_);
            unlink((root_ + "/fw/rpmsg-raw.2.15").c_str());
        }
        filler_listener_ = -1;
        rpmsg_char_exit();
        kill(emu_->pid(), SIGUSR2);
    }

    // Until the emulation has seen the firmware's socket for port: it looks
    // at them every 20 ms.
    void wait_announced(int port) {
        std::string announced =
            root_ + "/sys/bus/rpmsg/devices/virtio0.rpmsg-raw.-1." + std::to_string(port);
        for (long deadline = now_ms() + 20000;
             access(announced.c_str(), F_OK) != 0 && now_ms() < deadline;)
            poll(nullptr, 0, 10);
        ASSERT_EQ(access(announced.c_str(), F_OK), 0) << announced;
    }

    EptHandle* filler_ = nullptr;
    int filler_listener_ = -1;
    std::string root_;
    std::unique_ptr<PtyRun> emu_;
    std::unique_ptr<PtyRun> firmware_;
    std::unique_ptr<PtyRun> program_;
};

// What ecat-ctl says of the run on socket: its standard output.
std::string ctl(const std::string& socket, const std::string& command) {
    std::string line = std::string(ECAT_CTL_BIN) + " --socket '" + socket + "' " + command;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string out;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

// Identity, process data, NVM and MAC served through the emulated devices,
// at the default period and at period 0, seen through the control socket;
// a firmware stop and a crash ridden through; SIGTERM ends the run with
// status 0 (the program's own handler, not the library's).
TEST_P(RpmsgEmu, ServesRidesRestartsAndCrashesAndStopsCleanly) {
    for (const char* period : {"50", "0"}) {
        SCOPED_TRACE(period);
        start_firmware({"--nvm-size", "256"});
        std::string flash = root_ + "/flash-" + period + ".bin";
        std::string socket = root_ + "/ctl-" + period + ".sock";
        start_headless({"--period-ms", period, "-f", flash, "--control", socket});
        EXPECT_TRUE(program_->wait_for_err(
            "Identity received: type \"Simulated EtherCAT device\", version \"1.0.0\"\n"))
            << program_->err();
        EXPECT_TRUE(program_->wait_for_err("MAC address served: 00:11:22:33:44:55\n"))
            << program_->err();
        EXPECT_TRUE(firmware_->wait_for_err("ep13 #20:")) << firmware_->err();
        // The firmware's first boot stores its NVM image, 245 bytes first.
        EXPECT_TRUE(program_->wait_for_err("NVM write: offset 0, length 245\n")) << program_->err();
        std::string status = ctl(socket, "status");
        EXPECT_NE(status.find("\"type\":\"Simulated EtherCAT device\""), std::string::npos)
            << status;
        EXPECT_EQ(status.find("\"exchanges\":0,"), std::string::npos) << status;
        // A word set comes back from the firmware.
        ctl(socket, "set IN 3 0xCAFE");
        std::string echo = ctl(socket, "wait-out 3 0xCAFE 10000");
        EXPECT_NE(echo.find("\"ok\":true"), std::string::npos) << echo;
        stop_firmware();
        EXPECT_TRUE(program_->wait_for_err("Firmware lost (endpoint ")) << program_->err();
        EXPECT_TRUE(program_->wait_for_err(": hung up)\n")) << program_->err();
        start_firmware({"--nvm-size", "256"});
        EXPECT_TRUE(firmware_->wait_for_err("ep13 #20:")) << firmware_->err();
        // Process data runs beside the handshake: the crash comes once this
        // firmware's identity is in, so that the count below is the run's.
        EXPECT_TRUE(program_->wait_for_err_count("Identity received", 2)) << program_->err();
        kill(firmware_->pid(), SIGKILL);
        firmware_->wait_exit();
        firmware_.reset();
        EXPECT_TRUE(emu_->wait_for_err("core 2 crashed")) << emu_->err();
        start_firmware({"--nvm-size", "256"});
        EXPECT_TRUE(firmware_->wait_for_err("ep13 #20:")) << firmware_->err();
        EXPECT_TRUE(program_->wait_for_err_count("Identity received", 3)) << program_->err();
        EXPECT_EQ(count_of(program_->err(), "Identity received"), 3u) << program_->err();
        int status_code = -1;
        stop_program(&status_code);
        EXPECT_EQ(status_code, 0) << program_->err();
        EXPECT_EQ(program_->err().find("rpmsg_char: signal"), std::string::npos);
        struct stat st {};
        EXPECT_EQ(stat(flash.c_str(), &st), 0);
        EXPECT_GE(st.st_size, 245);  // written through the service
        stop_firmware();
        program_.reset();
    }
}

// The firmware takes no more messages and every transmit buffer is taken:
// SIGTERM (headless) and x (the dashboard) still end the program at once.
TEST_P(RpmsgEmu, StopAndExitKeyWhileTheFirmwareReadsNothing) {
    start_firmware();
    start_headless({"--period-ms", "0"});
    ASSERT_TRUE(program_->wait_for_err("Identity received")) << program_->err();
    take_every_buffer();
    int status = -1;
    long ms = stop_program(&status);
    EXPECT_EQ(status, 0) << program_->err();
    EXPECT_LT(ms, 5000);  // a hang, not a speed: the figure is measured apart
    printf("SIGTERM to exit, firmware reading nothing: %ld ms\n", ms);
    program_.reset();
    release_buffers();
    stop_firmware();

    start_firmware();
    RunOptions options = program_options({"-r", "-m", "00:11:22:33:44:55", "--period-ms", "0"});
    program_ = std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
    ASSERT_TRUE(program_->wait_for_screen("Simulated EtherCAT device", 20000))
        << program_->screen();
    take_every_buffer();
    long start = now_ms();
    program_->type("x");
    status = program_->wait_exit(20000);
    ms = now_ms() - start;
    EXPECT_EQ(status, 0) << program_->out();
    EXPECT_LT(ms, 5000);
    printf("x to exit, firmware reading nothing: %ld ms\n", ms);
    release_buffers();
}

// The program's own stop handling is in place before the library's init on
// every path, so the library installs none of its own: the dashboard of a
// plain run gives the terminal back and ends by the signal itself.
TEST_P(RpmsgEmu, PlainDashboardEndsByItsOwnHandler) {
    start_firmware();
    RunOptions options = program_options({"-m", "00:11:22:33:44:55"});
    program_ = std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
    ASSERT_TRUE(program_->wait_for_screen("Simulated EtherCAT device", 20000))
        << program_->screen();
    int status = -1;
    stop_program(&status);
    EXPECT_EQ(status, 128 + SIGTERM) << program_->out();
    EXPECT_EQ(program_->out().find("rpmsg_char: signal"), std::string::npos) << program_->out();
    EXPECT_TRUE(program_->terminal_settings().c_lflag & ICANON);  // the terminal given back
}

// Only endpoint 14 announced: the wait says so, costs next to nothing and
// the library says next to nothing.
TEST_P(RpmsgEmu, WaitWithOneEndpointAnnounced) {
    std::string socket_path = root_ + "/fw/rpmsg-raw.2.14";
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    wait_announced(14);
    start_headless();
    ASSERT_TRUE(program_->wait_for_err(
        "Waiting for the firmware (core 2 running, endpoint 13 not announced)\n"))
        << program_->err();
    long ticks_before = cpu_ticks(program_->pid());
    long start = now_ms();
    // Three seconds of waiting, read as the program's own lines come.
    EXPECT_FALSE(program_->wait_for_err("never said", 3000));
    long ticks = cpu_ticks(program_->pid()) - ticks_before;
    long ms = now_ms() - start;
    double cpu_percent = 100.0 * static_cast<double>(ticks) /
                         static_cast<double>(sysconf(_SC_CLK_TCK)) /
                         (static_cast<double>(ms) / 1000.0);
    size_t library_lines = count_of(program_->err(), "rpmsg_char:");
    printf("waiting with endpoint 14 only: %.2f %% CPU, %zu library lines in %ld ms\n", cpu_percent,
           library_lines, ms);
    EXPECT_LE(cpu_percent, 5.0);  // 1 % on a quiet machine; generous under load
    EXPECT_LE(library_lines, static_cast<size_t>(ms / 1000 + 1));
    int status = -1;
    stop_program(&status);
    EXPECT_EQ(status, 0) << program_->err();
    close(listener);
    unlink(socket_path.c_str());
}

// The device semantics seen through the backend: a message longer than the
// read is cut (the rest lost), a write beyond 496 bytes refused, POLLOUT by
// the kernel's mode, EPIPE and POLLERR once the firmware is gone.
TEST_P(RpmsgEmu, DeviceSemanticsThroughTheBackend) {
    std::string socket_path = root_ + "/fw/rpmsg-raw.2.13";
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    wait_announced(13);
    setenv("RPMSG_SIM_BACKEND", "device", 1);
    setenv("RPMSG_SIM_ROOT", root_.c_str(), 1);
    struct sigaction keep {};
    keep.sa_handler = [](int) {};
    sigaction(SIGTERM, &keep, nullptr);  // the library's own must not be installed over it
    ASSERT_GE(rpmsg_char_init(nullptr), 0);
    EXPECT_EQ(rpmsg_char_init(nullptr), 1);
    char channel[] = "rpmsg-raw";
    char name[] = "rpmsg-raw-test";
    EptHandle* handle = rpmsg_char_open(static_cast<rproc_id>(2), channel, 1030, 13, name, 0);
    ASSERT_NE(handle, nullptr);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    pollfd state{handle->fd, POLLIN | POLLOUT, 0};
    ASSERT_GE(poll(&state, 1, 0), 0);
    EXPECT_EQ((state.revents & POLLOUT) != 0, GetParam());

    std::string big(497, 'b');
    EXPECT_EQ(write(handle->fd, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(write(handle->fd, big.data(), 496), 496);
    char got[600];
    EXPECT_EQ(recv(peer, got, sizeof got, 0), 496);

    std::string message = "0123456789abcdefghij";
    ASSERT_EQ(send(peer, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    ASSERT_EQ(send(peer, "next", 4, 0), 4);
    state = pollfd{handle->fd, POLLIN, 0};
    ASSERT_EQ(poll(&state, 1, 20000), 1);
    char cut[8];
    EXPECT_EQ(read(handle->fd, cut, sizeof cut), 8);
    EXPECT_EQ(std::string(cut, 8), "01234567");
    ASSERT_EQ(poll(&state, 1, 20000), 1);
    EXPECT_EQ(read(handle->fd, got, sizeof got), 4);  // the cut one's rest is gone
    EXPECT_EQ(std::string(got, 4), "next");
    fcntl(handle->fd, F_SETFL, fcntl(handle->fd, F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(read(handle->fd, got, sizeof got), -1);
    EXPECT_EQ(errno, EAGAIN);

    close(peer);
    close(listener);
    unlink(socket_path.c_str());
    state = pollfd{handle->fd, POLLIN, 0};
    ASSERT_EQ(poll(&state, 1, 20000), 1);
    EXPECT_NE(state.revents & POLLERR, 0);
    EXPECT_EQ(write(handle->fd, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(rpmsg_char_close(handle), 0);
    rpmsg_char_exit();
    unsetenv("RPMSG_SIM_BACKEND");
    unsetenv("RPMSG_SIM_ROOT");
}

INSTANTIATE_TEST_SUITE_P(KernelModes, RpmsgEmu, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return std::string(mode.param ? "PolloutReported" : "NoPollout");
                         });

}  // namespace
