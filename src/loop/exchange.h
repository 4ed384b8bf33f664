// The process-data exchange as the run drives it, apart from any screen:
// the words sent (program-wide, kept across firmware restarts), one
// request/reply exchange with the firmware watched for going away, the pace
// of the exchanges, and the hook that sees each exchange.
#pragma once

#include <time.h>

#include <cstdint>

#include "link/messages.h"

// The request sent in every exchange. Its LINUX_IN words are program-wide
// state: the dashboard's keys change them, and so may any other part of the
// program (they run on the main thread, between exchanges); they go on from
// one firmware run to the next. All zero at start.
extern PdRequest g_pd_request;

// The reply of the last exchange that succeeded.
extern PdResponse g_pd_reply;

// Exchanges that gave no good reply (a send or receive that failed, a
// wrong reply, the firmware gone), since the program started.
extern uint64_t g_exchange_failures;

// Time from the end of one cycle's work to the next exchange when nothing
// happens in between (the dashboard's idle wait).
constexpr int PACE_MS = 50;
extern int g_period_ms;

// What the per-exchange hook is shown: after each exchange that succeeded.
struct ExchangeSnapshot {
    uint64_t sequence;         // 1 for the first exchange of the process
    timespec sent;             // CLOCK_REALTIME, just before the request went out
    int64_t round_trip_ns;     // from the request out to the reply read (CLOCK_MONOTONIC)
    const PdRequest* request;  // the words sent (linux_in)
    const PdResponse* reply;   // linux_out and the device state
};
using ExchangeHook = void (*)(const ExchangeSnapshot& snapshot);

// Called on the main thread after each exchange that succeeded, before
// anything is drawn; null (the default) for none.
extern ExchangeHook g_exchange_hook;

// Set by a front end whose reply wait needs not run at every exchange: a
// reply already there when the request has gone out is then read at once,
// without the wait (one system call where the wait and the read make two).
// The front end must then serve its other concerns now and then itself.
// False (the default): every reply is waited for. Written before the first
// exchange.
extern bool g_exchange_takes_early_replies;

// Which endpoint a firmware that went away was seen on, and how: error 0
// for a hang-up, else the errno of the failed send or receive.
struct FirmwareLoss {
    uint32_t remote_ept;
    int error;
};

// Results of exchange_once besides 0 and pd_exchange's own.
constexpr int EXCHANGE_LEFT = -1000;  // the front end's wait said leave
constexpr int EXCHANGE_GONE = -1001;  // the firmware went (only when watched)

// How a front end waits on the channel's descriptor fd for `events` (POLLIN:
// the reply; POLLOUT: room for the request, which a firmware that stopped
// reading never gives), for up to timeout_ms (negative: no limit):
// REPLY_ARRIVED when fd is ready, REPLY_HUNG_UP when its poll reported a
// hang-up or an error (a reply may still wait ahead of it), 0 when the time
// is up, EXCHANGE_LEFT to leave. It is where the front end serves its own
// input meanwhile.
constexpr int REPLY_ARRIVED = 1;
constexpr int REPLY_HUNG_UP = 2;
using ReplyWait = int (*)(int fd, short events, int timeout_ms);

// One exchange of g_pd_request for g_pd_reply, waiting through `wait`.
// 0 when the reply is good (the hook has seen it); EXCHANGE_LEFT; a result
// of pd_request_send or pd_reply_receive, with its message. With loss given
// the firmware is watched: gone before the exchange (the service thread
// lost its endpoint, the channel hung up), a send or receive failing as
// ept_error_is_gone says, or a hang-up in place of the reply gives
// EXCHANGE_GONE with *loss filled in; a reply that is merely wrong still
// gives its own result.
int exchange_once(ReplyWait wait, FirmwareLoss* loss);

// How many exchanges have succeeded since the process started.
uint64_t exchange_count();

// The service thread's word that it lost its endpoint, into *loss; false
// while it has not.
bool exchange_service_lost(FirmwareLoss* loss);

// For a run that watches the firmware (watch true): the service thread's
// news (see g_service_news_fd) wakes every wait of the main thread from now
// on, so that the wait for a reply looks at the service when it has
// something to say instead of every so often. Without it (no descriptor
// could be made) the wait looks every LOSS_LOOK_MS as before. Called before
// the first service start; watch false ends it.
void exchange_watch_service(bool watch);
