// The program's settings: one record, filled by the command line and read
// everywhere else as a const reference or a value. Each module declares the
// settings it reads in its own folder; the record gathers them and main
// hands each module its part.
#pragma once

#include "control/in_run.h"
#include "exchange/exchange.h"
#include "link/endpoint.h"
#include "service/service.h"

struct Config {
    // -r: wait for a firmware that is not there yet, and for it again when
    // it goes away (a restart), instead of ending.
    bool reconnect = false;
    // --headless: no terminal, no screen, log lines on standard error;
    // rides through firmware restarts.
    bool headless = false;
    LinkSettings link;          // --core
    ServiceSettings service;    // -m, -f, --journal
    ControlSettings control;    // --control
    ExchangeSettings exchange;  // --period-ms
};
