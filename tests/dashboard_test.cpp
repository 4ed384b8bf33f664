// The live dashboard, end to end on the real binary in a pseudo-terminal
// against a fake firmware: the banner and the blocks byte for byte, the
// process-data requests on the wire, keys, the state texts, the way out with
// x or X (also while a reply is awaited), every way an exchange can fail, and
// the terminal given back when a stop signal ends the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "exec_target.h"
#include "served_run.h"
#include "vt_screen.h"

namespace {

using Words = std::array<uint32_t, 10>;

const std::string VERSION_LINE = "Version: 1.2.0\n";

const std::string BANNER =
    "\x1b[?25l\x1b[2J\x1b[H\x1b[7m"
    "================================================================================\r\n"
    "= Fieldlynx Demo on KALVOR corTANE-Vilmessa (TI AM64x)                         =\r\n"
    "================================================================================\r\n"
    "\x1b[0m\r\n"
    "   Demo application by KALVOR development partner company:\r\n"
    "\r\n"
    "   Drossvale\r\n"
    "   www.drossvale.example\r\n"
    "\r\n"
    "   * Industrial Ethernet software development\r\n"
    "   * orBLIX EtherCAT MainDevice software solutions\r\n"
    "   * Custom software development for TI processors\r\n"
    "\r\n";

const std::string RESTORE = "\x1b[0m\x1b[?25h\r\n";
// After a failed exchange: the cursor shown and back at the line's start.
const std::string GIVE_BACK = "\x1b[0m\x1b[?25h\r";
// Written by a stop signal on its way out.
const std::string SIGNAL_RESET = "\x1b[0m\x1b[?25h";

const std::string DASHES(80, '-');
const std::string KEY_LINE =
    "\x1b[7m= x: Exit   a..J A..J: modify inputs " + std::string(43, '=') + "\r\n\x1b[0m";

std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The 17 lines drawn for one exchange. `state` is the field after
// "Device state: " exactly as it must appear (right-aligned in 10 columns).
std::string block(const Words& out, const Words& in, const std::string& state,
                  const std::string& type = "", const std::string& version = "") {
    std::string text = DASHES + "\r\n";
    // An identity wider than the screen goes on two lines, never cut.
    std::string identity = "Device Type: " + type + ", Device Version: " + version;
    if (identity.size() <= 80)
        text += identity + "\r\n";
    else
        text += "Device Type: " + type + ",\r\nDevice Version: " + version + "\r\n";
    text += "Device state: " + state + "\r\n";
    text += DASHES + "\r\n";
    text += "   Process data to Linux:" + std::string(17, ' ') + "Process data from Linux:\r\n";
    for (int i = 0; i < 10; ++i) {
        text += "   LINUX_OUT_" + std::to_string(i) + ": 0x" + hex8(out[i]) + std::string(16, ' ') +
                "LINUX_IN_" + std::to_string(i) + ": 0x" + hex8(in[i]) +
                "   +: " + static_cast<char>('A' + i) + "  -: " + static_cast<char>('a' + i) +
                "\r\n";
    }
    text += "\r\n" + KEY_LINE;
    return text;
}

uint32_t word_at(const Bytes& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// The linux_in words of a 44-byte request.
Words request_words(const Bytes& request) {
    Words words{};
    for (size_t i = 0; i < 10; ++i)
        words[i] = word_at(request, 4 + 4 * i);
    return words;
}

// A request as it must travel: cmd 100, then the words little-endian.
Bytes request_bytes(const Words& words) {
    Bytes bytes = le32(100);
    for (uint32_t w : words) {
        Bytes b = le32(w);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

// Every reply carries words that tell which exchange it answers.
Words reply_words(int n) {
    Words words{};
    for (uint32_t i = 0; i < 10; ++i)
        words[i] = static_cast<uint32_t>(n) << 16 | 0xA000 | i;
    return words;
}

Bytes reply_for(int n, uint8_t state) {
    Words w = reply_words(n);
    return PdResponder::reply_bytes(std::vector<uint32_t>(w.begin(), w.end()), state);
}

// The row the cursor rests on between frames, below the block, on the
// 80x24 terminal that the tests' terminal is taken as (it reports no size).
constexpr int REST_ROW = 23;

// The screen a terminal shows after `bytes`.
std::string screen_after(const std::string& bytes) {
    VtScreen vt;
    vt.feed(bytes);
    return vt.dump();
}

// The screen of a frame that shows one exchange: what today's whole frame
// (the banner and the block) leaves.
std::string frame_screen(const Words& out, const Words& in, const std::string& state,
                         const std::string& type = "", const std::string& version = "") {
    return screen_after(VERSION_LINE + BANNER + block(out, in, state, type, version));
}

// The screens at the end of each frame, in order, of a screen that begins
// with the version line and the banner. A frame ends where the cursor is
// back at rest, the attributes off, by anything but a line end (those end
// the lines inside a frame drawn whole). Equal screens in a row count
// once. Output still on its way (not `complete`) gives the frames so far.
std::vector<std::string> frames_of(const std::string& out, bool complete = false) {
    std::vector<std::string> frames;
    const std::string head = VERSION_LINE + BANNER;
    if (out.size() < head.size() && head.compare(0, out.size(), out) == 0)
        return frames;  // still on its way
    if (out.compare(0, head.size(), head) != 0) {
        ADD_FAILURE() << "the screen does not begin with the version line and the banner:\n"
                      << out.substr(0, 2000);
        return frames;
    }
    VtScreen vt;
    vt.feed(head);
    for (size_t i = head.size(); i < out.size(); ++i) {
        vt.feed(out[i]);
        // A line end inside a frame drawn whole is CR LF: the CR is no end.
        bool line_end = out[i] == '\n' ||
                        (out[i] == '\r' && (i + 1 == out.size() ? !complete : out[i + 1] == '\n'));
        if (line_end || !vt.idle() || vt.reverse() || vt.cursor_row() != REST_ROW ||
            vt.cursor_col() != 0)
            continue;
        std::string screen = vt.dump();
        if (frames.empty() || frames.back() != screen)
            frames.push_back(screen);
    }
    EXPECT_EQ(vt.unknown(), std::vector<std::string>{}) << "sequences the dashboard never writes";
    return frames;
}

// The screen once its last bytes, `ending` (the way out), have come: they
// may still be on their way when the program has already ended.
std::string screen_ending_with(PtyRun& run, const std::string& ending) {
    EXPECT_TRUE(run.wait_for_out(ending)) << "the screen does not end in the way out";
    return run.out();
}

// Checks a run's screen, frame by frame: each frame shows one exchange, in
// the order made (a frame skipped on a slow terminal leaves its exchange
// out): the words as sent in that exchange and the device's answer to it,
// the identity line empty until the handshake and showing type and version
// from then on (a frame of its own when it comes between two exchanges). Then the way out, `ending`, after the last frame, and
// nothing else. Gives the number of the exchange the last frame shows (0:
// no frame).
size_t expect_frames_follow_exchanges(PtyRun& run, const std::vector<Bytes>& requests,
                                      const std::string& ending, const std::string& state,
                                      const std::string& type, const std::string& version) {
    std::string out = screen_ending_with(run, ending);
    if (out.size() < ending.size() ||
        out.compare(out.size() - ending.size(), ending.size(), ending) != 0) {
        ADD_FAILURE() << "the screen does not end in the expected way out";
        return 0;
    }
    std::vector<std::string> frames = frames_of(out.substr(0, out.size() - ending.size()), true);
    size_t shown = 0;  // the exchange the last frame showed
    bool identity_seen = false;
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f + 1));
        // The identity that comes while a reply is awaited is drawn at
        // once, over the exchange already shown.
        if (shown > 0 && !identity_seen &&
            frames[f] == frame_screen(reply_words(static_cast<int>(shown)),
                                      request_words(requests[shown - 1]), state, type, version)) {
            identity_seen = true;
            continue;
        }
        size_t k = shown + 1;
        for (; k <= requests.size(); ++k) {
            Words in = request_words(requests[k - 1]);
            Words out_words = reply_words(static_cast<int>(k));
            if (frames[f] == frame_screen(out_words, in, state, type, version)) {
                identity_seen = true;
                break;
            }
            if (!identity_seen && frames[f] == frame_screen(out_words, in, state))
                break;
        }
        if (k > requests.size()) {
            ADD_FAILURE() << "a frame that shows no exchange after exchange " << shown << ":\n"
                          << frames[f];
            return shown;
        }
        shown = k;
    }
    if (shown > 0) {
        Words in = request_words(requests[shown - 1]);
        Words out_words = reply_words(static_cast<int>(shown));
        std::string last = block(out_words, in, state, type, version);
        if (!identity_seen)
            last = block(out_words, in, state);
        EXPECT_EQ(screen_after(out), screen_after(VERSION_LINE + BANNER + last + ending))
            << "the screen after the way out";
    }
    return shown;
}

// After the exit key no exchange follows: the last request is the last
// frame's (the key taken after a frame), or the one after it (the key taken
// while that request's reply was awaited: the exchange is left unfinished).
void expect_no_exchange_after_the_exit_key(size_t shown, size_t requests) {
    EXPECT_TRUE(requests == shown || requests == shown + 1)
        << "the last frame shows exchange " << shown << " of " << requests;
}

// Waits until at least n frames are on the screen.
bool wait_frames(PtyRun& run, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (frames_of(run.out()).size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Dashboard, FirstScreenByteForByte) {
    ServedRun s(true, [](const Bytes&, int n) {
        return PdResponder::reply_bytes({0x12345678, 0xDEADBEEF, 0, 1, 0xFFFFFFFF, 0x0000ABCD,
                                         0x80000000, 7, 0x00100000, 0xCAFEF00D},
                                        n == 1 ? 4 : 8);
    });
    s.start();  // the service endpoint stays unanswered: no identity yet
    const std::string first_screen =
        VERSION_LINE + BANNER +
        "--------------------------------------------------------------------------------\r\n"
        "Device Type: , Device Version: \r\n"
        "Device state: SafeOP     \r\n"
        "--------------------------------------------------------------------------------\r\n"
        "   Process data to Linux:                 Process data from Linux:\r\n"
        "   LINUX_OUT_0: 0x12345678                LINUX_IN_0: 0x00000000   +: A  -: a\r\n"
        "   LINUX_OUT_1: 0xDEADBEEF                LINUX_IN_1: 0x00000000   +: B  -: b\r\n"
        "   LINUX_OUT_2: 0x00000000                LINUX_IN_2: 0x00000000   +: C  -: c\r\n"
        "   LINUX_OUT_3: 0x00000001                LINUX_IN_3: 0x00000000   +: D  -: d\r\n"
        "   LINUX_OUT_4: 0xFFFFFFFF                LINUX_IN_4: 0x00000000   +: E  -: e\r\n"
        "   LINUX_OUT_5: 0x0000ABCD                LINUX_IN_5: 0x00000000   +: F  -: f\r\n"
        "   LINUX_OUT_6: 0x80000000                LINUX_IN_6: 0x00000000   +: G  -: g\r\n"
        "   LINUX_OUT_7: 0x00000007                LINUX_IN_7: 0x00000000   +: H  -: h\r\n"
        "   LINUX_OUT_8: 0x00100000                LINUX_IN_8: 0x00000000   +: I  -: i\r\n"
        "   LINUX_OUT_9: 0xCAFEF00D                LINUX_IN_9: 0x00000000   +: J  -: j\r\n"
        "\r\n"
        "\x1b[7m= x: Exit   a..J A..J: modify inputs "
        "===========================================\r\n\x1b[0m";
    ASSERT_TRUE(s.run->wait_for_out(first_screen));
    EXPECT_EQ(s.run->out().substr(0, first_screen.size()), first_screen);

    ASSERT_TRUE(s.pd->wait_requests(1));
    EXPECT_EQ(to_hex(s.pd->requests()[0]), to_hex(cat({hex("64 00 00 00"), Bytes(40, 0)})));
    EXPECT_EQ(s.quit(), 0);
}

// The identity, its texts at their longest or nearly: one line while it
// fits the screen's 80 columns, else the type's line and the version's, the
// block below moved down by one; never cut. Each frame, also the one that
// draws the identity's arrival over the block, shows it so.
TEST(Dashboard, IdentityTextsAppearAfterTheHandshake) {
    const std::string type = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop";  // all 42 bytes
    struct Case {
        std::string version;
        std::string on_screen;
    };
    const Case cases[] = {
        {"1.2.3-r", type + ", Device Version: 1.2.3-r\r\n"},  // 80 columns
        {"1.2.3-rc9", "Device Version: 1.2.3-rc9\r\n"},       // 82: two lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 8); });
        s.start();
        ASSERT_TRUE(s.handshake(type, c.version));
        ASSERT_TRUE(s.run->wait_for_screen(c.on_screen));
        EXPECT_EQ(s.quit(), 0);
        expect_frames_follow_exchanges(*s.run, s.pd->requests(), RESTORE, "OPERATIONAL", type,
                                       c.version);
        EXPECT_EQ(s.run->err(), "");
    }
}

// Keys typed in one go: the dashboard takes one per cycle, so each one that
// means something shows in exactly one exchange and the block after it.
TEST(Dashboard, KeysChangeTheWordsSentAndShown) {
    ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 8); });
    s.start();
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.run->wait_for_screen("Device Type: Test device, Device Version: 0.1\r\n"));

    struct Step {
        std::string keys;
        int word;    // -1: no word changes
        int change;  // +1 or -1
    };
    const Step steps[] = {
        {"A", 0, +1},
        {"a", 0, -1},
        {"a", 0, -1},  // below 0: the largest value
        {"A", 0, +1},  // above the largest value: 0
        {"J", 9, +1},
        {"j", 9, -1},
        {"j", 9, -1},
        {"J", 9, +1},
        {"C", 2, +1},
        {"C", 2, +1},
        {"e", 4, -1},
        {"I", 8, +1},
        {"h", 7, -1},
        // Keys without a meaning.
        {"K", -1, 0},
        {"k", -1, 0},
        {"Y", -1, 0},
        {"y", -1, 0},
        {"Z", -1, 0},
        {"z", -1, 0},
        {"W", -1, 0},
        {"w", -1, 0},
        {"0", -1, 0},
        {"9", -1, 0},
        {" ", -1, 0},
        {"@", -1, 0},
        {"[", -1, 0},
        {"`", -1, 0},
        {"{", -1, 0},
        {std::string(1, '\0'), -1, 0},
        {"\x03", -1, 0},
        {"\x13", -1, 0},
        {"\x11", -1, 0},
        {"\x1a", -1, 0},
        {"\x1c", -1, 0},
        {"\r", -1, 0},
        {"\x7f", -1, 0},
        {"\x80", -1, 0},
        {"\xd8", -1, 0},
        {"\xf8", -1, 0},
        {"\xff", -1, 0},
        // A cursor key: its last byte acts as the letter.
        {"\x1b[", -1, 0},
        {"B", 1, +1},
        {"\x1b[", -1, 0},
        {"D", 3, +1},
    };
    std::string keys;
    std::vector<Words> expected{Words{}};  // the states sent, repeats merged
    Words words{};
    for (const Step& step : steps) {
        keys += step.keys;
        if (step.word < 0)
            continue;
        words[step.word] += static_cast<uint32_t>(step.change);
        expected.push_back(words);
    }
    s.run->type(keys + "x");
    EXPECT_EQ(s.run->wait_exit(), 0);

    std::vector<Bytes> requests = s.pd->requests();
    std::vector<Words> sent;
    for (const Bytes& request : requests) {
        ASSERT_EQ(request.size(), 44u) << to_hex(request);
        EXPECT_EQ(word_at(request, 0), 100u);
        Words w = request_words(request);
        if (sent.empty() || sent.back() != w)
            sent.push_back(w);
    }
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("state " + std::to_string(i));
        EXPECT_EQ(to_hex(request_bytes(sent[i])), to_hex(request_bytes(expected[i])));
    }
    // A few of them on the wire, as dumps.
    auto sent_as = [&](const Bytes& dump) {
        for (const Bytes& request : requests)
            if (request == dump)
                return true;
        return false;
    };
    EXPECT_TRUE(sent_as(cat({hex("64 00 00 00 ff ff ff ff"), Bytes(36, 0)})));
    EXPECT_TRUE(sent_as(cat({hex("64 00 00 00"), Bytes(36, 0), hex("01 00 00 00")})));
    EXPECT_TRUE(sent_as(cat({hex("64 00 00 00"), Bytes(36, 0), hex("ff ff ff ff")})));
    EXPECT_EQ(to_hex(requests.back()), to_hex(hex("64 00 00 00"
                                                  "00 00 00 00 01 00 00 00 02 00 00 00"
                                                  "01 00 00 00 ff ff ff ff 00 00 00 00"
                                                  "00 00 00 00 ff ff ff ff 01 00 00 00"
                                                  "00 00 00 00")));

    size_t shown = expect_frames_follow_exchanges(*s.run, requests, RESTORE, "OPERATIONAL",
                                                  "Test device", "0.1");
    expect_no_exchange_after_the_exit_key(shown, requests.size());
    EXPECT_EQ(s.run->err(), "");
}

