// A front end: what the run shows and how it is driven while the firmware
// is served. The start/stop sequence (app/sequence.h) is the same for all;
// main chooses one front end at start.
#pragma once

#include "exchange/exchange.h"

// How a session ended.
enum class SessionEnd {
    left,           // the user (or the program's own stop) ended the run
    failed,         // an exchange failed, its message printed
    firmware_gone,  // see FirmwareLoss; only when the session watched for it
};

struct FrontEnd {
    // Before the library is initialised: takes what the front end needs
    // (the dashboard switches the terminal to raw mode).
    void (*begin)();
    // Runs on the main thread with both channels open (the exchange's own
    // and the service's) and the service started (or not), until it ends.
    // With loss given, a firmware that goes away ends it with firmware_gone
    // and *loss filled in; with loss null (a plain run) it ends when the
    // user leaves or an exchange fails.
    SessionEnd (*session)(Exchange* exchange, FirmwareLoss* loss);
    // One line: the firmware is not there (lost false), or went away
    // (lost true), and why.
    void (*show_waiting)(const char* reason, bool lost);
    // Waits up to ms milliseconds before the next look for the firmware;
    // false when the run is to end instead.
    bool (*pause)(int ms);
    // The run's exit status when a session failed (an exchange failed, its
    // message printed).
    int status_after_failure;
    // The exchanges read a reply already there without the wait (see
    // Exchange::takes_early_replies).
    bool takes_early_replies;
};
