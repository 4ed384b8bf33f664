// The endpoint channel and the message records, against a fake firmware
// socket of the rpmsg-char stand-in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fake_firmware.h"
#include "link/device_watch.h"
#include "link/endpoint.h"
#include "link/messages.h"
#include "loop/wait.h"

namespace {

template <typename Record>
Bytes bytes_of(const Record& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

TEST(Records, LayoutsOnTheWire) {
    PdRequest request{};
    EXPECT_EQ(bytes_of(request), Bytes(44, 0));
    request.cmd = IPC_CMD_PD_REQUEST;
    EXPECT_EQ(bytes_of(request), cat({hex("64 00 00 00"), Bytes(40, 0)}));
    request.linux_in[1] = 1;
    request.linux_in[9] = 0xA1B2C3D4;
    EXPECT_EQ(bytes_of(request), cat({hex("64 00 00 00  00 00 00 00  01 00 00 00"), Bytes(28, 0),
                                      hex("d4 c3 b2 a1")}));

    HandshakeMsg handshake{};
    handshake.cmd = IPC_CMD_HANDSHAKE;
    handshake.selector = HANDSHAKE_SELECTOR;
    EXPECT_EQ(bytes_of(handshake), cat({hex("58 02 00 00 03 00"), Bytes(52, 0)}));

    MacReply mac{IPC_CMD_MAC_REPLY, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    EXPECT_EQ(to_hex(bytes_of(mac)), "f4 01 00 00 00 11 22 33 44 55");

    EXPECT_EQ(to_hex(bytes_of(StatusMsg{IPC_STATUS_DONE})), "00 00 00 00");
    EXPECT_EQ(to_hex(bytes_of(StatusMsg{IPC_STATUS_REFUSED})), "01 00 00 00");
}

TEST(Records, FieldsReadFromTheWire) {
    // A read request with reserved bytes 5a a5, offset 16 and length 4.
    Bytes wire = hex("91 01 00 00 00 5a a5 10 00 00 00 04 00 00 00");
    NvmMsg msg{};
    memcpy(&msg, wire.data(), wire.size());
    EXPECT_EQ(msg.cmd, 401u);
    EXPECT_EQ(msg.op, NVM_OP_READ);
    EXPECT_EQ(msg.reserved[0], 0x5a);
    EXPECT_EQ(msg.reserved[1], 0xa5);
    EXPECT_EQ(msg.offset, 16u);
    EXPECT_EQ(msg.length, 4u);

    Bytes reply = cat({le32(101), le32(7), Bytes(32, 0), le32(0xFFFFFFFF), hex("08 ee ee ee")});
    PdResponse response{};
    memcpy(&response, reply.data(), reply.size());
    EXPECT_EQ(response.cmd, 101u);
    EXPECT_EQ(response.linux_out[0], 7u);
    EXPECT_EQ(response.linux_out[9], 0xFFFFFFFFu);
    EXPECT_EQ(response.device_state, ESM_OP);
}

// A stand-in directory named in the environment for this test process.
struct LinkFixture : ::testing::Test {
    SimDir dir;
    Link link;  // local endpoints numbered from 1030, as in a fresh run
    void SetUp() override {
        setenv("RPMSG_SIM_DIR", dir.path().c_str(), 1);
        ASSERT_EQ(rpmsg_char_init(nullptr), 0);
    }
};

TEST(StandIn, InitChecksTheDirectory) {
    SimDir dir;
    struct Case {
        std::string path;
        mode_t mode;  // 0: leave as made
        int err;
    };
    std::string file = dir.file("plain-file");
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    const Case cases[] = {
        {dir.path(), 0, 0},         {dir.file("missing"), 0, ENOENT},
        {dir.path(), 0770, EACCES}, {dir.path(), 0702, EACCES},
        {dir.path(), 0755, 0},      {file, 0, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        if (c.mode)
            chmod(c.path.c_str(), c.mode);
        setenv("RPMSG_SIM_DIR", c.path.c_str(), 1);
        errno = 0;
        int result = rpmsg_char_init(nullptr);
        EXPECT_EQ(result, c.err ? -1 : 0);
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
    }
}

TEST_F(LinkFixture, OpensNumberLocalEndpointsFrom1030AndFailuresConsumeNone) {
    EXPECT_EQ(link.next_local_ept, 1030);
    EptHandle* missing = reinterpret_cast<EptHandle*>(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ept_open(&link, &missing, 14), -1);  // nobody listens yet
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(link.next_local_ept, 1030);

    FakeEndpoint service(dir, 14), pd(dir, 13);
    EptHandle* first = nullptr;
    EptHandle* second = nullptr;
    ASSERT_EQ(ept_open(&link, &first, 14), 0);
    EXPECT_EQ(link.next_local_ept, 1031);
    EXPECT_EQ(ept_open(&link, &missing, 15), -1);
    EXPECT_EQ(link.next_local_ept, 1031);
    ASSERT_EQ(ept_open(&link, &second, 13), 0);
    EXPECT_EQ(link.next_local_ept, 1032);
    // The handles carry their local endpoint numbers, as the library's do.
    EXPECT_EQ(first->endpt, 1030);
    EXPECT_EQ(second->endpt, 1031);

    // Each handle reaches its own endpoint.
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(pd.accept());
    EXPECT_EQ(ept_send(first, "\x01\x02", 2), 0);
    EXPECT_EQ(ept_send(second, "\x03", 1), 0);
    EXPECT_EQ(service.recv(), hex("01 02"));
    EXPECT_EQ(pd.recv(), hex("03"));
    ept_close(first);
    ept_close(second);
    EXPECT_TRUE(service.closed_by_peer());
}

// A peer that listens but never accepts: once its backlog is full, an open
// fails at once with EAGAIN instead of waiting for ever. Opened endpoints
// block as always (a read waits for its message).
TEST_F(LinkFixture, OpenOfAnEndpointThatNeverAcceptsFailsInsteadOfWaiting) {
    FakeEndpoint never_accepting(dir, 13);
    alarm(20);  // a hang ends the test run instead of stalling it
    std::vector<EptHandle*> opened;
    int err = 0;
    for (int i = 0; i < 1000; ++i) {
        EptHandle* handle = nullptr;
        errno = 0;
        if (ept_open(&link, &handle, 13) != 0) {
            err = errno;
            break;
        }
        opened.push_back(handle);
    }
    alarm(0);
    EXPECT_EQ(err, EAGAIN) << strerror(err);
    ASSERT_FALSE(opened.empty()) << "the backlog took no connection at all";
    EXPECT_EQ(fcntl(opened[0]->fd, F_GETFL) & O_NONBLOCK, 0);
    for (EptHandle* handle : opened)
        ept_close(handle);
}

TEST_F(LinkFixture, ReceiveCopiesWhatWasAskedAndReturnsTheMessageSize) {
    FakeEndpoint peer(dir, 13);
    EptHandle* handle = nullptr;
    ASSERT_EQ(ept_open(&link, &handle, 13), 0);
    ASSERT_TRUE(peer.accept());

    Bytes message(52);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i + 1);
    // Then a shorter one, read right after it: its bytes, then zeros up to
    // what was asked (never what the longer one left), and nothing past it.
    ASSERT_TRUE(peer.send(message));
    ASSERT_TRUE(peer.send(hex("0a 0b 0c")));
    std::array<uint8_t, 60> record;
    record.fill(0xEE);
    std::array<uint8_t, 60> short_record;
    short_record.fill(0xEE);
    int32_t long_size = ept_recv(handle, record.data(), 48);
    int32_t short_size = ept_recv(handle, short_record.data(), 8);
    EXPECT_EQ(long_size, 52);
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + 48, message.begin()));
    EXPECT_EQ(record[48], 0xEE);  // nothing past what was asked
    EXPECT_EQ(short_size, 3);
    EXPECT_EQ(to_hex(Bytes(short_record.begin(), short_record.begin() + 9)),
              "0a 0b 0c 00 00 00 00 00 ee");

    // A message longer than the longest one is cut to 260 bytes.
    ASSERT_TRUE(peer.send(Bytes(300, 0x42)));
    std::array<uint8_t, IPC_MAX_MSG> big{};
    EXPECT_EQ(ept_recv(handle, big.data(), IPC_MAX_MSG), 260);
    ept_close(handle);
}

TEST_F(LinkFixture, TransactJudgesOnlyTheReplyLength) {
    FakeEndpoint peer(dir, 13);
    EptHandle* handle = nullptr;
    ASSERT_EQ(ept_open(&link, &handle, 13), 0);
    ASSERT_TRUE(peer.accept());
    struct Case {
        size_t reply_size;
        int32_t result;
        std::string err;
    };
    const Case cases[] = {
        {0, 3, "Bad message length (0) from RPMsg server\n"},
        {3, 3, "Bad message length (3) from RPMsg server\n"},
        {4, 0, ""},
        {52, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply_size);
        ASSERT_TRUE(peer.send(Bytes(c.reply_size, 0x07)));
        std::array<uint8_t, 48> reply{};
        uint32_t reply_len = 48;
        ::testing::internal::CaptureStderr();
        int32_t result = ept_transact(handle, "\x64\x00\x00\x00", 4, reply.data(), &reply_len);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reply_len, c.reply_size);
        EXPECT_EQ(peer.recv(), hex("64 00 00 00"));
    }
    ept_close(handle);
}