TEST(Dashboard, ExitKeyRestoresTheCursorAndEndsWithStatus0) {
    for (const char* key : {"x", "X"}) {
        SCOPED_TRACE(key);
        ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 2); });
        s.start();
        ASSERT_TRUE(s.handshake());
        ASSERT_TRUE(wait_frames(*s.run, 2));
        s.run->type(key);
        EXPECT_EQ(s.run->wait_exit(), 0);
        std::vector<Bytes> requests = s.pd->requests();
        size_t shown = expect_frames_follow_exchanges(*s.run, requests, RESTORE, "PreOP      ",
                                                      "Test device", "0.1");
        expect_no_exchange_after_the_exit_key(shown, requests.size());
        EXPECT_EQ(s.run->err(), "");
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
    }
}

TEST(Dashboard, StateTexts) {
    struct Case {
        uint8_t state;
        std::string shown;
    };
    // N/A first: nothing longer is under it yet (see the next test).
    const Case cases[] = {
        {255, "       N/A"},   {1, "INIT       "},   {2, "PreOP      "},    {4, "SafeOP     "},
        {8, "OPERATIONAL"},    {0, "0x0000     "},   {16, "0x0010     "},   {3, "0x0003     "},
        {0x80, "0x0080     "}, {254, "0x00FE     "}, {0xAB, "0x00AB     "},
    };
    constexpr int count = sizeof cases / sizeof cases[0];
    // One run: reply n carries state n - 1 of the table, then the last one.
    ServedRun s(true, [&](const Bytes&, int n) {
        return reply_for(n, cases[std::min(n, count) - 1].state);
    });
    s.start();
    ASSERT_TRUE(wait_frames(*s.run, count));
    EXPECT_EQ(s.quit(), 0);
    std::vector<std::string> frames = frames_of(screen_ending_with(*s.run, RESTORE));
    ASSERT_GE(frames.size(), static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE("state " + std::to_string(cases[k].state));
        EXPECT_EQ(frames[k], frame_screen(reply_words(k + 1), Words{}, cases[k].shown));
    }
}

