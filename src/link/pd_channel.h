// The process-data channel (remote endpoint 13) and its request/reply
// exchange.
#pragma once

#include <cstdint>

#include "link/endpoint.h"
#include "link/messages.h"
#include "link/rpmsg_char.h"

// Results of pd_exchange besides 0 and a failed send or receive (negative).
constexpr int PD_UNEXPECTED_REPLY = 2;
constexpr int PD_BAD_REPLY_SIZE = 3;  // also ept_transact's short-reply result
constexpr int PD_NOT_OPEN = 4;

// The channel: its endpoint (null while not open), and what its open
// learned of it. Only the main thread uses it.
struct PdChannel {
    EptHandle* handle = nullptr;
    // The open channel cannot be read without a wait (it is a device).
    bool reads_after_wait = false;
    // Sends that find the firmware gone say nothing (see ept_send).
    bool peer_loss_quiet = false;
    // The remote processor it was opened on.
    int remote_proc_id = REMOTE_PROC_ID;
};

// Opens the channel through link. 0 when it is open; -1 (nothing printed)
// when it is not.
int pd_channel_open(Link* link, PdChannel* channel);

// Closes the channel; nothing happens when it was never opened.
void pd_channel_close(PdChannel* channel);

// Sends req (its cmd set here) and receives one reply into rsp. 0 when rsp
// holds a well-formed reply; otherwise a result above, with its message.
int pd_exchange(PdChannel* channel, PdRequest* req, PdResponse* rsp);

// The two halves of pd_exchange, for a caller that waits for the reply
// itself (the dashboard watches the keyboard meanwhile). Same results and
// messages as pd_exchange, split where it would block.
int pd_request_send(PdChannel* channel, PdRequest* req);
int pd_reply_receive(PdChannel* channel, PdResponse* rsp);

// pd_reply_receive for a reply that is already there, without waiting:
// PD_NO_REPLY_YET (nothing read, nothing said) when none is. A channel that
// can only be read after a wait (a device) gives PD_NO_REPLY_YET from then
// on until it is opened again, at no further cost.
constexpr int PD_NO_REPLY_YET = 5;
int pd_reply_take(PdChannel* channel, PdResponse* rsp);

// Descriptor that turns readable when the reply has arrived (or the peer
// has gone); -1 while the channel is not open.
int pd_channel_fd(const PdChannel& channel);
