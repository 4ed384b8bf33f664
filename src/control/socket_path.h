// Where the control socket of core N lives when no path is given:
// $RUNTIME_DIRECTORY/coreN.sock when systemd gives the service that
// directory, else $XDG_RUNTIME_DIR/ecat-companion/coreN.sock.
#pragma once

#include <cstddef>

// The default path into out (size bytes); false when neither variable is
// set (no socket then) or the path does not fit. `directory_to_make` is set
// to the directory under XDG_RUNTIME_DIR that the program creates (mode
// 0700) when it is missing, or to an empty text.
bool control_default_path(int core, char* out, size_t size, char* directory_to_make,
                          size_t directory_size);
