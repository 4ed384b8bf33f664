// The endpoint channel: open an RPMsg endpoint to the firmware, send one
// message as one write, receive one message as one read, pair the two.
#pragma once

#include <climits>
#include <cstdint>

#include "link/rpmsg_char.h"

constexpr int REMOTE_PROC_ID = 2;
constexpr int REMOTE_PROC_ID_MAX = 255;
constexpr int32_t FIRST_LOCAL_EPT = 1030;

struct LinkSettings {
    // The remote processor that runs the firmware: REMOTE_PROC_ID unless
    // --core names another (0 to REMOTE_PROC_ID_MAX).
    int remote_proc_id = REMOTE_PROC_ID;
    // -r (and headless): a firmware that went away is waited for, and the
    // sends that find it gone say nothing.
    bool peer_loss_quiet = false;
};

// The link of one run: its settings, and the local endpoint number given
// to the next successful open. Opens are made on the main thread only.
struct Link {
    LinkSettings settings;
    int32_t next_local_ept = FIRST_LOCAL_EPT;
};

// Result of ept_transact for a reply too short to carry a command code.
constexpr int32_t EPT_SHORT_REPLY = 3;

// Opens an endpoint to remote_ept on link's processor, with link's next
// local endpoint number; *slot receives the handle (null on failure). 0
// opened, -1 failed (nothing printed).
int32_t ept_open(Link* link, EptHandle** slot, uint32_t remote_ept);

// Makes the endpoint's descriptor non-blocking: a write that finds no room
// fails with EAGAIN instead of waiting where no stop reaches it. False when
// it could not be done.
bool ept_set_nonblocking(int fd);

// Closes an endpoint; null is accepted and ignored.
void ept_close(EptHandle* handle);

// One write of len bytes. 0 sent whole; the write's negative result; -1 on a
// short write. A write that found no room (errno EAGAIN, on a non-blocking
// endpoint) prints nothing: its caller waits and tries again. With peer_loss_quiet a write that finds the firmware gone
// (ept_error_is_gone) prints nothing: the waiting line tells it once.
int32_t ept_send(EptHandle* handle, const void* msg, uint32_t len, bool peer_loss_quiet = false);

// One read of at most IPC_MAX_MSG bytes; the first len of them are copied to
// dst. Gives the message's size (not the bytes copied), or -1.
int32_t ept_recv(EptHandle* handle, void* dst, uint32_t len);

// Result of ept_recv_now when it read nothing: no message yet, or the
// channel cannot be read without waiting (a device rather than a socket).
constexpr int32_t EPT_NOT_YET = INT32_MIN;

// ept_recv without the wait: a message already there, or EPT_NOT_YET (errno
// ENOTSOCK when the channel is a device, which only a wait can read). A
// peer that hung up with nothing left to read also gives EPT_NOT_YET: the
// caller's wait is where a hang-up is told.
int32_t ept_recv_now(EptHandle* handle, void* dst, uint32_t len);

// Sends a request and receives its reply. *rsp_len: in, bytes to copy into
// rsp; out, bytes received. 0; EPT_SHORT_REPLY for a reply of 3 bytes or
// less; negative when the send or receive failed.
int32_t ept_transact(EptHandle* handle, const void* req, uint32_t req_len, void* rsp,
                     uint32_t* rsp_len);

// The receiving half of ept_transact, for a caller that sends with ept_send
// and waits for the reply by itself: the same results and messages.
int32_t ept_transact_reply(EptHandle* handle, void* rsp, uint32_t* rsp_len);

// ept_transact_reply for a reply already there: EPT_NOT_YET as
// ept_recv_now gives it (nothing read, nothing said).
int32_t ept_transact_reply_now(EptHandle* handle, void* rsp, uint32_t* rsp_len);
