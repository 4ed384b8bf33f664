#include "control/round_trip.h"

#include <algorithm>

void round_trip_clear(RoundTripRing* ring) {
    ring->next = 0;
    ring->count = 0;
}

void round_trip_add(RoundTripRing* ring, uint32_t us) {
    ring->samples[ring->next] = us;
    ring->next = (ring->next + 1) % ROUND_TRIP_SAMPLES;
    if (ring->count < ROUND_TRIP_SAMPLES)
        ++ring->count;
}

RoundTripFigures round_trip_figures(const RoundTripRing& ring) {
    RoundTripFigures figures{};
    figures.count = ring.count;
    if (ring.count == 0)
        return figures;
    figures.last_us = ring.samples[(ring.next + ROUND_TRIP_SAMPLES - 1) % ROUND_TRIP_SAMPLES];
    // Sorted on a copy: asked for now and then (status), never per exchange.
    std::array<uint32_t, ROUND_TRIP_SAMPLES> sorted;
    // The held samples are the first `count` slots until the ring wraps, and
    // all of them after.
    std::copy_n(ring.samples.begin(), ring.count, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(ring.count));
    // Nearest rank: the smallest sample with at least p of them at or below.
    auto rank = [&](size_t percent) {
        size_t r = (percent * ring.count + 99) / 100;
        return sorted[r == 0 ? 0 : r - 1];
    };
    figures.median_us = rank(50);
    figures.p99_us = rank(99);
    return figures;
}
