// The process-data exchange as the run drives it, apart from any screen:
// the words sent (kept across firmware restarts), one request/reply
// exchange with the firmware watched for going away, the pace of the
// exchanges, and the hooks that see each exchange. All of it is one record,
// Exchange, owned by the run and handed to the front end.
#pragma once

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/messages.h"
#include "link/pd_channel.h"
#include "service/service.h"

// Time from the end of one cycle's work to the next exchange when nothing
// happens in between (the dashboard's idle wait).
constexpr int PACE_MS = 50;

struct ExchangeSettings {
    // --period-ms: the pace of the exchanges; 0 as fast as the firmware
    // answers.
    int period_ms = PACE_MS;
};

// What a per-exchange hook is shown: after each exchange that succeeded.
struct ExchangeSnapshot {
    uint64_t sequence;         // 1 for the first exchange of the process
    int64_t received_ns;       // CLOCK_MONOTONIC, just after the reply was read
    int64_t round_trip_ns;     // from the request out to the reply read (CLOCK_MONOTONIC)
    const PdRequest* request;  // the words sent (linux_in)
    const PdResponse* reply;   // linux_out and the device state
};

// Called on the main thread after each exchange that succeeded, before
// anything is drawn, with the context it was added with.
using ExchangeHook = void (*)(void* context, const ExchangeSnapshot& snapshot);

constexpr size_t EXCHANGE_HOOKS_MAX = 4;

struct ExchangeHookEntry {
    ExchangeHook hook;
    void* context;
};

// Which endpoint a firmware that went away was seen on, and how: error 0
// for a hang-up, else the errno of the failed send or receive.
struct FirmwareLoss {
    uint32_t remote_ept;
    int error;
};

struct Exchange {
    ExchangeSettings settings;
    // Set by a front end whose reply wait needs not run at every exchange:
    // a reply already there when the request has gone out is then read at
    // once, without the wait (one system call where the wait and the read
    // make two). The front end must then serve its other concerns now and
    // then itself. False: every reply is waited for.
    bool takes_early_replies = false;
    PdChannel channel;
    // The request sent in every exchange. Its LINUX_IN words are the run's:
    // the dashboard's keys change them, and so may the control socket (on
    // the main thread, between exchanges); they go on from one firmware run
    // to the next. All zero at start.
    PdRequest request{};
    // The reply of the last exchange that succeeded.
    PdResponse reply{};
    // Exchanges that succeeded, and those that gave no good reply (a send
    // or receive that failed, a wrong reply, the firmware gone), since the
    // run started.
    uint64_t count = 0;
    uint64_t failures = 0;
    std::array<ExchangeHookEntry, EXCHANGE_HOOKS_MAX> hooks{};
    size_t hook_count = 0;
    // The service whose loss ends a watched exchange; null for none.
    ServiceView* service = nullptr;
    // The service's news joins every wait (see exchange_watch_service).
    bool service_news_watched = false;
    // The channel whose room was last looked at, and how many requests
    // that look still vouches for. A channel opened again (even on the same
    // descriptor number) starts empty, with more room than any look saw.
    int room_fd = -1;
    int requests_vouched = 0;
    // How many requests one look for room vouches for on this channel; 0
    // for a channel that never reports room (a device): it is written to
    // at once, and a write that finds no room waits SEND_RETRY_MS and tries
    // again.
    int sends_per_look = 0;
};

// How long a request that found no room waits before it is tried again, in
// a wait that the front end's input and the stop end at once.
constexpr int SEND_RETRY_MS = 10;

// Adds a hook; false when EXCHANGE_HOOKS_MAX are there already.
bool exchange_hook_add(Exchange* exchange, ExchangeHook hook, void* context);

// Takes the hook added with this context out; nothing when it is not there.
void exchange_hook_remove(Exchange* exchange, ExchangeHook hook, void* context);

// Results of exchange_once besides 0 and pd_exchange's own.
constexpr int EXCHANGE_LEFT = -1000;  // the front end's wait said leave
constexpr int EXCHANGE_GONE = -1001;  // the firmware went (only when watched)

// How a front end waits on the channel's descriptor fd for `events` (POLLIN:
// the reply; POLLOUT: room for the request, which a firmware that stopped
// reading never gives; 0: only a hang-up or an error, while a request that
// found no room waits to be tried again), for up to timeout_ms (negative:
// no limit):
// REPLY_ARRIVED when fd is ready, REPLY_HUNG_UP when its poll reported a
// hang-up or an error (a reply may still wait ahead of it), 0 when the time
// is up, EXCHANGE_LEFT to leave. It is where the front end serves its own
// input meanwhile; it is given the exchange it waits for.
constexpr int REPLY_ARRIVED = 1;
constexpr int REPLY_HUNG_UP = 2;
using ReplyWait = int (*)(Exchange* exchange, int fd, short events, int timeout_ms);

// One exchange of exchange->request for exchange->reply, waiting through
// `wait`. 0 when the reply is good (the hooks have seen it); EXCHANGE_LEFT;
// a result of pd_request_send or pd_reply_receive, with its message. With
// loss given the firmware is watched: gone before the exchange (the service
// thread lost its endpoint, the channel hung up), a send or receive failing
// as ept_error_is_gone says, or a hang-up in place of the reply gives
// EXCHANGE_GONE with *loss filled in; a reply that is merely wrong still
// gives its own result.
int exchange_once(Exchange* exchange, ReplyWait wait, FirmwareLoss* loss);

// The service's word that it lost its endpoint, into *loss; false while it
// has not (or there is no service).
bool exchange_service_lost(const Exchange& exchange, FirmwareLoss* loss);

// For a run that watches the firmware (watch true): the service's news
// wakes every wait of the main thread from now on, so that the wait for a
// reply looks at the service when it has something to say instead of every
// so often. Without it (no descriptor could be made) the wait looks every
// LOSS_LOOK_MS. Called before the first service start; watch false ends it.
void exchange_watch_service(Exchange* exchange, bool watch);