// "N/A" is one column narrower than the other texts: drawn over one of them
// it leaves nothing of the longer one on the screen.
TEST(Dashboard, ShorterStateTextLeavesNothingOfTheLongerOne) {
    struct Case {
        uint8_t state;
        std::string field;
    };
    const Case cases[] = {
        {8, "OPERATIONAL"},  {255, "       N/A"},   {255, "       N/A"}, {1, "INIT       "},
        {255, "       N/A"}, {0x10, "0x0010     "}, {255, "       N/A"}, {4, "SafeOP     "},
    };
    constexpr int count = sizeof cases / sizeof cases[0];
    ServedRun s(true, [&](const Bytes&, int n) {
        return reply_for(n, cases[std::min(n, count) - 1].state);
    });
    s.start();
    ASSERT_TRUE(wait_frames(*s.run, count));
    EXPECT_EQ(s.quit(), 0);
    std::vector<std::string> frames = frames_of(screen_ending_with(*s.run, RESTORE));
    ASSERT_GE(frames.size(), static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        EXPECT_EQ(frames[k], frame_screen(reply_words(k + 1), Words{}, cases[k].field));
    }
}

// A faulty reply to exchange `at` ends the dashboard at once with the
// message, and the program with status 0; the cursor is shown again and left
// at the start of a line below the last block. The handshake is answered
// first, so that the service's stop adds nothing to standard error.
TEST(Dashboard, ReplyFaultsEndTheDashboardGivingTheTerminalBack) {
    struct Case {
        std::string name;
        Bytes reply;
        int at;
        std::string err;
    };
    const Bytes good = reply_for(1, 8);
    const Case cases[] = {
        {"cmd 102", cat({le32(102), Bytes(good.begin() + 4, good.end())}), 1,
         "Unexpected IPC Response (102) expected:101\n"},
        {"cmd 102 later", cat({le32(102), Bytes(good.begin() + 4, good.end())}), 3,
         "Unexpected IPC Response (102) expected:101\n"},
        {"cmd all ones", cat({hex("ff ff ff ff"), Bytes(44, 0)}), 2,
         "Unexpected IPC Response (-1) expected:101\n"},
        {"cmd 100", cat({le32(100), Bytes(44, 0)}), 1,
         "Unexpected IPC Response (100) expected:101\n"},
        {"47 bytes", Bytes(good.begin(), good.end() - 1), 1,
         "Bad size of answer data buffer (47) expected:48\n"},
        {"52 bytes", cat({good, hex("00 00 00 00")}), 2,
         "Bad size of answer data buffer (52) expected:48\n"},
        {"4 bytes", le32(101), 1, "Bad size of answer data buffer (4) expected:48\n"},
        {"both wrong", cat({le32(7), Bytes(16, 0)}), 1,
         "Unexpected IPC Response (7) expected:101\n"},
        {"both wrong later", cat({le32(7), Bytes(60, 0)}), 3,
         "Unexpected IPC Response (7) expected:101\n"},
        {"0 bytes", Bytes{}, 1, "Bad message length (0) from RPMsg server\n"},
        {"1 byte", hex("65"), 2, "Bad message length (1) from RPMsg server\n"},
        {"2 bytes", hex("65 00"), 1, "Bad message length (2) from RPMsg server\n"},
        {"3 bytes", hex("65 00 00"), 1, "Bad message length (3) from RPMsg server\n"},
        {"3 bytes later", hex("07 00 00"), 3, "Bad message length (3) from RPMsg server\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> handshake_done{false};
        ServedRun s(true, [&](const Bytes&, int n) -> std::optional<Bytes> {
            if (n < c.at)
                return reply_for(n, 8);
            if (n > c.at)
                return std::nullopt;  // there must be no further request
            for (int i = 0; i < 1000 && !handshake_done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return c.reply;
        });
        s.start();
        ASSERT_TRUE(s.handshake());
        handshake_done = true;
        EXPECT_EQ(s.run->wait_exit(), 0);
        EXPECT_EQ(s.run->err(), c.err);
        EXPECT_EQ(s.pd->requests().size(), static_cast<size_t>(c.at));

        if (c.at == 1) {
            // The banner without a block.
            EXPECT_EQ(screen_ending_with(*s.run, GIVE_BACK), VERSION_LINE + BANNER + GIVE_BACK);
        } else {
            // The last frame stays whole, with no cursor movement after it.
            EXPECT_EQ(expect_frames_follow_exchanges(*s.run, s.pd->requests(), GIVE_BACK,
                                                     "OPERATIONAL", "Test device", "0.1"),
                      static_cast<size_t>(c.at - 1));
        }
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
    }
}

// With both streams on the terminal, as a user has them: the message lands
// below the last block, and the cursor is then shown at the start of the
// line under it, where the shell's prompt will come.
TEST(Dashboard, FailureMessageComesBelowTheLastBlock) {
    for (int at : {1, 2}) {
        SCOPED_TRACE("failure at exchange " + std::to_string(at));
        std::atomic<bool> handshake_done{false};
        ServedRun s(true, [&](const Bytes&, int n) -> std::optional<Bytes> {
            for (int i = 0; i < 1000 && !handshake_done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (n < at)
                return reply_for(n, 2);
            return hex("65 00 00");
        });
        RunOptions options;
        options.stderr_to_pty = true;
        s.start({}, options);
        ASSERT_TRUE(s.handshake());
        handshake_done = true;
        EXPECT_EQ(s.run->wait_exit(), 0);
        const std::string end = "Bad message length (3) from RPMsg server\n" + GIVE_BACK;
        std::string out = screen_ending_with(*s.run, GIVE_BACK);
        if (at == 1) {
            EXPECT_EQ(out, VERSION_LINE + BANNER + end);
        } else {
            // The identity may not have reached the block yet.
            Words out_words = reply_words(1);
            std::string before = VERSION_LINE + BANNER + block(out_words, Words{}, "PreOP      ");
            std::string after = VERSION_LINE + BANNER +
                                block(out_words, Words{}, "PreOP      ", "Test device", "0.1");
            EXPECT_TRUE(out == before + end || out == after + end) << out;
        }
    }
}

TEST(Dashboard, RunsAloneWhenTheServiceCannotStart) {
    ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 1); });
    s.service.stop_listening();  // endpoint 14 does not exist
    s.start();
    ASSERT_TRUE(wait_frames(*s.run, 2));
    EXPECT_EQ(s.quit(), 0);
    std::vector<Bytes> requests = s.pd->requests();
    size_t shown = expect_frames_follow_exchanges(*s.run, requests, RESTORE, "INIT       ", "", "");
    expect_no_exchange_after_the_exit_key(shown, requests.size());
    EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
}

