#include "exporter/reading.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "exporter/json_reader.h"

namespace {

using namespace std::string_view_literals;

// The members a status reply must have, as bits.
enum : uint32_t {
    HAS_TYPE = 1u << 0,
    HAS_VERSION = 1u << 1,
    HAS_FIRMWARE = 1u << 2,
    HAS_STATE = 1u << 3,
    HAS_COUNTERS = 1u << 4,
    HAS_ROUND_TRIP = 1u << 5,
    STATUS_COMPLETE = (1u << 6) - 1,
};

struct Counter {
    std::string_view key;
    uint64_t CoreReading::*field;
};
constexpr std::array<Counter, 6> COUNTERS{{
    {"exchanges"sv, &CoreReading::exchanges},
    {"failed_exchanges"sv, &CoreReading::failed_exchanges},
    {"nvm_reads"sv, &CoreReading::nvm_reads},
    {"nvm_writes"sv, &CoreReading::nvm_writes},
    {"refused_requests"sv, &CoreReading::refused_requests},
    {"reconnects"sv, &CoreReading::reconnects},
}};

bool read_counters(JsonCursor* c, CoreReading* reading) {
    if (!json_object_begin(c))
        return false;
    uint32_t seen = 0;
    std::string_view key;
    while (json_next_key(c, &key)) {
        bool known = false;
        for (size_t i = 0; i < COUNTERS.size(); ++i) {
            if (key != COUNTERS[i].key)
                continue;
            if (!json_read_u64(c, &(reading->*COUNTERS[i].field)))
                return false;
            seen |= 1u << i;
            known = true;
        }
        if (!known && !json_skip_value(c))
            return false;
    }
    return !c->failed && seen == (1u << COUNTERS.size()) - 1;
}

// A figure of the round trip: a number, or null before the first sample.
bool read_figure(JsonCursor* c, uint64_t* out) {
    if (json_take_null(c)) {
        *out = 0;
        return true;
    }
    return json_read_u64(c, out);
}

bool read_round_trip(JsonCursor* c, CoreReading* reading) {
    if (!json_object_begin(c))
        return false;
    bool have_samples = false;
    std::string_view key;
    while (json_next_key(c, &key)) {
        bool ok = true;
        if (key == "samples"sv) {
            ok = json_read_u64(c, &reading->round_trip_samples);
            have_samples = ok;
        } else if (key == "median"sv) {
            ok = read_figure(c, &reading->round_trip_median_us);
        } else if (key == "p99"sv) {
            ok = read_figure(c, &reading->round_trip_p99_us);
        } else {
            ok = json_skip_value(c);
        }
        if (!ok)
            return false;
    }
    return !c->failed && have_samples;
}

}  // namespace

void reading_down(CoreReading* reading, const char* format, ...) {
    reading->up = false;
    va_list args;
    va_start(args, format);
    vsnprintf(reading->reason.data(), reading->reason.size(), format, args);
    va_end(args);
}

void read_status_reply(const char* line, size_t length, CoreReading* reading) {
    reading->up = false;
    JsonCursor c = json_cursor(line, length);
    if (!json_object_begin(&c)) {
        reading_down(reading, "a status reply that is not JSON");
        return;
    }
    bool have_ok = false;
    bool ok = false;
    bool have_error = false;
    std::array<char, READING_REASON_SIZE - 1> error{};
    size_t error_length = 0;
    uint32_t seen = 0;
    bool good = true;
    std::string_view key;
    while (good && json_next_key(&c, &key)) {
        if (key == "ok"sv) {
            good = have_ok = json_read_bool(&c, &ok);
        } else if (key == "error"sv) {
            good = have_error = json_read_text(&c, error.data(), error.size(), &error_length);
        } else if (key == "type"sv) {
            good = json_read_text(&c, reading->type.data(), reading->type.size(),
                                  &reading->type_length);
            seen |= HAS_TYPE;
        } else if (key == "version"sv) {
            good = json_read_text(&c, reading->version.data(), reading->version.size(),
                                  &reading->version_length);
            seen |= HAS_VERSION;
        } else if (key == "firmware"sv) {
            std::array<char, 8> text{};
            size_t n = 0;
            good = json_read_text(&c, text.data(), text.size(), &n);
            std::string_view value(text.data(), n);
            good = good && (value == "present"sv || value == "waiting"sv);
            reading->firmware_present = value == "present"sv;
            seen |= HAS_FIRMWARE;
        } else if (key == "state"sv) {
            uint64_t state = 0;
            reading->has_state = !json_take_null(&c);
            if (reading->has_state) {
                good = json_read_u64(&c, &state) && state <= 255;
                reading->state = static_cast<uint8_t>(state);
            }
            seen |= HAS_STATE;
        } else if (key == "counters"sv) {
            good = read_counters(&c, reading);
            seen |= HAS_COUNTERS;
        } else if (key == "round_trip_us"sv) {
            good = read_round_trip(&c, reading);
            seen |= HAS_ROUND_TRIP;
        } else {
            good = json_skip_value(&c);
        }
    }
    if (!good || c.failed || !json_at_end(&c)) {
        reading_down(reading, "a status reply that cannot be read");
    } else if (!have_ok) {
        reading_down(reading, "a status reply without \"ok\"");
    } else if (!ok) {
        if (have_error && error_length > 0)
            reading_down(reading, "%.*s", static_cast<int>(error_length), error.data());
        else
            reading_down(reading, "an error reply without its text");
    } else if (seen != STATUS_COMPLETE) {
        reading_down(reading, "a status reply that lacks a member");
    } else {
        reading->up = true;
        reading->reason[0] = '\0';
    }
}

void read_get_reply(const char* line, size_t length, CoreReading* reading) {
    reading->has_exchange = false;
    JsonCursor c = json_cursor(line, length);
    if (!json_object_begin(&c))
        return;
    bool ok = false;
    bool have_in = false;
    bool have_out = false;
    std::array<uint32_t, PD_WORDS> in{};
    std::array<uint32_t, PD_WORDS> out{};
    std::string_view key;
    bool good = true;
    while (good && json_next_key(&c, &key)) {
        if (key == "ok"sv) {
            good = json_read_bool(&c, &ok);
        } else if (key == "linux_in"sv) {
            good = have_in = json_read_u32_array(&c, in.data(), in.size());
        } else if (key == "linux_out"sv) {
            good = have_out = json_read_u32_array(&c, out.data(), out.size());
        } else {
            good = json_skip_value(&c);
        }
    }
    if (!good || !json_at_end(&c) || !ok || !have_in || !have_out)
        return;
    reading->linux_in = in;
    reading->linux_out = out;
    reading->has_exchange = true;
}
