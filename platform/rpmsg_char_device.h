// The stand-in's device backend (see rpmsg_char_sim.h): the library's calls
// as the platform's library makes them on the board.
#pragma once

#include "link/rpmsg_char.h"

bool rpmsg_device_chosen();
int rpmsg_device_init();
void rpmsg_device_exit();
rpmsg_char_dev_t* rpmsg_device_open(int id, const char* dev_name, unsigned int local_endpt,
                                    unsigned int remote_endpt, const char* eptdev_name);
int rpmsg_device_close(rpmsg_char_dev_t* handle);