TEST(Dashboard, WithoutTheProcessDataEndpointNothingIsDrawn) {
    ServedRun s(false);
    s.start();
    EXPECT_EQ(s.run->wait_exit(), 0);
    EXPECT_EQ(s.run->out(), VERSION_LINE);
    EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
}

// Waits until the program has read every byte typed on its terminal.
bool wait_input_taken(pid_t pid) {
    // The terminal as the program has it; looking at its input queue
    // changes nothing for the program.
    int tty = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY);
    if (tty < 0)
        return false;
    bool taken = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        int queued = -1;
        taken = ioctl(tty, TIOCINQ, &queued) == 0 && queued == 0;
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(tty);
    return taken;
}

// The exit key is heard while the firmware does not answer: the program ends
// as from the dashboard, and no further request goes out. An x typed behind
// other keys waits its turn like them; pressed again, it leaves at once.
TEST(Dashboard, ExitKeyWorksWhileAReplyNeverComes) {
    struct Case {
        std::string typed_before;  // taken by the program before `key` is typed
        std::string key;
    };
    const Case cases[] = {{"", "x"}, {"", "X"}, {"Bx", "x"}, {"cX", "X"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed_before + c.key);
        ServedRun s(true, [](const Bytes&, int n) -> std::optional<Bytes> {
            if (n >= 3)
                return std::nullopt;
            return reply_for(n, 8);
        });
        s.start();
        ASSERT_TRUE(s.handshake());
        ASSERT_TRUE(s.pd->wait_requests(3));
        if (!c.typed_before.empty()) {
            s.run->type(c.typed_before);
            ASSERT_TRUE(wait_input_taken(s.run->pid()));
        }
        s.run->type(c.key);
        EXPECT_EQ(s.run->wait_exit(), 0);  // -1 after 20 s: the hang this guards against
        EXPECT_EQ(s.pd->requests().size(), 3u);
        EXPECT_EQ(expect_frames_follow_exchanges(*s.run, s.pd->requests(), RESTORE, "OPERATIONAL",
                                                 "Test device", "0.1"),
                  2u);
        EXPECT_EQ(s.run->err(), "");
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
    }
}

