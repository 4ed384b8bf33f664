// The one start/stop sequence of a run, for every front end, with or
// without reconnecting: initialise the library, wait for the firmware (or
// look once), start the service, run the front end's session, stop the
// service, and with reconnecting wait for the firmware again whenever it
// goes away (a restart).
//
// Seams for other concerns:
// - a descriptor that every wait of the main thread is to serve (a control
//   socket, a watch for the firmware's devices): wait_watch_add
//   (loop/wait.h);
// - what happens after each process-data exchange: exchange_hook_add, and
//   the words sent, the exchange's request (exchange/exchange.h);
// - the pace of the exchanges: the exchange's settings;
// - a new front end: a FrontEnd (exchange/front_end.h), chosen in main.
#pragma once

#include "exchange/front_end.h"
#include "link/endpoint.h"
#include "service/service.h"

// What a run owns: its link (the endpoint numbers), its exchange (the
// words sent, the channel, the hooks) and its service. Made once by main;
// everything in it outlives every thread the run starts.
struct Run {
    Link link;
    Exchange exchange;
    Service service;
    bool library_ready = false;  // rpmsg_char_init succeeded
};

// Hands each part of the run its settings.
void run_init(Run* run, const LinkSettings& link, const ExchangeSettings& exchange,
              const ServiceSettings& service);

// How often a missing firmware is looked for.
constexpr int RETRY_MS = 200;

// From the front end's begin to the end of the run; gives main's exit
// status.
//
// Without reconnect (a plain run): the library is initialised (on failure
// its line and its negative result), the service started as
// nvm_service_start does (its own lines on failure; the session then runs
// without it), the process-data channel opened (on failure the run ends
// quietly), the session run once with no watch for a firmware that goes
// away, the service stopped; 0.
//
// With reconnect: while the firmware is not there, one waiting line stands
// for the whole wait, the library and the endpoints are tried again every
// RETRY_MS, and the front end's pause may end the run; each time the
// firmware is there, the service is started afresh and the session run
// watching for a firmware that goes away; when it goes, the loss line, and
// the wait again. 0.
int run_sequence(const FrontEnd& front, Run* run, bool reconnect);

// Holds the stop signals (blocked, so that one that comes stays pending)
// until the front end's own handlers are in place: run_sequence lets them
// through once it has begun. Called before anything is made that a stop
// must clean up (the control socket), so that an early stop ends the run
// as any other does, with its status 0 and nothing left behind.
void run_hold_stop_signals();
