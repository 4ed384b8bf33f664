// Which remote processor the library's number for a core names: the
// address of the core's device, as the remote processor framework names it
// in sysfs (/sys/class/remoteproc/remoteprocK/name), by SoC family
// (/sys/devices/soc0/family).
#pragma once

#include <array>
#include <cstring>

struct CoreName {
    const char* family;
    int id;
    const char* name;
};

// The cores this program is known to run its firmware on.
constexpr std::array<CoreName, 1> CORE_NAMES{{
    {"AM64X", 2, "78000000.r5f"},
}};

// The device name of core id on a SoC of family, or null when unknown.
inline const char* core_device_name(const char* family, int id) {
    for (const CoreName& core : CORE_NAMES) {
        if (core.id == id && strcmp(core.family, family) == 0)
            return core.name;
    }
    return nullptr;
}
