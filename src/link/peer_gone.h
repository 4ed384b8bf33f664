// How a firmware that went away (stopped, restarted, its device removed)
// shows on an endpoint, as opposed to one that merely answered wrongly.
#pragma once

// True when errno of a failed send or receive says that the endpoint's
// peer is gone for good: EPIPE (the board's character device once its
// endpoint was destroyed; the stand-in's socket once the peer closed),
// ECONNRESET, ENOTCONN, ESHUTDOWN, ENODEV, ENXIO.
bool ept_error_is_gone(int err);

// True when the peer of the endpoint descriptor fd has hung up and nothing
// of it is left to read, or the descriptor reports an error. Does not wait
// and reads nothing. A message still waiting to be read keeps the answer
// false until it has been read.
bool ept_fd_hung_up(int fd);
