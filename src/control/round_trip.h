// The process-data round trip (request sent to reply received) of the last
// 1,000 exchanges: last, median and 99th percentile, in microseconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t ROUND_TRIP_SAMPLES = 1000;

struct RoundTripRing {
    std::array<uint32_t, ROUND_TRIP_SAMPLES> samples;
    size_t next;   // where the next sample goes
    size_t count;  // samples held, at most ROUND_TRIP_SAMPLES
};

struct RoundTripFigures {
    size_t count;  // 0: no exchange yet, the figures mean nothing
    uint32_t last_us;
    uint32_t median_us;
    uint32_t p99_us;
};

void round_trip_clear(RoundTripRing* ring);
void round_trip_add(RoundTripRing* ring, uint32_t us);
// The figures over the samples held (nearest-rank percentiles).
RoundTripFigures round_trip_figures(const RoundTripRing& ring);
