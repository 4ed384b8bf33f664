// The control socket's request parser, its JSON writer and its round-trip
// figures, each against tables of cases written out here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "control/command.h"
#include "control/json.h"
#include "control/round_trip.h"
#include "json_value.h"

namespace {

const char* parse(const std::string& line, Command* out) {
    return parse_command(line.data(), line.size(), out);
}

TEST(ControlNumber, ReadsDecimalAndHexWithinThirtyTwoBits) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"0x0", true, 0},
        {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"0Xdeadbeef", true, 0xDEADBEEFu},
        {"0x00000000ff", true, 0xFF},
        {"0x100000000", false, 0},
        {"0x", false, 0},
        {"0xg", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1.5", false, 0},
        {"12a", false, 0},
        {"", false, 0},
        {"007", true, 7},
    };
    for (const Case& c : cases) {
        uint32_t value = 12345;
        bool ok = parse_u32(c.text, strlen(c.text), &value);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(ControlCommand, WellFormedRequests) {
    struct Case {
        const char* line;
        CommandKind kind;
        uint8_t index;
        uint32_t value0;
        uint32_t every_ms;
        uint8_t state;
        bool has_timeout;
        uint32_t timeout_ms;
    };
    const Case cases[] = {
        {"status", CommandKind::STATUS, 0, 0, 0, 0, false, 0},
        {"  status\t", CommandKind::STATUS, 0, 0, 0, 0, false, 0},
        {"get", CommandKind::GET, 0, 0, 0, 0, false, 0},
        {"set IN 0 1", CommandKind::SET_ONE, 0, 1, 0, 0, false, 0},
        {"set IN 9 0xFFFFFFFF", CommandKind::SET_ONE, 9, 0xFFFFFFFF, 0, 0, false, 0},
        {"set\tIN  3   4294967295", CommandKind::SET_ONE, 3, 4294967295u, 0, 0, false, 0},
        {"watch", CommandKind::WATCH, 0, 0, 0, 0, false, 0},
        {"watch 250", CommandKind::WATCH, 0, 0, 250, 0, false, 0},
        {"wait-state OPERATIONAL", CommandKind::WAIT_STATE, 0, 0, 0, 8, false, 0},
        {"wait-state op 5000", CommandKind::WAIT_STATE, 0, 0, 0, 8, true, 5000},
        {"wait-state SafeOP 0", CommandKind::WAIT_STATE, 0, 0, 0, 4, true, 0},
        {"wait-state preop", CommandKind::WAIT_STATE, 0, 0, 0, 2, false, 0},
        {"wait-state INIT", CommandKind::WAIT_STATE, 0, 0, 0, 1, false, 0},
        {"wait-state 255", CommandKind::WAIT_STATE, 0, 0, 0, 255, false, 0},
        {"wait-state 0x10 0x10", CommandKind::WAIT_STATE, 0, 0, 0, 16, true, 16},
        {"wait-out 3 0xCAFE", CommandKind::WAIT_OUT, 3, 0xCAFE, 0, 0, false, 0},
        {"wait-out\t9 4294967295 0", CommandKind::WAIT_OUT, 9, 4294967295u, 0, 0, true, 0},
        {"wait-in 0 7 5000", CommandKind::WAIT_IN, 0, 7, 0, 0, true, 5000},
    };
    for (const Case& c : cases) {
        Command command{};
        EXPECT_EQ(parse(c.line, &command), nullptr) << c.line;
        EXPECT_EQ(command.kind, c.kind) << c.line;
        if (c.kind == CommandKind::SET_ONE || c.kind == CommandKind::WAIT_OUT ||
            c.kind == CommandKind::WAIT_IN) {
            EXPECT_EQ(command.index, c.index) << c.line;
            EXPECT_EQ(command.values[0], c.value0) << c.line;
        }
        if (c.kind == CommandKind::WAIT_OUT || c.kind == CommandKind::WAIT_IN) {
            EXPECT_EQ(command.has_timeout, c.has_timeout) << c.line;
            EXPECT_EQ(command.timeout_ms, c.timeout_ms) << c.line;
        }
        if (c.kind == CommandKind::WATCH) {
            EXPECT_EQ(command.every_ms, c.every_ms) << c.line;
        }
        if (c.kind == CommandKind::WAIT_STATE) {
            EXPECT_EQ(command.state, c.state) << c.line;
            EXPECT_EQ(command.has_timeout, c.has_timeout) << c.line;
            EXPECT_EQ(command.timeout_ms, c.timeout_ms) << c.line;
        }
    }
}

TEST(ControlCommand, SetAllTakesTenValuesInOrder) {
    Command command{};
    ASSERT_EQ(parse("set IN 1 2 3 0x4 5 6 7 8 9 4294967295", &command), nullptr);
    EXPECT_EQ(command.kind, CommandKind::SET_ALL);
    const uint32_t expected[PD_WORDS] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 4294967295u};
    for (size_t i = 0; i < PD_WORDS; ++i)
        EXPECT_EQ(command.values[i], expected[i]) << i;
}

