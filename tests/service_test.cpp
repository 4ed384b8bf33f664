// The service thread, end to end on the real binary: the handshake and the
// identity line it fills, the answers to every kind of firmware message, the
// stop in its different moments, and a firmware that goes away.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "exec_target.h"
#include "service_fixture.h"

namespace {

const Bytes HANDSHAKE_REQUEST = cat({hex("58 02 00 00 03 00"), Bytes(52, 0)});
const Bytes MAC_REQUEST = hex("f5 01 00 00 00 00 00 00");
const Bytes BUILT_IN_MAC_REPLY = hex("f4 01 00 00 00 11 22 33 44 55");

const std::string STOPPED_IN_HANDSHAKE =
    "Receiving message to RPMsg server failed ret=-1 (Interrupted system call)\r\n"
    "ipc_linux: Error in handshake: Interrupted system call\n";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Service, HandshakeRequestAndTheIdentityItBrings) {
    const std::string TYPE42 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop";
    ASSERT_EQ(TYPE42.size(), 42u);
    // Both fields full, no zero byte in either, and byte 57 set: the type
    // must stop after 42 characters and the version after 9. The identity
    // is then 82 columns long: the version goes on a line of its own, whole.
    const Bytes FULL = cat({hex("58 02 00 00 03 00"), text(TYPE42), text("123456789"), text("Z")});
    struct Case {
        const char* name;
        Bytes reply;
        std::string line;
    };
    const Case cases[] = {
        {"plain", handshake_reply("Test device", "0.1"),
         "Device Type: Test device, Device Version: 0.1\r\n"},
        {"fields without zero bytes", FULL, "Device Version: 123456789\r\n"},
        {"longer than 58 bytes", cat({FULL, text("tail")}), "Device Version: 123456789\r\n"},
        {"short, cut inside the version", Bytes(FULL.begin(), FULL.begin() + 52),
         "Device Type: " + TYPE42 + ", Device Version: 1234\r\n"},
        {"short, cut inside the type", cat({hex("58 02 00 00 ff ff"), text("Short")}),
         "Device Type: Short, Device Version: \r\n"},
        {"code alone", hex("58 02 00 00"), NO_IDENTITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun s;
        s.start();
        ASSERT_TRUE(s.service.accept());
        std::optional<Bytes> request = s.service.recv();
        ASSERT_TRUE(request);
        EXPECT_EQ(to_hex(*request), to_hex(HANDSHAKE_REQUEST));
        // Until the reply has come, the dashboard shows no identity.
        ASSERT_TRUE(s.run->wait_for_screen(NO_IDENTITY));
        size_t from = s.run->out().size();
        ASSERT_TRUE(s.service.send(c.reply));
        EXPECT_TRUE(s.run->wait_for_screen(c.line)) << s.run->out().substr(from);
        // The handshake succeeded: requests are served.
        std::optional<Bytes> mac = s.ask(MAC_REQUEST);
        ASSERT_TRUE(mac);
        EXPECT_EQ(to_hex(*mac), to_hex(BUILT_IN_MAC_REPLY));
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), "");
    }
}

TEST(Service, FailedHandshakeLeavesTheIdentityEmptyAndTheFirmwareUnanswered) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    const Case cases[] = {
        {"wrong code", handshake_reply("Bad device", "6.6", 601)},
        {"a request before the reply", MAC_REQUEST},
        {"empty message", Bytes{}},
        // Its fourth byte never came: no code 600, whatever a cleared
        // buffer would make of the three that did.
        {"three bytes of code 600", hex("58 02 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun s;
        s.start();
        ASSERT_TRUE(s.service.accept());
        ASSERT_TRUE(s.service.recv());
        ASSERT_TRUE(s.service.send(c.reply));
        ASSERT_TRUE(s.run->wait_for_err("\n"));
        EXPECT_EQ(s.run->err(), "ipc_linux: Error in handshake: Protocol error\n");
        EXPECT_TRUE(s.service.closed_by_peer());
        // Cycles drawn after the failure still show no identity.
        EXPECT_TRUE(s.run->wait_for_screen(NO_IDENTITY));
        EXPECT_EQ(s.run->out().find("Bad device"), std::string::npos);
        EXPECT_FALSE(s.ask(MAC_REQUEST, 300));
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), "ipc_linux: Error in handshake: Protocol error\n");
    }
}

