// The firmware's end of the service conversation (remote endpoint 14):
// the handshake reply, then the boot or a script, run after run.
#pragma once

#include "endpoint.h"
#include "options.h"
#include "script.h"

// Serves program after program until the simulator stops. With a script,
// only the first run is served: the script's verdict lands in *verdict and
// the simulator is asked to stop.
void serve_service(Endpoint& endpoint, const Options& options, ExchangeLog& log,
                   const Script* script, ScriptVerdict* verdict);