// The library takes endpoint device names of at most 31 characters; the
// stand-in refuses longer ones, so that a name of ours that grew would show.
TEST_F(LinkFixture, StandInRefusesEndpointDeviceNamesThatDoNotFit) {
    FakeEndpoint service(dir, 14);
    char channel[] = "rpmsg-raw";
    struct Case {
        size_t length;
        bool opens;
    };
    for (const Case& c : {Case{0, true}, Case{31, true}, Case{32, false}, Case{63, false}}) {
        SCOPED_TRACE(c.length);
        std::string name(c.length, 'n');
        errno = 0;
        rpmsg_char_dev_t* handle =
            rpmsg_char_open(static_cast<rproc_id>(2), channel, 1030, 14, name.data(), 0);
        EXPECT_EQ(handle != nullptr, c.opens);
        if (handle != nullptr) {
            EXPECT_TRUE(service.accept());
            EXPECT_EQ(rpmsg_char_close(handle), 0);
            EXPECT_TRUE(service.closed_by_peer());
            service.disconnect();
        } else {
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
    }
}

TEST(Endpoint, ShortWriteIsReportedAndFails) {
    // A file limit 10 bytes past the write position takes 10 of 44 (and
    // leaves room for the captured diagnostic, which is a file too).
    char name[] = "/tmp/ecat-short-write-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = 1000;
    ASSERT_EQ(lseek(fd, 990, SEEK_SET), 990);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    EptHandle handle{fd, 0};
    std::array<uint8_t, 44> request{};
    ::testing::internal::CaptureStderr();
    int32_t result = ept_send(&handle, request.data(), 44);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "write() returned by message size:10 != msglen=44\n");
    EXPECT_EQ(result, -1);
    close(fd);
}