TEST(Service, StopWhileTheHandshakeReplyIsAwaited) {
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.service.accept());
    ASSERT_TRUE(s.service.recv());
    ASSERT_TRUE(s.run->wait_for_screen(NO_IDENTITY));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), STOPPED_IN_HANDSHAKE);
    EXPECT_TRUE(s.service.closed_by_peer());
}

// Without a process-data endpoint the dashboard ends at once, so the stop is
// sent right after the service thread was created: before it has installed
// its handler, or while it sends the handshake or waits for the reply.
TEST(Service, EarlyStopEndsTheRunQuietlyEveryTime) {
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ServedRun s(false);
        s.start();
        ASSERT_EQ(s.run->wait_exit(10000), 0) << s.run->err();
        EXPECT_EQ(s.run->err(), STOPPED_IN_HANDSHAKE);
        // The handshake was sent before the stop was taken.
        ASSERT_TRUE(s.service.accept());
        std::optional<Bytes> request = s.service.recv();
        ASSERT_TRUE(request);
        EXPECT_EQ(to_hex(*request), to_hex(HANDSHAKE_REQUEST));
        EXPECT_TRUE(s.service.closed_by_peer());
    }
}

// The stop must end the run whatever the thread is doing when it comes:
// waiting on a silent firmware, or busy with a message that has just come
// (which is when a check of the run flag could be followed by a wait that
// no signal ends).
TEST(Service, StopWhileServingEndsTheRunEveryTime) {
    const Bytes last_messages[] = {Bytes{}, MAC_REQUEST, hex("00"), nvm(0, 0, 0)};
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ServedRun s;
        s.start();
        ASSERT_TRUE(s.handshake());
        if (i % 5 != 0) {
            ASSERT_TRUE(s.service.send(last_messages[i % 4]));
        }
        ASSERT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), "");
    }
}

// A firmware that always has its next requests waiting, and sends more as
// fast as the replies come: the service takes each request without waiting
// for it, and the stop must still end the run. Writes, which wait for the
// disk, keep the service the slower side, so that the requests never run
// out: a stop taken only in the wait for a request would never come.
TEST(Service, StopEndsTheRunWhileRequestsAreAlwaysWaiting) {
    constexpr int AHEAD = 16;
    const Bytes WRITE = nvm(2, 0, 2, hex("ab cd"));
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.handshake());
    std::atomic<int> answered{0};
    std::atomic<bool> bad_reply{false};
    std::thread firmware([&] {
        for (int i = 0; i < AHEAD; ++i)
            if (!s.service.send(WRITE))
                return;
        // One more request for every reply, until the program has gone.
        while (std::optional<Bytes> reply = s.service.recv()) {
            if (*reply != DONE)
                bad_reply = true;
            ++answered;
            if (!s.service.try_send(WRITE))
                break;
        }
    });
    while (answered.load() < 50 && !bad_reply.load())
        std::this_thread::yield();
    EXPECT_EQ(s.quit(), 0);
    firmware.join();
    EXPECT_FALSE(bad_reply.load());
    EXPECT_EQ(s.run->err(), "");
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "ab cd");
}