// Keys typed while a reply is held back are taken from the terminal at once
// and act afterwards, one per cycle, in the order typed.
TEST(Dashboard, KeysTypedWhileAReplyIsAwaitedAreKeptForLater) {
    std::atomic<bool> release{false};
    ServedRun s(true, [&](const Bytes&, int n) {
        for (int i = 0; n == 3 && i < 2000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reply_for(n, 8);
    });
    s.start();
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.pd->wait_requests(3));
    s.run->type("BCb");
    bool taken = wait_input_taken(s.run->pid());
    bool still_waiting = s.pd->requests().size() == 3;
    release = true;
    EXPECT_TRUE(taken) << "the keys stayed in the terminal while the reply was awaited";
    EXPECT_TRUE(still_waiting);
    ASSERT_TRUE(s.pd->wait_requests(7));
    EXPECT_EQ(s.quit(), 0);

    std::vector<Bytes> requests = s.pd->requests();
    ASSERT_GE(requests.size(), 7u);
    const Words expected[] = {
        Words{}, Words{}, Words{}, Words{0, 1}, Words{0, 1, 1}, Words{0, 0, 1}, Words{0, 0, 1},
    };
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        EXPECT_EQ(to_hex(requests[i]), to_hex(request_bytes(expected[i])));
    }
    EXPECT_EQ(s.run->err(), "");
}