TEST(Endpoint, FailedWriteAndCloseAreReported) {
    int fd = open("/dev/null", O_RDONLY);
    EptHandle read_only{fd, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ept_send(&read_only, "abcd", 4), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Sending message to RPMsg server failed ret=-1 (Bad file descriptor)\n");
    close(fd);

    // The library owns the handle it frees.
    auto* stale = static_cast<EptHandle*>(malloc(sizeof(EptHandle)));
    stale->fd = -1;
    ::testing::internal::CaptureStderr();
    ept_close(stale);
    ept_close(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "rpmsg_char_close() failed (Bad file descriptor)\n");
}

TEST_F(LinkFixture, PeerGoneShowsAsFailedWritesAndEmptyReads) {
    auto peer = std::make_unique<FakeEndpoint>(dir, 14);
    EptHandle* handle = nullptr;
    ASSERT_EQ(ept_open(&link, &handle, 14), 0);
    ASSERT_TRUE(peer->accept());
    peer.reset();
    std::array<uint8_t, 8> buffer{};
    EXPECT_EQ(ept_recv(handle, buffer.data(), 8), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ept_send(handle, "abcd", 4), -1);  // and no SIGPIPE ends us
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n");
    ept_close(handle);
}

// The receive that never waits: what is there, and nothing else; a peer
// that hung up is left for the caller's wait to tell; a device (anything not
// a socket) is never read this way, and says so.
TEST_F(LinkFixture, ReceiveNowTakesOnlyWhatIsThere) {
    auto peer = std::make_unique<FakeEndpoint>(dir, 13);
    EptHandle* handle = nullptr;
    ASSERT_EQ(ept_open(&link, &handle, 13), 0);
    ASSERT_TRUE(peer->accept());
    alarm(20);  // a receive that waits would hang here
    std::array<uint8_t, 8> got{};
    EXPECT_EQ(ept_recv_now(handle, got.data(), 8), EPT_NOT_YET);

    ASSERT_TRUE(peer->send(hex("65 00 00 00 0a 0b")));
    EXPECT_EQ(ept_recv_now(handle, got.data(), 8), 6);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), hex("65 00 00 00 0a 0b"));
    EXPECT_EQ(ept_recv_now(handle, got.data(), 8), EPT_NOT_YET);

    // An empty message is a message: judged as a reply, it is too short.
    ASSERT_TRUE(peer->send(Bytes{}));
    uint32_t length = 8;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ept_transact_reply_now(handle, got.data(), &length), EPT_SHORT_REPLY);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Bad message length (0) from RPMsg server\n");
    length = 8;
    EXPECT_EQ(ept_transact_reply_now(handle, got.data(), &length), EPT_NOT_YET);

    // A message sent before the hang-up is still taken; then nothing is.
    ASSERT_TRUE(peer->send(hex("65 00 00 00")));
    peer.reset();
    EXPECT_EQ(ept_recv_now(handle, got.data(), 8), 4);
    EXPECT_EQ(ept_recv_now(handle, got.data(), 8), EPT_NOT_YET);
    alarm(0);
    ept_close(handle);

    std::array<int, 2> pipe_fds{};
    ASSERT_EQ(pipe(pipe_fds.data()), 0);
    ASSERT_EQ(write(pipe_fds[1], "abcd", 4), 4);
    EptHandle device{pipe_fds[0], 0};
    errno = 0;
    EXPECT_EQ(ept_recv_now(&device, got.data(), 8), EPT_NOT_YET);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(ept_recv(&device, got.data(), 8), 4);  // left for the read after the wait
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

