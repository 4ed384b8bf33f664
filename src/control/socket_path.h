// Where the control socket of core N lives when no path is given:
// $RUNTIME_DIRECTORY/coreN.sock when systemd gives the service that
// directory, else $XDG_RUNTIME_DIR/ecat-companion/coreN.sock.
#pragma once

#include <array>
#include <cstddef>

// The default path into out (size bytes); false when neither variable is
// set (no socket then) or the path does not fit. `directory_to_make` is set
// to the directory under XDG_RUNTIME_DIR that the program creates (mode
// 0700) when it is missing, or to an empty text.
bool control_default_path(int core, char* out, size_t size, char* directory_to_make,
                          size_t directory_size);

// The board service's runtime directory, for clients outside the service.
constexpr const char* CONTROL_SERVICE_RUNTIME_DIR = "/run/ecat-companion";

// Where a client looks for the socket of core N, in order: the default
// path of a program started in the client's own environment
// ($RUNTIME_DIRECTORY, $XDG_RUNTIME_DIR, as above, each where set), then
// the board service's. A path that does not fit a socket address is left
// out. Gives their count.
constexpr size_t CONTROL_CLIENT_PATHS_MAX = 3;
constexpr size_t CONTROL_CLIENT_PATH_SIZE = 108;  // as a socket address holds
using ControlClientPaths =
    std::array<std::array<char, CONTROL_CLIENT_PATH_SIZE>, CONTROL_CLIENT_PATHS_MAX>;
size_t control_client_paths(int core, ControlClientPaths* paths);