// The device's texts reach the terminal without their control bytes: each
// one is drawn as '?', every other byte as it came.
TEST(Dashboard, IdentityControlBytesAreDrawnAsQuestionMarks) {
    const std::string type = "Evil\x1b[2J\x07\tdev\x7f~\x80\xc3\xa9 ok\x1f";
    const std::string version = "v\x1b[31m\x7f\xe2";
    const std::string type_shown = "Evil?[2J??dev?~\x80\xc3\xa9 ok?";
    const std::string version_shown = "v?[31m?\xe2";
    ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 8); });
    s.start();
    ASSERT_TRUE(s.handshake(type, version));
    ASSERT_TRUE(s.run->wait_for_screen("Device Type: " + type_shown +
                                       ", Device Version: " + version_shown + "\r\n"));
    EXPECT_EQ(s.quit(), 0);
    expect_frames_follow_exchanges(*s.run, s.pd->requests(), RESTORE, "OPERATIONAL", type_shown,
                                   version_shown);
    std::string out = s.run->out();
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out.find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[2J"), out.rfind("\x1b[2J"));  // the banner's own only
}

// The four stop signals end the program by that same signal, so that its
// parent sees why, with the terminal's settings as they were before the run
// and the cursor shown: while the dashboard cycles, and while it waits for a
// reply that does not come (the cursor then rests below the last block).
TEST(Dashboard, StopSignalsGiveTheTerminalBack) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's default action dumps core
    // Whatever the test runner ignores, the program must start with the
    // defaults (a signal ignored at start stays ignored, see below).
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(signo, SIG_DFL);
    struct Case {
        int signo;
        bool stalled;
    };
    const Case cases[] = {
        {SIGINT, false},  {SIGTERM, false}, {SIGHUP, false},
        {SIGQUIT, false}, {SIGTERM, true},  {SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.stalled ? ", reply awaited" : ""));
        ServedRun s(true, [&](const Bytes&, int n) -> std::optional<Bytes> {
            if (c.stalled && n >= 3)
                return std::nullopt;
            return reply_for(n, 8);
        });
        s.start();
        ASSERT_TRUE(s.handshake());
        ASSERT_TRUE(c.stalled ? s.pd->wait_requests(3) : wait_frames(*s.run, 2));
        ASSERT_EQ(kill(s.run->pid(), c.signo), 0);
        EXPECT_EQ(s.run->wait_exit(), 128 + c.signo);
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
        EXPECT_EQ(program_stderr(s.run->err()), "");
        std::string out = screen_ending_with(*s.run, SIGNAL_RESET);
        ASSERT_GE(out.size(), SIGNAL_RESET.size());
        EXPECT_EQ(out.substr(out.size() - SIGNAL_RESET.size()), SIGNAL_RESET);
        if (c.stalled) {
            EXPECT_EQ(expect_frames_follow_exchanges(*s.run, s.pd->requests(), SIGNAL_RESET,
                                                     "OPERATIONAL", "Test device", "0.1"),
                      2u);
        }
    }
}

// Started with SIGHUP ignored (nohup), the program leaves it ignored: a
// hang-up does not end it, and x still does.
TEST(Dashboard, StopSignalIgnoredAtStartStaysIgnored) {
    ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 8); });
    signal(SIGHUP, SIG_IGN);  // inherited by the program
    s.start();
    signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(wait_frames(*s.run, 2));
    ASSERT_EQ(kill(s.run->pid(), SIGHUP), 0);
    // Still drawing afterwards: two more frames after the hang-up.
    size_t seen = frames_of(s.run->out()).size();
    ASSERT_TRUE(wait_frames(*s.run, seen + 2));
    EXPECT_EQ(s.quit(), 0);
}

}  // namespace

namespace {

// Replies whose words never change (word 0 = `word`), state OPERATIONAL.
Bytes steady_reply(uint32_t word) { return PdResponder::reply_bytes({word}, 8); }

// The block of a steady reply, before any identity.
std::string steady_block(uint32_t word) { return block(Words{word}, Words{}, "OPERATIONAL"); }

const std::string TOO_SMALL_60x20 =
    "\x1b[2J\x1b[H\x1b[0mterminal too small: 60x20, the dashboard needs 80x24";

// The output byte for byte once the program has ended: `expected` whole.
void expect_output(PtyRun& run, const std::string& expected) {
    run.wait_for_out(expected);  // the last bytes may still come
    EXPECT_EQ(run.out(), expected);
}

}  // namespace

// After the first frame, a frame writes only what changed: nothing at all
// while nothing changes; for one digit, the moves to it, the digit and the
// way back to rest below the block.
TEST(Dashboard, LaterFramesWriteOnlyWhatChanged) {
    ServedRun s(true, [](const Bytes&, int n) { return steady_reply(n < 6 ? 1 : 2); });
    s.start();
    ASSERT_TRUE(s.pd->wait_requests(12));
    EXPECT_EQ(s.quit(), 0);
    // LINUX_OUT_0's last digit: row 11 of the 80x24 screen, 12 rows above
    // the cursor's rest, column 26.
    expect_output(
        *s.run, VERSION_LINE + BANNER + steady_block(1) + "\x1b[12A\x1b[26G2\x1b[12B\r" + RESTORE);
}

