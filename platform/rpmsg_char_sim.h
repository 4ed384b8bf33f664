// Stand-in for the platform's rpmsg-char library, for builds without the
// board. Each endpoint is an AF_UNIX SOCK_SEQPACKET connection to a peer
// that plays the firmware:
//
//   directory   $RPMSG_SIM_DIR, else /tmp/rpmsg-sim-<uid>; it must exist, be
//               owned by the caller and not be writable by group or others
//   endpoint    <directory>/<channel>.<remote proc id>.<remote endpoint>,
//               e.g. rpmsg-raw.2.13 and rpmsg-raw.2.14
//   peer        must run as the same user (checked with SO_PEERCRED); one
//               that listens without accepting, its backlog full, makes
//               the open fail with EAGAIN instead of waiting
//   messages    one write is one message; one read takes one message (at
//               most the bytes asked, the rest of it dropped)
//   peer gone   writes fail with EPIPE, reads give 0 bytes; SIGPIPE is
//               ignored from rpmsg_char_init on so it cannot end the process
//
// With RPMSG_SIM_BACKEND=device the endpoints are instead opened as the
// platform's library opens them on the board (rpmsg_char_device.cpp), under
// the root $RPMSG_SIM_ROOT (empty: /):
//
//   init        fails (a line on standard error) without
//               <root>/sys/class/remoteproc; installs SIGINT and SIGTERM
//               handlers that print a line and exit(1) where the program
//               has none; 1 when called again
//   open        finds the core by its device name in sysfs (SoC family from
//               <root>/sys/devices/soc0/family), its state "running", the
//               channel announced (<root>/sys/bus/rpmsg/devices/
//               virtioV.<channel>.-1.<port>), makes the endpoint with
//               RPMSG_CREATE_EPT_IOCTL on <root>/dev/rpmsg_ctrlN and opens
//               the new <root>/dev/rpmsgM; any failure gives null with a
//               line on standard error and an errno that means nothing
//   close       RPMSG_DESTROY_EPT_IOCTL, then the descriptor closed
//
// The calls themselves are declared in src/link/rpmsg_char.h.
#pragma once

#include <cstddef>

// Longest socket path the stand-in builds (fits sockaddr_un::sun_path).
constexpr size_t RPMSG_SIM_PATH_MAX = 108;

// Writes the stand-in's directory into buf. 0, or -1 with errno ENAMETOOLONG.
int rpmsg_sim_dir(char* buf, size_t size);
