#include "exporter/exposition.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The widest any escaped byte gets: U+FFFD for a byte outside UTF-8.
constexpr size_t ESCAPED_BYTE_MAX = 3;
constexpr size_t U64_DIGITS = 20;
constexpr size_t SECONDS_MAX = U64_DIGITS + 1;  // a point among the digits
// Any one sample line: the longest name, a core label as long as a socket
// path can be, the identity texts, the fixed labels and a value.
constexpr size_t LINE_MAX = 64 + (sizeof("core=\"\",") + TARGET_PATH_SIZE * ESCAPED_BYTE_MAX) +
                            (sizeof("type=\"\",") + READING_TYPE_SIZE * ESCAPED_BYTE_MAX) +
                            (sizeof("version=\"\",") + READING_VERSION_SIZE * ESCAPED_BYTE_MAX) +
                            64 + SECONDS_MAX + U64_DIGITS;
// Per companion: up, firmware_present, device_state, device_info, six
// counters, two quantiles, twenty words.
constexpr size_t LINES_PER_TARGET = 4 + 6 + 2 + 2 * PD_WORDS;
// HELP and TYPE lines of every family and build_info.
constexpr size_t HEADERS_MAX = 8192;

struct Writer {
    char* out;
    size_t capacity;
    size_t length;
    bool overflow;
};

void put(Writer* w, std::string_view text) {
    if (w->overflow || w->capacity - w->length < text.size()) {
        w->overflow = true;
        return;
    }
    memcpy(w->out + w->length, text.data(), text.size());
    w->length += text.size();
}

void put_u64(Writer* w, uint64_t value) {
    std::array<char, U64_DIGITS> digits;
    auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    put(w, std::string_view(digits.data(), static_cast<size_t>(result.ptr - digits.data())));
}

void put_escaped(Writer* w, const char* value, size_t length) {
    if (w->overflow)
        return;
    size_t n = escape_label_value(value, length, w->out + w->length, w->capacity - w->length);
    if (n == 0 && length > 0)
        w->overflow = true;
    w->length += n;
}

void put_label(Writer* w, std::string_view name, const char* value, size_t length) {
    put(w, name);
    put(w, "=\""sv);
    put_escaped(w, value, length);
    put(w, "\""sv);
}

// name{core="..."
void open_sample(Writer* w, std::string_view name, const Target& target) {
    put(w, name);
    put(w, "{"sv);
    put_label(w, "core"sv, target.label.data(), strlen(target.label.data()));
}

void close_sample_u64(Writer* w, uint64_t value) {
    put(w, "} "sv);
    put_u64(w, value);
    put(w, "\n"sv);
}

void family(Writer* w, std::string_view name, std::string_view type, std::string_view help) {
    put(w, "# HELP "sv);
    put(w, name);
    put(w, " "sv);
    put(w, help);
    put(w, "\n# TYPE "sv);
    put(w, name);
    put(w, " "sv);
    put(w, type);
    put(w, "\n"sv);
}

struct CounterFamily {
    std::string_view name;
    std::string_view help;
    uint64_t CoreReading::*field;
};
constexpr std::array<CounterFamily, 6> COUNTER_FAMILIES{{
    {"ecat_exchanges_total"sv,
     "Process-data exchanges with the firmware since the companion started."sv,
     &CoreReading::exchanges},
    {"ecat_failed_exchanges_total"sv,
     "Process-data exchanges that failed since the companion started."sv,
     &CoreReading::failed_exchanges},
    {"ecat_reconnects_total"sv, "Times the firmware came back after it had gone."sv,
     &CoreReading::reconnects},
    {"ecat_nvm_reads_total"sv, "NVM read requests of the firmware served."sv,
     &CoreReading::nvm_reads},
    {"ecat_nvm_writes_total"sv, "NVM write requests of the firmware stored."sv,
     &CoreReading::nvm_writes},
    {"ecat_refused_requests_total"sv, "Service requests of the firmware refused."sv,
     &CoreReading::refused_requests},
}};

// Length of the UTF-8 sequence that starts at bytes[0] (of `left` bytes),
// or 0 when it is not a valid, shortest one.
size_t utf8_sequence(const uint8_t* bytes, size_t left) {
    uint8_t b = bytes[0];
    if (b < 0x80)
        return 1;
    size_t n = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (bytes[i] & 0x3Fu);
    }
    // Overlong forms, surrogates and beyond U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp < 0xE000))
        return 0;
    return n;
}

}  // namespace

size_t exposition_capacity() { return HEADERS_MAX + MAX_TARGETS * LINES_PER_TARGET * LINE_MAX; }

size_t escape_label_value(const char* value, size_t length, char* out, size_t capacity) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value);
    size_t used = 0;
    auto emit = [&](const char* text, size_t n) {
        if (capacity - used < n)
            return false;
        memcpy(out + used, text, n);
        used += n;
        return true;
    };
    for (size_t i = 0; i < length;) {
        bool ok = true;
        size_t n = utf8_sequence(bytes + i, length - i);
        if (n == 0) {
            ok = emit("\xEF\xBF\xBD", 3);
            n = 1;
        } else if (value[i] == '\\') {
            ok = emit("\\\\", 2);
        } else if (value[i] == '"') {
            ok = emit("\\\"", 2);
        } else if (value[i] == '\n') {
            ok = emit("\\n", 2);
        } else {
            ok = emit(value + i, n);
        }
        if (!ok)
            return 0;
        i += n;
    }
    return used;
}