// Ctrl-L draws the whole screen again, exactly as the first time.
TEST(Dashboard, CtrlLRedrawsTheWholeScreen) {
    ServedRun s(true, [](const Bytes&, int) { return steady_reply(7); });
    s.start();
    ASSERT_TRUE(s.pd->wait_requests(3));
    const std::string first = VERSION_LINE + BANNER + steady_block(7);
    ASSERT_TRUE(s.run->wait_for_out(first));
    s.run->type("\x0c");
    ASSERT_TRUE(s.run->wait_for_out(BANNER + steady_block(7), 10000, first.size()));
    ASSERT_TRUE(s.pd->wait_requests(s.pd->requests().size() + 3));
    EXPECT_EQ(s.quit(), 0);
    expect_output(*s.run, first + BANNER + steady_block(7) + RESTORE);
}

// A terminal smaller than 80x24 shows one line instead of the dashboard;
// made large enough again, the dashboard is drawn whole; x works on both.
TEST(Dashboard, ResizeBelow80x24ShowsOneLineAndBackTheDashboard) {
    for (bool leave_while_small : {false, true}) {
        SCOPED_TRACE(leave_while_small ? "x while too small" : "x after enlarging");
        ServedRun s(true, [](const Bytes&, int) { return steady_reply(3); });
        s.start();
        const std::string first = VERSION_LINE + BANNER + steady_block(3);
        ASSERT_TRUE(s.run->wait_for_out(first));
        s.run->resize(60, 20);
        ASSERT_TRUE(s.run->wait_for_out(TOO_SMALL_60x20, 10000, first.size()));
        ASSERT_TRUE(s.pd->wait_requests(s.pd->requests().size() + 3));  // exchanges go on
        std::string expected = first + TOO_SMALL_60x20;
        if (!leave_while_small) {
            s.run->resize(80, 24);
            ASSERT_TRUE(s.run->wait_for_out(BANNER + steady_block(3), 10000, expected.size()));
            expected += BANNER + steady_block(3);
        }
        EXPECT_EQ(s.quit(), 0);
        expect_output(*s.run, expected + RESTORE);
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
    }
}

// The identity of the longest type and version on terminals 80, 100 and
// 132 columns wide, byte for byte: drawn whole again for the width (the
// resize, or Ctrl-L where the width stays), it takes two lines, the block
// below one line further down, and nothing of either text is lost.
TEST(Dashboard, LongIdentityIsWholeAtEveryWidth) {
    const std::string type = "Fieldbus coupler with forty-two bytes text";  // 42 bytes
    const std::string version = "10.20.301";                                // 9 bytes
    static_assert(sizeof "Fieldbus coupler with forty-two bytes text" - 1 == 42);
    const std::string identity_block =
        DASHES +
        "\r\n"
        "Device Type: Fieldbus coupler with forty-two bytes text,\r\n"
        "Device Version: 10.20.301\r\n"
        "Device state: OPERATIONAL\r\n" +
        DASHES +
        "\r\n"
        "   Process data to Linux:                 Process data from Linux:\r\n"
        "   LINUX_OUT_0: 0x00000005                LINUX_IN_0: 0x00000000   +: A  -: a\r\n"
        "   LINUX_OUT_1: 0x00000000                LINUX_IN_1: 0x00000000   +: B  -: b\r\n"
        "   LINUX_OUT_2: 0x00000000                LINUX_IN_2: 0x00000000   +: C  -: c\r\n"
        "   LINUX_OUT_3: 0x00000000                LINUX_IN_3: 0x00000000   +: D  -: d\r\n"
        "   LINUX_OUT_4: 0x00000000                LINUX_IN_4: 0x00000000   +: E  -: e\r\n"
        "   LINUX_OUT_5: 0x00000000                LINUX_IN_5: 0x00000000   +: F  -: f\r\n"
        "   LINUX_OUT_6: 0x00000000                LINUX_IN_6: 0x00000000   +: G  -: g\r\n"
        "   LINUX_OUT_7: 0x00000000                LINUX_IN_7: 0x00000000   +: H  -: h\r\n"
        "   LINUX_OUT_8: 0x00000000                LINUX_IN_8: 0x00000000   +: I  -: i\r\n"
        "   LINUX_OUT_9: 0x00000000                LINUX_IN_9: 0x00000000   +: J  -: j\r\n"
        "\r\n" +
        KEY_LINE;
    for (int cols : {80, 100, 132}) {
        SCOPED_TRACE(std::to_string(cols) + " columns");
        ServedRun s(true, [](const Bytes&, int) { return steady_reply(5); });
        s.start();
        const std::string first = VERSION_LINE + BANNER + steady_block(5);
        ASSERT_TRUE(s.run->wait_for_out(first));
        ASSERT_TRUE(s.handshake(type, version));
        // The arrival is drawn as changes over the block, on the 80x24
        // screen the program takes the terminal for until it is resized.
        const std::string with_identity = screen_after(VERSION_LINE + BANNER + identity_block);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s.run->screen() != with_identity && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(s.run->screen(), with_identity);
        const size_t before = s.run->out().size();
        if (cols == 80)
            s.run->type("\x0c");
        else
            s.run->resize(cols, 24);
        ASSERT_TRUE(s.run->wait_for_out(BANNER + identity_block, 10000, before));
        EXPECT_EQ(s.quit(), 0);
        const std::string out = s.run->out();
        const size_t redraw = out.rfind(BANNER);
        ASSERT_GE(redraw, before);
        EXPECT_EQ(out.substr(redraw), BANNER + identity_block + RESTORE);
        EXPECT_EQ(s.run->err(), "");
    }
}