TEST(ControlCommand, BadRequestsGiveTheirErrorAndLeaveTheRecord) {
    struct Case {
        std::string line;
        const char* error;
    };
    const std::string too_many = "set IN 1 2 3 4 5 6 7 8 9 10 11";
    const Case cases[] = {
        {"", "empty request"},
        {"   \t ", "empty request"},
        {"STATUS", "unknown command (status, get, set, watch, wait-state, wait-out, wait-in)"},
        {"stat", "unknown command (status, get, set, watch, wait-state, wait-out, wait-in)"},
        {"status now", "status takes no arguments"},
        {"get 1", "get takes no arguments"},
        {"set", "usage: set IN INDEX VALUE | set IN V0 ... V9"},
        {"set OUT 0 1", "usage: set IN INDEX VALUE | set IN V0 ... V9"},
        {"set IN 0", "usage: set IN INDEX VALUE | set IN V0 ... V9"},
        {"set IN 0 1 2", "usage: set IN INDEX VALUE | set IN V0 ... V9"},
        {"set IN 1 2 3 4 5 6 7 8 9", "usage: set IN INDEX VALUE | set IN V0 ... V9"},
        {too_many, "too many arguments"},
        {"set IN 10 1", "word index must be 0 to 9"},
        {"set IN -1 1", "word index must be 0 to 9"},
        {"set IN 0 -1", "value must be a 32-bit number (decimal or 0x hex)"},
        {"set IN 0 4294967296", "value must be a 32-bit number (decimal or 0x hex)"},
        {"set IN 0 0x1FFFFFFFF", "value must be a 32-bit number (decimal or 0x hex)"},
        {"set IN 1 2 3 4 5 6 7 8 9 x", "value must be a 32-bit number (decimal or 0x hex)"},
        {"watch soon", "EVERY_MS must be a 32-bit number"},
        {"watch 1 2", "usage: watch [EVERY_MS]"},
        {"wait-state", "usage: wait-state NAME|NUMBER [TIMEOUT_MS]"},
        {"wait-state OP 1 2", "usage: wait-state NAME|NUMBER [TIMEOUT_MS]"},
        {"wait-state RUNNING", "unknown state (INIT, PreOP, SafeOP, OPERATIONAL or 0 to 255)"},
        {"wait-state 256", "unknown state (INIT, PreOP, SafeOP, OPERATIONAL or 0 to 255)"},
        {"wait-state OP never", "TIMEOUT_MS must be a 32-bit number"},
        {"wait-out", "usage: wait-out INDEX VALUE [TIMEOUT_MS]"},
        {"wait-out 3", "usage: wait-out INDEX VALUE [TIMEOUT_MS]"},
        {"wait-in 3 1 2 4", "usage: wait-in INDEX VALUE [TIMEOUT_MS]"},
        {"wait-out 10 1", "word index must be 0 to 9"},
        {"wait-in OUT 1", "word index must be 0 to 9"},
        {"wait-out 3 0x1FFFFFFFF", "value must be a 32-bit number (decimal or 0x hex)"},
        {"wait-in 3 1 soon", "TIMEOUT_MS must be a 32-bit number"},
        {"wait-outs 3 1",
         "unknown command (status, get, set, watch, wait-state, wait-out, wait-in)"},
        {std::string("status\0", 7), "request holds a byte that is not printable text"},
        {std::string("get\x1b"), "request holds a byte that is not printable text"},
        {std::string("get\r"), "request holds a byte that is not printable text"},
        {std::string("set IN 0 \xc3\xa9"), "request holds a byte that is not printable text"},
    };
    for (const Case& c : cases) {
        Command command{};
        command.kind = CommandKind::WATCH;
        command.every_ms = 77;
        const char* error = parse(c.line, &command);
        ASSERT_NE(error, nullptr) << c.line;
        EXPECT_STREQ(error, c.error) << c.line;
        EXPECT_EQ(command.kind, CommandKind::WATCH) << c.line;
        EXPECT_EQ(command.every_ms, 77u) << c.line;
    }
}