size_t format_seconds(uint64_t microseconds, char* out, size_t capacity) {
    std::array<char, SECONDS_MAX + 1> text;
    auto result = std::to_chars(text.data(), text.data() + U64_DIGITS, microseconds / 1000000);
    size_t n = static_cast<size_t>(result.ptr - text.data());
    uint64_t fraction = microseconds % 1000000;
    if (fraction != 0) {
        text[n++] = '.';
        for (uint64_t unit = 100000; fraction != 0; unit /= 10) {
            text[n++] = static_cast<char>('0' + fraction / unit);
            fraction %= unit;
        }
    }
    if (n > capacity)
        return 0;
    memcpy(out, text.data(), n);
    return n;
}

size_t write_exposition(const TargetList& list, const CoreReading* readings, const char* version,
                        char* out, size_t capacity) {
    Writer w{out, capacity, 0, false};
    const size_t n = list.count;

    family(&w, "ecat_up"sv, "gauge"sv,
           "Whether the companion's control socket answered this scrape (1) or not (0)."sv);
    for (size_t i = 0; i < n; ++i) {
        open_sample(&w, "ecat_up"sv, list.targets[i]);
        close_sample_u64(&w, readings[i].up ? 1 : 0);
    }

    family(&w, "ecat_firmware_present"sv, "gauge"sv,
           "Whether the firmware is there (1) or the companion waits for it (0)."sv);
    for (size_t i = 0; i < n; ++i) {
        if (!readings[i].up)
            continue;
        open_sample(&w, "ecat_firmware_present"sv, list.targets[i]);
        close_sample_u64(&w, readings[i].firmware_present ? 1 : 0);
    }

    family(
        &w, "ecat_device_state"sv, "gauge"sv,
        "EtherCAT state of the last exchange: 1 INIT, 2 PreOP, 4 SafeOP, 8 OPERATIONAL, 255 not available."sv);
    for (size_t i = 0; i < n; ++i) {
        if (!readings[i].up || !readings[i].has_state)
            continue;
        open_sample(&w, "ecat_device_state"sv, list.targets[i]);
        close_sample_u64(&w, readings[i].state);
    }

    family(
        &w, "ecat_device_info"sv, "gauge"sv,
        "The device's identity from the handshake: type and version (empty before the handshake)."sv);
    for (size_t i = 0; i < n; ++i) {
        const CoreReading& r = readings[i];
        if (!r.up)
            continue;
        open_sample(&w, "ecat_device_info"sv, list.targets[i]);
        put(&w, ","sv);
        put_label(&w, "type"sv, r.type.data(), r.type_length);
        put(&w, ","sv);
        put_label(&w, "version"sv, r.version.data(), r.version_length);
        close_sample_u64(&w, 1);
    }

    for (const CounterFamily& counter : COUNTER_FAMILIES) {
        family(&w, counter.name, "counter"sv, counter.help);
        for (size_t i = 0; i < n; ++i) {
            if (!readings[i].up)
                continue;
            open_sample(&w, counter.name, list.targets[i]);
            close_sample_u64(&w, readings[i].*counter.field);
        }
    }

    family(
        &w, "ecat_round_trip_seconds"sv, "summary"sv,
        "Process-data round trip, request sent to reply read, over the companion's last 1000 exchanges (NaN before the first)."sv);
    for (size_t i = 0; i < n; ++i) {
        const CoreReading& r = readings[i];
        if (!r.up)
            continue;
        const std::pair<std::string_view, uint64_t> quantiles[] = {
            {"0.5"sv, r.round_trip_median_us}, {"0.99"sv, r.round_trip_p99_us}};
        for (const auto& [quantile, us] : quantiles) {
            open_sample(&w, "ecat_round_trip_seconds"sv, list.targets[i]);
            put(&w, ",quantile=\""sv);
            put(&w, quantile);
            put(&w, "\"} "sv);
            if (r.round_trip_samples == 0) {
                put(&w, "NaN"sv);
            } else {
                std::array<char, SECONDS_MAX> seconds;
                put(&w, std::string_view(seconds.data(),
                                         format_seconds(us, seconds.data(), seconds.size())));
            }
            put(&w, "\n"sv);
        }
    }

    family(
        &w, "ecat_process_data_word"sv, "gauge"sv,
        "Process-data words of the last exchange: direction in, sent to the device (LINUX_IN); out, sent by it (LINUX_OUT)."sv);
    for (size_t i = 0; i < n; ++i) {
        const CoreReading& r = readings[i];
        if (!r.up || !r.has_exchange)
            continue;
        const std::pair<std::string_view, const uint32_t*> directions[] = {
            {"in"sv, r.linux_in.data()}, {"out"sv, r.linux_out.data()}};
        for (const auto& [direction, words] : directions) {
            for (uint32_t index = 0; index < PD_WORDS; ++index) {
                open_sample(&w, "ecat_process_data_word"sv, list.targets[i]);
                put(&w, ",direction=\""sv);
                put(&w, direction);
                put(&w, "\",index=\""sv);
                put_u64(&w, index);
                put(&w, "\""sv);
                close_sample_u64(&w, words[index]);
            }
        }
    }

    family(&w, "ecat_build_info"sv, "gauge"sv, "The exporter's version."sv);
    put(&w, "ecat_build_info{"sv);
    put_label(&w, "version"sv, version, strlen(version));
    put(&w, "} 1\n"sv);
    return w.overflow ? 0 : w.length;
}
