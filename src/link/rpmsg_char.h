// The four calls of the platform's rpmsg-char library that this program
// uses, declared type for type as the library's own header declares them.
//
// The same declarations serve the board's library and our stand-in
// (platform/), so both link against one program unchanged. When the board
// build finds the library's header, rpmsg_char_check.cpp compiles it next to
// these declarations, so that any disagreement fails the build.
#pragma once

#include <cstddef>

// The types live in a namespace of their own so that the build check can
// hold them side by side with the library's and compare them.
namespace rpmsg_char_decl {

// The library's numbering of remote processors: a plain C enumeration
// (int-sized). Only the number of the core that runs the firmware is ours
// to name.
enum rproc_id {
    RPROC_ID_FIRMWARE_CORE = 2,
};

// An endpoint as the library hands it out: the descriptor of the endpoint's
// character device, and the endpoint's local address.
struct rpmsg_char_dev {
    int fd;
    int endpt;
};

}  // namespace rpmsg_char_decl

#ifndef RPMSG_CHAR_TYPES_FROM_PLATFORM_HEADER
using rpmsg_char_decl::rpmsg_char_dev;
using rpmsg_char_decl::rproc_id;
typedef struct rpmsg_char_dev rpmsg_char_dev_t;
#endif

// The library writes endpoint device names into buffers of this size: a name
// of ours must fit, terminating zero included.
constexpr size_t RPMSG_CHAR_DEV_NAME_MAX = 32;

extern "C" {
int rpmsg_char_init(char* soc_name);
void rpmsg_char_exit(void);
rpmsg_char_dev_t* rpmsg_char_open(enum rproc_id id, char* dev_name, unsigned int local_endpt,
                                  unsigned int remote_endpt, char* eptdev_name, int flags);
int rpmsg_char_close(rpmsg_char_dev_t* rcdev);
}

// The program's name for an endpoint handle. It relies on one thing of it:
// its first field is the descriptor of the endpoint's character device. The
// library owns the record, so the program never copies, allocates or frees
// one.
typedef rpmsg_char_dev_t EptHandle;