// A job-control stop gives the terminal back first; going on, the program
// takes raw mode again and draws the whole screen.
TEST(Dashboard, StopGivesTheTerminalBackContinueTakesItAndRedraws) {
    for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(signo));
        ServedRun s(true, [](const Bytes&, int) { return steady_reply(5); });
        RunOptions options;
        options.job_control = true;
        s.start({}, options);
        const std::string first = VERSION_LINE + BANNER + steady_block(5);
        ASSERT_TRUE(s.run->wait_for_out(first));
        termios raw = s.run->terminal_settings();
        ASSERT_EQ(kill(s.run->pid(), signo), 0);
        ASSERT_TRUE(s.run->wait_for_out(first + SIGNAL_RESET));
        // Stopped, and the terminal as it was before the run.
        bool stopped = false;
        for (int i = 0; i < 2000 && !stopped; ++i) {
            std::ifstream stat("/proc/" + std::to_string(s.run->pid()) + "/stat");
            std::string pid, name, state;
            stat >> pid >> name >> state;
            stopped = state == "T";
            if (!stopped)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
        ASSERT_EQ(kill(s.run->pid(), SIGCONT), 0);
        ASSERT_TRUE(s.run->wait_for_out(first + SIGNAL_RESET + BANNER + steady_block(5)));
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), raw));
        EXPECT_EQ(s.quit(), 0);
        expect_output(*s.run, first + SIGNAL_RESET + BANNER + steady_block(5) + RESTORE);
        EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
    }
}

// SIGPIPE, SIGXFSZ and SIGUSR1 from outside, at each phase of the run: the
// program goes on unharmed (a failing write reports its own error) and
// ends as always with x.
TEST(Dashboard, HarmlessSignalsLeaveTheProgramRunning) {
    enum Phase { start_up_pause, cycling, reply_awaited };
    for (int signo : {SIGPIPE, SIGXFSZ, SIGUSR1}) {
        for (Phase phase : {start_up_pause, cycling, reply_awaited}) {
            SCOPED_TRACE(std::string(strsignal(signo)) + " in phase " + std::to_string(phase));
            ServedRun s(true, [&](const Bytes&, int n) -> std::optional<Bytes> {
                if (phase == reply_awaited && n >= 3)
                    return std::nullopt;
                return steady_reply(1);
            });
            if (phase == start_up_pause) {
                // No flash file yet: a notice, and the pause after it.
                s.start({"-m", "00:11:22:33:44:55", "-f", s.dir.file("new.bin")});
                ASSERT_TRUE(s.run->wait_for_out("it will be created\n"));
            } else {
                s.start();
                ASSERT_TRUE(s.handshake());
                ASSERT_TRUE(s.pd->wait_requests(phase == reply_awaited ? 3 : 2));
            }
            ASSERT_EQ(kill(s.run->pid(), signo), 0);
            if (phase != reply_awaited) {
                ASSERT_TRUE(s.pd->wait_requests(s.pd->requests().size() + 3));
            }
            EXPECT_TRUE(s.run->running());
            EXPECT_EQ(s.quit(), 0);
            EXPECT_TRUE(s.run->wait_for_out(RESTORE));
            EXPECT_TRUE(same_settings(s.run->terminal_settings(), s.run->settings_at_start()));
        }
    }
}

// A firmware that answers but no longer reads endpoint 13: the program's
// requests pile up until it has no room to send. x still ends it at once.
TEST(Dashboard, ExitKeyWorksWhenTheFirmwareStopsReadingRequests) {
    SimDir dir;
    FakeEndpoint service(dir, 14);
    FakeEndpoint pd(dir, 13);
    std::atomic<bool> stop{false};
    std::thread firmware([&] {
        if (!pd.accept())
            return;
        // Replies numbered in word 0, as many as the program takes; never a read.
        for (uint32_t n = 1; !stop;) {
            if (pd.wait_room(100) && pd.try_send(steady_reply(n)))
                ++n;
        }
    });
    RunOptions options;
    options.args = {"-m", "00:11:22:33:44:55"};
    options.env["RPMSG_SIM_DIR"] = dir.path();
    PtyRun run(ECAT_COMPANION_BIN, options);
    // The program takes a reply per exchange until its requests fill the
    // endpoint; then the screen's word 0 stands still, replies waiting.
    std::string last;
    int unchanged = 0;
    for (int i = 0; i < 600 && unchanged < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string screen = run.screen();
        size_t at = screen.find("LINUX_OUT_0: ");
        std::string word = at == std::string::npos ? "" : screen.substr(at, 23);
        unchanged = (!word.empty() && word == last) ? unchanged + 1 : 0;
        last = word;
    }
    EXPECT_EQ(unchanged, 20) << "the program never ran out of room to send";
    run.type("x");
    EXPECT_EQ(run.wait_exit(), 0);  // -1 after 20 s: the hang this guards against
    EXPECT_TRUE(run.wait_for_out(RESTORE));
    EXPECT_TRUE(same_settings(run.terminal_settings(), run.settings_at_start()));
    stop = true;
    firmware.join();
}

// A terminal read at a serial console's pace (115200 baud, 11,520 bytes a
// second): every key's effect reaches the screen, and every frame that
// ends on it is whole: each shows one exchange exactly.
TEST(Dashboard, SlowTerminalShowsEveryKeyAndOnlyWholeFrames) {
    ServedRun s(true, [](const Bytes&, int n) { return reply_for(n, 8); });
    RunOptions options;
    options.read_bytes_per_second = 11520;
    s.start({}, options);
    ASSERT_TRUE(s.handshake());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("key " + std::to_string(i));
        s.run->type(std::string(1, static_cast<char>('A' + i)));
        EXPECT_TRUE(s.run->wait_for_screen("LINUX_IN_" + std::to_string(i) + ": 0x00000001"))
            << s.run->screen();
    }
    EXPECT_EQ(s.quit(), 0);
    std::vector<Bytes> requests = s.pd->requests();
    size_t shown = expect_frames_follow_exchanges(*s.run, requests, RESTORE, "OPERATIONAL",
                                                  "Test device", "0.1");
    expect_no_exchange_after_the_exit_key(shown, requests.size());
}
