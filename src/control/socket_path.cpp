#include "control/socket_path.h"

#include <cstdio>
#include <cstdlib>

bool control_default_path(int core, char* out, size_t size, char* directory_to_make,
                          size_t directory_size) {
    if (directory_size > 0)
        directory_to_make[0] = '\0';
    const char* runtime = getenv("RUNTIME_DIRECTORY");
    if (runtime != nullptr && runtime[0] != '\0') {
        // systemd may give several directories, colon-separated: the first.
        int length = 0;
        while (runtime[length] != '\0' && runtime[length] != ':')
            ++length;
        int n = snprintf(out, size, "%.*s/core%d.sock", length, runtime, core);
        return n > 0 && static_cast<size_t>(n) < size;
    }
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        int n = snprintf(out, size, "%s/ecat-companion/core%d.sock", xdg, core);
        int d = snprintf(directory_to_make, directory_size, "%s/ecat-companion", xdg);
        return n > 0 && static_cast<size_t>(n) < size && d > 0 &&
               static_cast<size_t>(d) < directory_size;
    }
    return false;
}

size_t control_client_paths(int core, ControlClientPaths* paths) {
    size_t count = 0;
    // Each is written into the next free slot and kept when it fitted.
    auto keep = [&](int n) {
        if (n > 0 && static_cast<size_t>(n) < CONTROL_CLIENT_PATH_SIZE)
            ++count;
    };
    const char* runtime = getenv("RUNTIME_DIRECTORY");
    if (runtime != nullptr && runtime[0] != '\0') {
        int length = 0;
        while (runtime[length] != '\0' && runtime[length] != ':')
            ++length;
        keep(snprintf((*paths)[count].data(), CONTROL_CLIENT_PATH_SIZE, "%.*s/core%d.sock", length,
                      runtime, core));
    }
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0')
        keep(snprintf((*paths)[count].data(), CONTROL_CLIENT_PATH_SIZE,
                      "%s/ecat-companion/core%d.sock", xdg, core));
    keep(snprintf((*paths)[count].data(), CONTROL_CLIENT_PATH_SIZE, "%s/core%d.sock",
                  CONTROL_SERVICE_RUNTIME_DIR, core));
    return count;
}
