// The run with -r: the firmware waited for at start and again whenever it
// goes away (a restart), the service started afresh and the dashboard
// resumed, with the user's LINUX_IN words, each time it is back.
#pragma once

// How often a missing firmware is looked for.
constexpr int RETRY_MS = 200;

// From the library's initialisation to the end of the run, on the main
// thread with the terminal raw, in place of main's own sequence. While the
// firmware is not there, one waiting line ("Waiting for the firmware...
// (<reason>)") stands for the whole wait, the library and the endpoints
// are tried again every RETRY_MS, and x or X leaves. Gives main's exit
// status: 0.
int run_reconnecting();
