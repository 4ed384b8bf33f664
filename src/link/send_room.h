// How often a writer must look for room on an endpoint: one look that finds
// room vouches for several messages that follow, not only the next one.
#pragma once

// The most a message can cost in an endpoint's send buffer: its bytes (at
// most IPC_MAX_MSG) with the socket's own bookkeeping, rounded up
// generously.
constexpr int EPT_SEND_COST = 4096;

// How many messages one look that finds room on fd vouches for. A socket is
// reported writable only while what waits in it takes at most a quarter of
// its send buffer, and a write finds no room only once it is full: so one
// look that finds room leaves three quarters of the buffer for the messages
// that follow. 0 for a descriptor that is no socket: the kernel's
// endpoint devices may never report room (POLLOUT) however much there is,
// so nothing may wait for it there; such a channel is written without
// blocking, and a write that finds no room (EAGAIN) is tried again after a
// short wait.
int ept_sends_per_look(int fd);