TEST(Service, EachMessageGetsExactlyOneAnswer) {
    const Bytes MAC_REPLY = hex("f4 01 00 00 02 a0 b1 c2 d3 e4");
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"0 bytes", Bytes{}, REFUSED},
        {"1 byte", hex("f5"), REFUSED},
        {"4 bytes", hex("f5 01 00 00"), REFUSED},
        {"7 bytes with code 501", hex("f5 01 00 00 00 00 00"), REFUSED},
        {"MAC request, 8 bytes", MAC_REQUEST, MAC_REPLY},
        {"MAC request with more bytes", cat({le32(501), counting(40, 0x80)}), MAC_REPLY},
        {"MAC request past the longest message", cat({le32(501), Bytes(296, 0xee)}), MAC_REPLY},
        {"MAC request again", MAC_REQUEST, MAC_REPLY},
        {"NVM op 1 (a read reply)", nvm(1, 0, 4), REFUSED},
        {"NVM op 3", nvm(3, 0, 4, counting(4)), REFUSED},
        {"NVM op 255", nvm(255, 0, 0), REFUSED},
        {"NVM op 1, 8 bytes", hex("91 01 00 00 01 00 00 00"), REFUSED},
        {"NVM read, 8 bytes", hex("91 01 00 00 00 00 00 00"), REFUSED},
        {"NVM read, 14 bytes", hex("91 01 00 00 00 00 00 00 00 00 00 00 00 00"), REFUSED},
        {"NVM write, 14 bytes", hex("91 01 00 00 02 00 00 00 00 00 00 00 00 00"), REFUSED},
        {"handshake after the handshake", handshake_reply("Again", "2.0"), REFUSED},
        {"handshake request code", HANDSHAKE_REQUEST, REFUSED},
        {"process-data request", cat({le32(100), Bytes(40, 0)}), REFUSED},
        {"process-data response", cat({le32(101), Bytes(44, 0)}), REFUSED},
        {"MAC reply code", MAC_REPLY, REFUSED},
        {"code 0", Bytes(8, 0), REFUSED},
        {"code 402", cat({le32(402), Bytes(11, 0)}), REFUSED},
        {"code 0x01000191", hex("91 01 00 01 00 00 00 00"), REFUSED},
        {"code ffffffff", hex("ff ff ff ff 00 00 00 00"), REFUSED},
        {"NVM read after all that", nvm(0, 0, 0, {}, hex("12 34")),
         hex("91 01 00 00 01 12 34 00 00 00 00 00 00 00 00")},
    };
    ServedRun s;
    s.start({"-m", "02:a0:b1:c2:d3:e4", "-f", s.flash_path});
    ASSERT_TRUE(s.handshake());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Bytes> reply = s.ask(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(c.reply));
    }
    // Nothing more than one answer each.
    EXPECT_FALSE(s.service.recv(300));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "");
}

// Requests sent ahead, all there before the service takes the first: each
// is taken whole and on its own (an empty one too), and answered in order.
TEST(Service, RequestsSentAheadAreAnsweredInOrder) {
    const Bytes MAC_REPLY = hex("f4 01 00 00 02 a0 b1 c2 d3 e4");
    const Bytes ahead[] = {MAC_REQUEST,  Bytes{},
                           hex("f5"),    nvm(2, 1, 3, hex("a1 b2 c3")),
                           nvm(0, 0, 4), cat({le32(501), Bytes(296, 0xee)}),
                           MAC_REQUEST};
    const Bytes replies[] = {MAC_REPLY,
                             REFUSED,
                             REFUSED,
                             DONE,
                             hex("91 01 00 00 01 00 00 00 00 00 00 04 00 00 00 00 a1 b2 c3"),
                             MAC_REPLY,
                             MAC_REPLY};
    ServedRun s;
    s.start({"-m", "02:a0:b1:c2:d3:e4", "-f", s.flash_path});
    ASSERT_TRUE(s.handshake());
    for (const Bytes& request : ahead)
        ASSERT_TRUE(s.service.send(request));
    for (const Bytes& want : replies) {
        std::optional<Bytes> reply = s.service.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(want));
    }
    EXPECT_FALSE(s.service.recv(300));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "00 a1 b2 c3");
}

// No -m and no -f: the built-in address is served, reads answer zeros and
// writes are refused because there is no file to open.
TEST(Service, WithoutOptionsTheBuiltInMacIsServedAndNvmHasNoFile) {
    ServedRun s;
    launch(s, ECAT_COMPANION_BIN, {});
    ASSERT_TRUE(s.handshake());
    std::optional<Bytes> mac = s.ask(MAC_REQUEST);
    ASSERT_TRUE(mac);
    EXPECT_EQ(to_hex(*mac), to_hex(BUILT_IN_MAC_REPLY));
    std::optional<Bytes> read = s.ask(nvm(0, 0, 6));
    ASSERT_TRUE(read);
    EXPECT_EQ(to_hex(*read), "91 01 00 00 01 00 00 00 00 00 00 06 00 00 00 00 00 00 00 00 00");
    std::optional<Bytes> write = s.ask(nvm(2, 0, 2, hex("ab cd")));
    ASSERT_TRUE(write);
    EXPECT_EQ(to_hex(*write), to_hex(REFUSED));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "Unable to open file: No such file or directory\n");
}

// A firmware that closes its end is not answered any more: the service
// neither refuses the end of the connection (which could not be sent) nor
// writes anything until it is stopped.
TEST(Service, FirmwareThatHangsUpIsNotAnsweredAnyMore) {
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.handshake());
    s.service.disconnect();
    // Room for a service that keeps answering a gone peer to show it.
    usleep(300000);
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
}

