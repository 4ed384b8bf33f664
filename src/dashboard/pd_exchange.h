// The process-data channel (remote endpoint 13) and its request/reply
// exchange.
#pragma once

#include <cstdint>

#include "link/messages.h"
#include "link/rpmsg_char.h"

// Results of pd_exchange besides 0 and a failed send or receive (negative).
constexpr int PD_UNEXPECTED_REPLY = 2;
constexpr int PD_BAD_REPLY_SIZE = 3;  // also ept_transact's short-reply result
constexpr int PD_NOT_OPEN = 4;

extern EptHandle* g_pd_channel;

// 0 when the channel is open; -1 (nothing printed) when it is not.
int pd_channel_open();

// Closes the channel; nothing happens when it was never opened.
void pd_channel_close();

// Sends req (its cmd set here) and receives one reply into rsp. 0 when rsp
// holds a well-formed reply; otherwise a result above, with its message.
int pd_exchange(PdRequest* req, PdResponse* rsp);

// The two halves of pd_exchange, for a caller that waits for the reply
// itself (the dashboard watches the keyboard meanwhile). Same results and
// messages as pd_exchange, split where it would block.
int pd_request_send(PdRequest* req);
int pd_reply_receive(PdResponse* rsp);

// pd_reply_receive for a reply that is already there, without waiting:
// PD_NO_REPLY_YET (nothing read, nothing said) when none is. A channel that
// can only be read after a wait (a device) gives PD_NO_REPLY_YET from then
// on until it is opened again, at no further cost.
constexpr int PD_NO_REPLY_YET = 5;
int pd_reply_take(PdResponse* rsp);

// Descriptor that turns readable when the reply has arrived (or the peer
// has gone); -1 while the channel is not open.
int pd_channel_fd();
