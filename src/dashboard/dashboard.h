// The live dashboard: banner, device identity and state, both sets of ten
// process-data words redrawn in place, keys that change the words sent.
// Drawing and keys live here; the exchange itself is exchange/exchange.h's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/messages.h"
#include "exchange/front_end.h"

constexpr size_t STATE_TEXT_SIZE = 13;

// The text shown for a device state value. A value without a name is
// written into a buffer of STATE_TEXT_SIZE that the next call reuses.
const char* state_text(uint8_t device_state);

// The dashboard as a front end of the run (see exchange/front_end.h): begin
// switches the terminal to raw mode; the session draws the banner, then
// cycles until the user leaves with x or X (also while a reply is awaited)
// or an exchange fails; the waiting line is "Waiting for the firmware...
// (<reason>)"; the pause watches the keyboard, x or X ends the run. Every
// way out of a session leaves the cursor shown, the attributes off and the
// cursor below the last block.
extern const FrontEnd DASHBOARD_FRONT_END;

// The session of DASHBOARD_FRONT_END, on the exchange's open process-data
// channel; the words sent are the exchange's request's.
SessionEnd dashboard_session(Exchange* exchange, FirmwareLoss* loss);

// A session in two steps, for a caller that runs the cycles itself (a
// benchmark): dashboard_begin draws the banner and starts a new screen;
// each dashboard_cycle is one cycle exactly as the session runs it
// (exchange with the keyboard watched, the block drawn, one key, the idle
// wait for a key up to the exchange's period). True while the session goes on; false
// when it has ended, *end saying how (the terminal given back as the
// session gives it back).
void dashboard_begin();
bool dashboard_cycle(Exchange* exchange, FirmwareLoss* loss, SessionEnd* end);
