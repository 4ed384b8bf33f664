// ecat-fwsim's faults on demand, seen from the real program (the dashboard
// ends with its message, the handshake fails or comes short), and the
// simulator's own handling of a program that sends it malformed messages.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>

#include "fwsim_harness.h"

namespace {

const std::string MAC = "02:00:00:00:00:01";
const std::string NO_IDENTITY = "Device Type: , Device Version: \r\n";

TEST(FwsimFaults, ProcessDataFaultEndsTheDashboardWithItsMessage) {
    struct Case {
        const char* kind;
        std::string message;
    };
    const Case cases[] = {
        {"cmd", "Unexpected IPC Response (102) expected:101\n"},
        {"short", "Bad size of answer data buffer (47) expected:48\n"},
        {"long", "Bad size of answer data buffer (52) expected:48\n"},
        {"tiny", "Bad message length (3) from RPMsg server\n"},
        {"close", "Bad message length (0) from RPMsg server\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SimDir dir;
        Simulator sim(dir, {"--pd-fault", std::string(c.kind) + "@3"});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC}, true);
        EXPECT_EQ(program->wait_exit(), 0);
        // Its last words; before them the boot's writes, refused for want
        // of a flash file, may have left lines of their own.
        EXPECT_TRUE(program->err().ends_with(c.message)) << program->err();
        // Two exchanges went well: the screen shows the second (word 0
        // counts the exchanges), then the failed third.
        EXPECT_NE(program->screen().find("LINUX_OUT_0: 0x00000002"), std::string::npos)
            << program->screen();
        std::string log = sim.log();
        EXPECT_NE(log.find("ep13 #3: "), std::string::npos) << log;
        EXPECT_EQ(log.find("ep13 #4: "), std::string::npos) << log;
        EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST(FwsimFaults, ProcessDataNoReplyLeavesTheProgramWaiting) {
    SimDir dir;
    Simulator sim(dir, {"--pd-fault", "none@2"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC}, true);
    ASSERT_TRUE(
        sim.wait_for_log("ep13 #2: got in 0 0 0 0 0 0 0 0 0 0 | sent no reply (--pd-fault none)"))
        << sim.log();
    // The program has no time-out: it waits and sends nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(program->running());
    EXPECT_EQ(sim.log().find("ep13 #3"), std::string::npos) << sim.log();
    EXPECT_NE(program->screen().find("LINUX_OUT_0: 0x00000001"), std::string::npos)
        << program->screen();
}

TEST(FwsimFaults, HandshakeFaults) {
    struct Case {
        const char* kind;
        std::string identity_line;
        std::string program_err_end;  // the program's last words on stderr
        bool boot_follows;
    };
    const Case cases[] = {
        {"cmd", NO_IDENTITY, "ipc_linux: Error in handshake: Protocol error\n", false},
        // 20 bytes: the header and the first 14 characters of the type.
        {"short", "Device Type: Simulated Ethe, Device Version: \r\n", "", true},
        {"none", NO_IDENTITY,
         "Receiving message to RPMsg server failed ret=-1 (Interrupted system call)\r\n"
         "ipc_linux: Error in handshake: Interrupted system call\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SimDir dir;
        Simulator sim(dir, {"--handshake-fault", c.kind, "--state-step-ms", "0"});
        ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
        std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC}, true);
        ASSERT_TRUE(sim.wait_for_log("ep14 handshake: got 58 bytes")) << sim.log();
        if (c.boot_follows) {
            ASSERT_TRUE(sim.wait_for_log("boot done")) << sim.log();
        }
        ASSERT_TRUE(program->wait_for_screen("Device state: OPERATIONAL"));
        EXPECT_TRUE(program->wait_for_screen(c.identity_line)) << program->out();
        program->type("x");
        EXPECT_EQ(program->wait_exit(), 0);
        EXPECT_TRUE(program->err().ends_with(c.program_err_end)) << program->err();
        EXPECT_EQ(program->err().find("Error in handshake") == std::string::npos, c.boot_follows)
            << program->err();
        std::string log = sim.log();
        EXPECT_EQ(log.find("MAC request") != std::string::npos, c.boot_follows) << log;
        EXPECT_EQ(count_of(log, "MISMATCH"), 0u) << log;
    }
}

// The test plays the program, to send what the real one never would.
class FakeProgram {
public:
    explicit FakeProgram(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeProgram() { close(fd_); }
    bool connected() const { return connected_; }
    bool send(const Bytes& message) {
        return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(message.size());
    }
    std::optional<Bytes> recv(int timeout_ms = 10000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0)
            return std::nullopt;
        Bytes buffer(4096);
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(FwsimFaults, MalformedMessagesFromTheProgramAreLoggedMismatchesNotFatal) {
    SimDir dir;
    Simulator sim(dir, {"--state", "8", "--reply-timeout-ms", "5000"});
    ASSERT_TRUE(sim.wait_ready()) << sim.process().err();
    {
        FakeProgram service(sim.socket_path(14));
        ASSERT_TRUE(service.connected());
        // A handshake request cut to 10 bytes is still answered.
        ASSERT_TRUE(service.send(hex("58 02 00 00 03 00 ff ff ff ff")));
        std::optional<Bytes> reply = service.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 58u);
        EXPECT_EQ(to_hex(Bytes(reply->begin(), reply->begin() + 9)),
                  "58 02 00 00 03 00 53 69 6d");  // cmd 600, selector 3, "Sim"
        std::optional<Bytes> mac_request = service.recv();
        ASSERT_TRUE(mac_request);
        EXPECT_EQ(to_hex(*mac_request), "f5 01 00 00 00 00 00 00");
        ASSERT_TRUE(service.send(hex("f4 01 00")));
        std::optional<Bytes> read = service.recv();
        ASSERT_TRUE(read);
        EXPECT_EQ(to_hex(*read), "91 01 00 00 00 01 00 00 00 00 00 f5 00 00 00");
        // Too long for a 245-byte read.
        ASSERT_TRUE(service.send(
            cat({hex("91 01 00 00 01 01 00 00 00 00 00 f5 00 00 00"), Bytes(285, 0)})));
        read = service.recv();
        ASSERT_TRUE(read);
        EXPECT_EQ(to_hex(*read), "91 01 00 00 00 02 00 f5 00 00 00 f5 00 00 00");
        // Right size, but reserved bytes and offset not given back.
        ASSERT_TRUE(service.send(
            cat({hex("91 01 00 00 01 00 00 00 00 00 00 f5 00 00 00"), Bytes(245, 0)})));
        ASSERT_TRUE(service.recv());  // the third read; the test leaves here
        ASSERT_TRUE(sim.wait_for_log("MISMATCH ep14 NVM read 245 at 245")) << sim.log();
    }
    {
        FakeProgram pd(sim.socket_path(13));
        ASSERT_TRUE(pd.connected());
        for (const Bytes& request : {hex("64 00"), Bytes(300, 0x64)}) {
            ASSERT_TRUE(pd.send(request));
            std::optional<Bytes> reply = pd.recv();
            ASSERT_TRUE(reply) << "a malformed request is still answered";
            EXPECT_EQ(reply->size(), 48u);
        }
        // A good one after them: count 3, word 1 echoed, word 0 not, state 8.
        ASSERT_TRUE(pd.send(cat({hex("64 00 00 00 09 00 00 00 07 00 00 00"), Bytes(32, 0)})));
        std::optional<Bytes> reply = pd.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(cat({hex("65 00 00 00 03 00 00 00 07 00 00 00"),
                                              Bytes(32, 0), hex("08 00 00 00")})));
    }
    ASSERT_TRUE(sim.wait_for_log("ep13: run 1: program disconnected")) << sim.log();
    std::string log = sim.log();
    const char* expected[] = {
        "MISMATCH ep14 handshake: got 10 bytes [58 02 00 00 03 00 ff ff ff ff] | sent type "
        "\"Simulated EtherCAT device\" version \"1.0.0\" | expected a HandshakeMsg with cmd 600 "
        "of 58 bytes, got HandshakeMsg of 10 bytes",
        "MISMATCH ep14 MAC request: sent 8 bytes [f5 01 00 00 00 00 00 00] | got f4 01 00 | "
        "expected a MacReply with cmd 500 of 10 bytes, got a fragment of 3 bytes",
        "| expected an NVM read reply of 260 bytes, got NVM read reply of 300 bytes",
        "| reserved bytes 00 00 not echoed (sent 02 00); offset 0 not echoed (sent 245)",
        "MISMATCH ep13 #1: got 2 bytes [64 00] | sent out 1 0 0 0 0 0 0 0 0 0 state 8 "
        "OPERATIONAL | expected a PdRequest with cmd 100 of 44 bytes, got a fragment of 2 bytes",
        "| expected a PdRequest with cmd 100 of 44 bytes, got a message with cmd 1684300900 of "
        "300 bytes",
    };
    for (const char* line : expected)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(count_of(log, "MISMATCH"), 6u) << log;

    // Still serving: a real run boots cleanly afterwards.
    ASSERT_TRUE(sim.process().running());
    const std::string flash = dir.file("flash.bin");
    write_text(flash, "");
    std::unique_ptr<PtyRun> program = start_program(dir, {"-m", MAC, "-f", flash});
    ASSERT_TRUE(sim.wait_for_log("boot done")) << sim.log();
    program->type("x");
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_EQ(count_of(sim.log(), "MISMATCH"), 6u) << sim.log();
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
