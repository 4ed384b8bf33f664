// What one companion told in one scrape: its `status` reply and the last
// exchange (`get`), read from the control socket's JSON lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/messages.h"

constexpr size_t READING_REASON_SIZE = 128;
// The identity texts as the control socket sends them: at most the
// handshake's fields, each byte of them escaped or not.
constexpr size_t READING_TYPE_SIZE = DEVICE_TYPE_LEN;
constexpr size_t READING_VERSION_SIZE = DEVICE_VERSION_LEN;

struct CoreReading {
    bool up;                                       // the status reply came and was read
    std::array<char, READING_REASON_SIZE> reason;  // why not, to a zero byte

    bool firmware_present;
    bool has_state;  // a state once there was an exchange
    uint8_t state;
    std::array<char, READING_TYPE_SIZE> type;
    size_t type_length;
    std::array<char, READING_VERSION_SIZE> version;
    size_t version_length;

    uint64_t exchanges;
    uint64_t failed_exchanges;
    uint64_t nvm_reads;
    uint64_t nvm_writes;
    uint64_t refused_requests;
    uint64_t reconnects;

    uint64_t round_trip_samples;  // 0: no round trip yet, the figures mean nothing
    uint64_t round_trip_median_us;
    uint64_t round_trip_p99_us;

    bool has_exchange;  // `get` answered with an exchange
    std::array<uint32_t, PD_WORDS> linux_in;
    std::array<uint32_t, PD_WORDS> linux_out;
};

// Reads a status reply (one line, its line feed aside) into *reading and
// sets `up`. An error reply, or a reply that is not the control socket's
// status, leaves `up` false with the reason.
void read_status_reply(const char* line, size_t length, CoreReading* reading);

// Reads a get reply: the words of the last exchange, or nothing when there
// was none yet ("no exchange yet") or the reply cannot be read.
void read_get_reply(const char* line, size_t length, CoreReading* reading);

// Marks the reading down with a reason (printf-style).
__attribute__((format(printf, 2, 3))) void reading_down(CoreReading* reading, const char* format,
                                                        ...);
