// The disk model of the crash checker. Given the log of what the store did,
// it gives every state the disk may be in after a crash at a point of the
// log: each operation made durable by a later barrier on its file (or on
// the directory, for an entry) is there; of the others, any may be there
// or not, and a data write may be torn at any 512-byte sector boundary.
// Operations before a barrier that failed are never trusted: the system
// may have dropped them, whatever barrier follows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "recorder.h"

constexpr int64_t SECTOR = 512;

// The flash file and the journal, as a crash left them.
struct Disk {
    std::array<bool, MODEL_FILES> exists{};
    std::array<Bytes, MODEL_FILES> content;
};

// Of one operation: which of its sectors reached the disk (bit i: its i-th
// sector); an operation that is not a write has one "sector".
using Variant = uint64_t;

struct Bounds {
    size_t recent = 3;   // the last pending operations crossed with all their variants
    size_t samples = 8;  // states drawn at random beyond those, per point
};

// Prepares the model for the log of g_rec, starting from initial.
void model_start(const Disk& initial);

// Calls check(disk) for each state the disk may be in when the store has
// made the first p operations of the log. Gives the number of states.
size_t model_states(size_t p, const Bounds& bounds, std::mt19937_64& random,
                    const std::function<void(const Disk&)>& check);
