// The four calls of the platform's rpmsg-char library that this program uses.
//
// The same declarations serve the board's library and our stand-in
// (platform/), so both link against one program unchanged.
#pragma once

// An endpoint handle as the library hands it out. We rely on one thing of
// it: its first field is the descriptor of the endpoint's character device.
// The library owns the rest of the record, so the program never copies,
// allocates or frees one.
struct EptHandle {
    int fd;
};

extern "C" {
int rpmsg_char_init(char* soc_name);
EptHandle* rpmsg_char_open(int remote_proc_id, char* channel_name, int local_endpoint,
                           int remote_endpoint, char* endpoint_device_name, int flags);
int rpmsg_char_close(EptHandle* handle);
int rpmsg_char_exit(void);
}
