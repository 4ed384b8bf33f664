// The live dashboard: banner, device identity and state, both sets of ten
// process-data words redrawn in place, keys that change the words sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/messages.h"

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

// How a dashboard session ended.
enum class DashboardEnd {
    left,           // x or X; the channel is closed
    failed,         // an exchange failed, its message printed; the channel stays open
    firmware_gone,  // see FirmwareLoss; the channel stays open, nothing printed
};

// Which endpoint a firmware that went away was seen on, and how: error 0
// for a hang-up, else the errno of the failed send or receive.
struct FirmwareLoss {
    uint32_t remote_ept;
    int error;
};

// The dashboard of dashboard_run on a process-data channel that is already
// open, over the caller's request record: its LINUX_IN words are the
// caller's, kept from one session to the next. With loss null it ends as
// dashboard_run does. With loss given, a firmware that goes away (the
// channel hung up, a send or receive failing as ept_error_is_gone says, or
// the service thread's endpoint lost, see g_service_loss) ends the session
// with firmware_gone and *loss filled in, the terminal given back as after
// a failed exchange; a reply that is merely wrong still ends it as failed.
DashboardEnd dashboard_session(PdRequest* request, FirmwareLoss* loss);