TEST(ControlCommand, StateNames) {
    EXPECT_STREQ(state_name(1), "INIT");
    EXPECT_STREQ(state_name(2), "PreOP");
    EXPECT_STREQ(state_name(4), "SafeOP");
    EXPECT_STREQ(state_name(8), "OPERATIONAL");
    for (int value : {0, 3, 5, 9, 255})
        EXPECT_EQ(state_name(static_cast<uint8_t>(value)), nullptr) << value;
}

std::string written(void (*build)(JsonWriter*), size_t capacity = 512) {
    std::vector<char> buffer(capacity);
    JsonWriter w = json_begin(buffer.data(), buffer.size());
    build(&w);
    size_t n = json_finish(&w);
    return std::string(buffer.data(), n);
}

TEST(ControlJson, WritesOneObjectOnOneLine) {
    struct Case {
        void (*build)(JsonWriter*);
        const char* expected;
    };
    const Case cases[] = {
        {[](JsonWriter*) {}, "{}\n"},
        {[](JsonWriter* w) {
             json_key(w, "ok");
             json_bool(w, true);
         },
         "{\"ok\":true}\n"},
        {[](JsonWriter* w) {
             json_key(w, "ok");
             json_bool(w, false);
             json_key(w, "n");
             json_uint(w, 18446744073709551615ull);
             json_key(w, "z");
             json_null(w);
         },
         "{\"ok\":false,\"n\":18446744073709551615,\"z\":null}\n"},
        {[](JsonWriter* w) {
             const uint32_t words[3] = {0, 4294967295u, 7};
             json_key(w, "a");
             json_u32_array(w, words, 3);
             json_key(w, "e");
             json_u32_array(w, words, 0);
             json_key(w, "b");
             json_uint(w, 1);
         },
         "{\"a\":[0,4294967295,7],\"e\":[],\"b\":1}\n"},
        {[](JsonWriter* w) {
             json_key(w, "o");
             json_open_object(w);
             json_key(w, "x");
             json_uint(w, 1);
             json_key(w, "y");
             json_uint(w, 2);
             json_close_object(w);
             json_key(w, "p");
             json_open_object(w);
             json_close_object(w);
             json_key(w, "q");
             json_bool(w, true);
         },
         "{\"o\":{\"x\":1,\"y\":2},\"p\":{},\"q\":true}\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.build), c.expected);
}

TEST(ControlJson, EscapesEveryByteThatJsonForbidsOrThatIsNotAscii) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", "\"plain text\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\n\r\t\b\f", "\"\\u000a\\u000d\\u0009\\u0008\\u000c\""},
        {"\x7f\x80\xff", "\"\\u007f\\u0080\\u00ff\""},
        {" ~", "\" ~\""},
    };
    for (const Case& c : cases) {
        std::array<char, 256> buffer;
        JsonWriter w = json_begin(buffer.data(), buffer.size());
        json_key(&w, "t");
        json_text(&w, c.text.data(), c.text.size());
        size_t n = json_finish(&w);
        std::string line(buffer.data(), n);
        EXPECT_EQ(line, "{\"t\":" + c.expected + "}\n");
        // And read back by an independent reader: the same bytes.
        auto value = parse_json(line);
        ASSERT_TRUE(value.has_value()) << line;
        EXPECT_EQ((*value)["t"].text, c.text);
    }
}

