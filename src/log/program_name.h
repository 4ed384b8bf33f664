// The name a program was started under, without its directory: what its
// usage and error lines show.
#pragma once

#include <cstring>

inline const char* program_name(const char* argv0) {
    if (argv0 == nullptr || argv0[0] == '\0')
        return "";
    const char* slash = strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}