void ignore_signal(int) {}

TEST_F(LinkFixture, InterruptedReceiveFailsSilentlyAndKeepsTheLength) {
    FakeEndpoint peer(dir, 13);
    EptHandle* handle = nullptr;
    ASSERT_EQ(ept_open(&link, &handle, 13), 0);
    ASSERT_TRUE(peer.accept());

    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the read must fail
    sigaction(SIGUSR2, &action, nullptr);

    std::atomic<bool> done{false};
    int32_t result = 0;
    uint32_t reply_len = 48;
    std::string err;
    std::thread waiter([&] {
        std::array<uint8_t, 48> reply{};
        ::testing::internal::CaptureStderr();
        result = ept_transact(handle, "\x64\x00\x00\x00", 4, reply.data(), &reply_len);
        err = ::testing::internal::GetCapturedStderr();
        done = true;
    });
    ASSERT_TRUE(peer.recv());  // the request went out; the waiter now blocks in its read
    for (int i = 0; i < 1000 && !done; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR2);
        usleep(10000);
    }
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(reply_len, 48u);
    EXPECT_EQ(err, "");
    ept_close(handle);
}

// The watch on the endpoints' directory ends a wait of the main thread when
// an entry appears there (made, or renamed into place, as the simulator
// does) or changes its attributes (as a device node whose owner is set
// after it was made); it is told once, and it leaves the waits when
// stopped. A watch that did not work would leave the wait to its bound.
TEST(DeviceWatch, AnEntryThatAppearsEndsTheWait) {
    struct Case {
        const char* name;
        void (*act)(const SimDir& dir);
    };
    const Case cases[] = {
        {"made",
         [](const SimDir& dir) {
             close(open(dir.file("rpmsg-raw.2.14").c_str(), O_CREAT | O_WRONLY, 0600));
         }},
        {"renamed into place",
         [](const SimDir& dir) {
             // Made beside the directory, out of the watch's view: only
             // the rename is seen.
             std::string outside = dir.path() + ".outside";
             close(open(outside.c_str(), O_CREAT | O_WRONLY, 0600));
             if (rename(outside.c_str(), dir.file("rpmsg-raw.2.13").c_str()) != 0)
                 unlink(outside.c_str());
         }},
        {"owner or mode changed",
         [](const SimDir& dir) { chmod(dir.file("present").c_str(), 0660); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        close(open(dir.file("present").c_str(), O_CREAT | O_WRONLY, 0600));
        ASSERT_EQ(setenv("RPMSG_SIM_DIR", dir.path().c_str(), 1), 0);
        const size_t watches = wait_watch_count();
        ASSERT_TRUE(device_watch_start());
        EXPECT_EQ(wait_watch_count(), watches + 1);
        EXPECT_FALSE(device_watch_take());
        c.act(dir);
        EXPECT_EQ(wait_poll(nullptr, 0, 30000), WAIT_WOKEN);
        EXPECT_TRUE(device_watch_take());
        EXPECT_FALSE(device_watch_take());
        device_watch_stop();
        EXPECT_EQ(wait_watch_count(), watches);
        // Started again: what changed while it did not watch is not told
        // (no wait is woken), and the next change is.
        c.act(dir);
        ASSERT_TRUE(device_watch_start());
        EXPECT_EQ(wait_poll(nullptr, 0, 0), 0);
        EXPECT_FALSE(device_watch_take());
        close(open(dir.file("another").c_str(), O_CREAT | O_WRONLY, 0600));
        EXPECT_EQ(wait_poll(nullptr, 0, 30000), WAIT_WOKEN);
        EXPECT_TRUE(device_watch_take());
        device_watch_stop();
        EXPECT_EQ(wait_watch_count(), watches);
    }
    // No directory: no watch, and nothing joins the waits.
    SimDir dir;
    ASSERT_EQ(setenv("RPMSG_SIM_DIR", dir.file("missing").c_str(), 1), 0);
    const size_t watches = wait_watch_count();
    EXPECT_FALSE(device_watch_start());
    EXPECT_EQ(wait_watch_count(), watches);
}

// On the board's devices (the device backend's root): a control device that
// appears wakes the wait, an endpoint device does not, whoever made it
// (every open makes one, the program's own included).
TEST(DeviceWatch, EndpointDevicesDoNotWakeControlDevicesDo) {
    SimDir root;
    ASSERT_EQ(mkdir(root.file("dev").c_str(), 0755), 0);
    ASSERT_EQ(setenv("RPMSG_SIM_BACKEND", "device", 1), 0);
    ASSERT_EQ(setenv("RPMSG_SIM_ROOT", root.path().c_str(), 1), 0);
    ASSERT_TRUE(device_watch_start());
    // An event is queued when the entry is made: a wait that does not wait
    // already sees it.
    for (const char* own : {"rpmsg0", "rpmsg17"}) {
        close(open(root.file(std::string("dev/") + own).c_str(), O_CREAT | O_WRONLY, 0600));
        chmod(root.file(std::string("dev/") + own).c_str(), 0660);
        EXPECT_EQ(wait_poll(nullptr, 0, 0), 0) << own;
        EXPECT_FALSE(device_watch_take()) << own;
    }
    close(open(root.file("dev/rpmsg_ctrl0").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(wait_poll(nullptr, 0, 30000), WAIT_WOKEN);
    EXPECT_TRUE(device_watch_take());
    device_watch_stop();
    unsetenv("RPMSG_SIM_BACKEND");
    unsetenv("RPMSG_SIM_ROOT");
}

}  // namespace
