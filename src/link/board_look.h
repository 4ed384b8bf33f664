// What sysfs tells of the firmware's core and its announced channels,
// without opening anything: the state of the core's remote processor and
// whether the firmware announced an endpoint ("rpmsg-raw" on that port).
// It lets the wait for the firmware say what is known, and spares the
// library's open (and its line on standard error) while the answer is
// known to be no.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t CORE_STATE_SIZE = 24;

struct BoardLook {
    // The remote processor framework is there (/sys/class/remoteproc).
    bool framework = false;
    // The core was found among the remote processors.
    bool core_found = false;
    std::array<char, CORE_STATE_SIZE> state{};  // "running", "offline", ...
    // The core's rpmsg bus (its virtio device's number) was found, so
    // announcements can be told; -1 when not.
    int virtio = -1;
};

// The root that sysfs and the device directory are found under: "" on the
// board; with the stand-in, $RPMSG_SIM_ROOT when its device backend is
// chosen. Null when there is no sysfs to look at (the stand-in's sockets).
const char* board_root();

// Looks at core `core`. With no root (board_root null) nothing is known.
BoardLook board_look(int core);

// True when the look found the core running.
bool board_core_running(const BoardLook& look);

// Whether the firmware announced remote endpoint `port` ("rpmsg-raw") on
// the core's bus; false when the bus is not known (look.virtio < 0).
bool board_port_announced(const BoardLook& look, uint32_t port);