// A firmware that shuts its writing side has sent its last request: that
// request is still answered, the end of the stream is not (it is no
// message), and the stop still ends the run.
TEST(Service, FirmwareThatHalfClosesGetsNoAnswerForTheEnd) {
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.service.send(MAC_REQUEST));
    s.service.shutdown_writing();
    std::optional<Bytes> reply = s.service.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(BUILT_IN_MAC_REPLY));
    EXPECT_FALSE(s.service.recv(300));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
}

// A firmware that keeps asking but reads no replies: once the replies fill
// the connection, the service takes no more requests until there is room
// for their replies, and the stop must end that wait too. The requests it
// never took get no answer and no message.
TEST(Service, StopEndsTheRunWhenTheFirmwareReadsNoReplies) {
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.handshake());
    // Ask until our own sends find no room, then see whether the service
    // still takes requests; when it takes none for a second it is held up
    // by its replies (a slow service only makes the test pass without
    // proving anything).
    size_t asked = 0;
    bool stuck = false;
    for (int round = 0; round < 1000 && !stuck; ++round) {
        while (s.service.try_send(MAC_REQUEST))
            ++asked;
        stuck = !s.service.wait_room(1000);
    }
    ASSERT_TRUE(stuck) << "the service kept reading " << asked << " requests";
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    // The replies that did go out are whole MAC replies, fewer than asked.
    // The program's end closed with requests unread, which the first read
    // reports as an error; a reply that it might take is not counted.
    s.service.recv(0);
    size_t answered = 0;
    while (std::optional<Bytes> reply = s.service.recv(0)) {
        ASSERT_EQ(to_hex(*reply), to_hex(BUILT_IN_MAC_REPLY)) << "reply " << answered;
        ++answered;
    }
    EXPECT_GT(answered, 0u);
    EXPECT_LT(answered, asked);
}

// Started with standard output and error closed (as a service may be), the
// program must not let its endpoints take descriptors 1 and 2: the firmware
// gets the handshake, the replies and process-data requests, and nothing
// else, not the log lines that go to standard error. (The dashboard needs
// a terminal on standard output, and refuses to start without one.)
TEST(Service, ClosedStandardDescriptorsSendNothingStrayToTheFirmware) {
    ServedRun s;
    std::vector<std::string> args = {
        "-c", "unset NOTIFY_SOCKET JOURNAL_STREAM; exec \"$0\" \"$@\" >&- 2>&-"};
    for (const std::string& word : target_command(ECAT_COMPANION_BIN))
        args.push_back(word);
    args.insert(args.end(), {"--headless", "-m", "00:11:22:33:44:55", "-f", s.flash_path});
    launch(s, "/bin/sh", args, false);
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.pd->wait_requests(3));
    std::optional<Bytes> mac = s.ask(MAC_REQUEST);  // a log line of its own
    ASSERT_TRUE(mac);
    EXPECT_EQ(to_hex(*mac), to_hex(BUILT_IN_MAC_REPLY));
    // Several cycles' worth of time for stray output to show.
    ASSERT_TRUE(s.pd->wait_requests(s.pd->requests().size() + 5));
    EXPECT_FALSE(s.service.recv(100));
    ASSERT_EQ(kill(s.run->pid(), SIGTERM), 0);
    EXPECT_EQ(s.run->wait_exit(), 0);
    for (const Bytes& request : s.pd->requests())
        EXPECT_EQ(to_hex(request), to_hex(cat({le32(100), Bytes(40, 0)})));
    EXPECT_EQ(s.run->out(), "");
}

// A reply that cannot be sent is reported twice, by the channel ("\n") and by
// the service ("\r\n"), and the service goes on with the next request.
TEST(Service, ReplyThatCannotBeSentIsReportedAndServingGoesOn) {
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.handshake());
    s.service.shutdown_reading();
    const std::string LINES =
        "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n"
        "Sending message to RPMsg server failed ret=-1 (Broken pipe)\r\n";
    ASSERT_TRUE(s.service.send(MAC_REQUEST));
    ASSERT_TRUE(s.run->wait_for_err(LINES));
    ASSERT_TRUE(s.service.send(hex("01 02 03")));  // a refusal, not sent either
    ASSERT_TRUE(s.run->wait_for_err(LINES + LINES));
    ASSERT_TRUE(s.service.send(nvm(0, 0, 0)));  // a read reply, not sent either
    ASSERT_TRUE(s.run->wait_for_err(LINES + LINES + LINES));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), LINES + LINES + LINES);
}

}  // namespace