TEST(ControlJson, CStringStopsAtItsZeroOrItsLimit) {
    const char type[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no zero byte
    std::array<char, 64> buffer;
    JsonWriter w = json_begin(buffer.data(), buffer.size());
    json_key(&w, "t");
    json_cstring(&w, type, sizeof type);
    json_key(&w, "u");
    json_cstring(&w, "xy\0z", 10);
    EXPECT_EQ(std::string(buffer.data(), json_finish(&w)), "{\"t\":\"abcdef\",\"u\":\"xy\"}\n");
}

TEST(ControlJson, AReplyThatDoesNotFitIsReportedNotCut) {
    for (size_t capacity : {0, 1, 5, 12, 13}) {
        std::vector<char> buffer(capacity + 1, '#');
        JsonWriter w = json_begin(buffer.data(), capacity);
        json_key(&w, "ok");
        json_bool(&w, true);  // {"ok":true}\n is 12 bytes
        json_key(&w, "x");
        json_uint(&w, 0);
        EXPECT_EQ(json_finish(&w), 0u) << capacity;
        EXPECT_EQ(buffer[capacity], '#') << "written beyond the capacity " << capacity;
    }
    std::array<char, 18> exact;
    JsonWriter w = json_begin(exact.data(), exact.size());
    json_key(&w, "ok");
    json_bool(&w, true);
    json_key(&w, "x");
    json_uint(&w, 0);
    EXPECT_EQ(json_finish(&w), 18u);
}

TEST(ControlRoundTrip, LastMedianAndNinetyNinthPercentile) {
    static RoundTripRing ring;
    round_trip_clear(&ring);
    EXPECT_EQ(round_trip_figures(ring).count, 0u);

    round_trip_add(&ring, 40);
    RoundTripFigures one = round_trip_figures(ring);
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.last_us, 40u);
    EXPECT_EQ(one.median_us, 40u);
    EXPECT_EQ(one.p99_us, 40u);

    // 1..100 in a shuffled order: median 50, 99th percentile 99, last 13.
    round_trip_clear(&ring);
    for (uint32_t i = 0; i < 100; ++i)
        round_trip_add(&ring, (i * 37 + 14) % 100 + 1);
    round_trip_add(&ring, 13);
    RoundTripFigures hundred = round_trip_figures(ring);
    EXPECT_EQ(hundred.count, 101u);
    EXPECT_EQ(hundred.last_us, 13u);
    EXPECT_EQ(hundred.median_us, 50u);
    EXPECT_EQ(hundred.p99_us, 99u);
}

TEST(ControlRoundTrip, KeepsOnlyTheLastThousand) {
    static RoundTripRing ring;
    round_trip_clear(&ring);
    // 500 slow exchanges, then 1,000 fast ones: the slow ones are gone.
    for (int i = 0; i < 500; ++i)
        round_trip_add(&ring, 1000000);
    for (uint32_t i = 1; i <= 1000; ++i)
        round_trip_add(&ring, i);
    RoundTripFigures f = round_trip_figures(ring);
    EXPECT_EQ(f.count, 1000u);
    EXPECT_EQ(f.last_us, 1000u);
    EXPECT_EQ(f.median_us, 500u);
    EXPECT_EQ(f.p99_us, 990u);
}

}  // namespace
