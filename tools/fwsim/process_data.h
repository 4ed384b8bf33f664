// The firmware's end of the process-data conversation (remote endpoint 13).
#pragma once

#include "endpoint.h"
#include "options.h"

// Serves program after program until the simulator stops.
void serve_process_data(Endpoint& endpoint, const Options& options, ExchangeLog& log);
