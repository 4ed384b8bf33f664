// The control socket in the running program: opened at start (the path of
// --control, else the default for the core), its descriptors joined to
// every wait of the main thread, every exchange handed to it, `set`
// writing the words that the next exchange sends (the exchange's request,
// which the dashboard shows and its keys change too: the last change wins),
// and the socket file removed at the end, also when a stop signal ends the
// run.
#pragma once

#include <array>
#include <cstddef>

#include "exchange/front_end.h"
#include "service/service.h"

// 107 characters at most, as a socket address holds, and the zero.
constexpr size_t CONTROL_PATH_SIZE = 108;

struct ControlSettings {
    // --control: the control socket's path; empty for the default (see
    // control/socket_path.h).
    std::array<char, CONTROL_PATH_SIZE> control_path{};
};

// Opens the socket of the run whose exchanges are `exchange` and whose
// service shows `service` (both outlive the socket); 0 also when there is
// none to open (no path given and no default for the core). 1 when it
// cannot be opened, its line printed: the run is not to start.
int control_run_start(const ControlSettings& settings, int remote_proc_id, Exchange* exchange,
                      const ServiceView* service);

// The front end as the run is to use it: `inner`, with the firmware's
// presence, the waiting reason and the reconnects noted for status.
FrontEnd control_front_end(const FrontEnd& inner);

// Closes the socket and every client, and removes the socket file.
void control_run_stop();
