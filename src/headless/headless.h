// The headless front end (--headless): a board service. No terminal is
// touched, nothing is drawn, standard input is never read. It exchanges
// process data at the exchange's pace with the words of its request (zero
// unless another part of the program sets them), logs its events on
// standard error (log/log.h), tells the service manager how it is
// (notify/sd_notify.h), and ends on SIGTERM, SIGINT or SIGHUP (unless
// ignored at start) with status 0.
#pragma once

#include "exchange/front_end.h"

// Exit status when the run cannot go on.
constexpr int HEADLESS_CANNOT_GO_ON = 2;

extern const FrontEnd HEADLESS_FRONT_END;

// True once a stop signal has come.
bool headless_stop_requested();
