// The live dashboard: banner, device identity and state, both sets of ten
// process-data words redrawn in place, keys that change the words sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t STATE_TEXT_SIZE = 13;

// Text of a device state value that has no name.
extern std::array<char, STATE_TEXT_SIZE> g_state_text;

// The text shown for a device state value.
const char* state_text(uint8_t device_state);

// Runs the dashboard on the calling thread until the user leaves with x or X
// (also while a reply is awaited), or the process-data channel cannot be
// opened or an exchange fails. Every way out after the banner leaves the
// cursor shown, the attributes off and the cursor below the last block.
void dashboard_run();
