// The NVM and identity service: a thread that performs the handshake with
// the firmware on remote endpoint 14, then answers each firmware request
// (NVM read and write, MAC address) with exactly one reply until stopped.
//
// A Service is a value owned by the run: the run starts and stops it, and
// its thread, channel and stop flag are the service's own. The main thread
// reads only its view (ServiceView): the identity, how the endpoint was
// lost, the counters and the news descriptor.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "link/endpoint.h"
#include "link/messages.h"
#include "link/rpmsg_char.h"
#include "service/flash_store.h"

struct ServiceSettings {
    // Address served to the firmware; byte 0 is the first field of its text.
    std::array<uint8_t, MAC_SIZE> mac_address{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // -r (and headless): a firmware that goes away is a restart to wait
    // for, told through the view, not the service's failure.
    bool reconnect = false;
    StoreSettings store;
};

// No loss of the service endpoint seen (see ServiceView::loss).
constexpr int SERVICE_NOT_LOST = -1;

// Requests served since the view was made, for the control socket's
// status: counted by the service thread, read by the main thread.
struct ServiceCounters {
    std::atomic<uint64_t> nvm_reads{0};
    std::atomic<uint64_t> nvm_writes{0};
    std::atomic<uint64_t> refused{0};  // every refusal sent, whatever its cause
};

// What the main thread sees of the service.
struct ServiceView {
    // Identity texts. The type has one more byte that nothing writes, so
    // that a 42-character type stays terminated; the handshake writes only
    // the first DEVICE_VERSION_LEN bytes of the version.
    std::array<char, DEVICE_TYPE_LEN + 1> device_type{};
    std::array<char, DEVICE_TYPE_LEN> device_version{};
    // Set (release) once both identity texts are complete; until then
    // readers must show the texts as empty. Cleared by each start, before
    // the thread that sets it exists.
    std::atomic<bool> identity_ready{false};
    // With reconnect: how the service thread lost its endpoint to a
    // firmware that went away: 0 hung up, else the errno of the failed send
    // or receive; SERVICE_NOT_LOST until then. Reset by each start. The
    // thread ends after setting it, without a message of its own.
    std::atomic<int> loss{SERVICE_NOT_LOST};
    ServiceCounters counters;
    // The service thread's news for the main thread: an eventfd it counts
    // up when the identity has come in and when it has lost its endpoint,
    // so that a wait of the main thread can watch for these instead of
    // looking at the flags again and again. -1 until service_news_open made
    // it; closed by service_news_close.
    int news_fd = -1;
};

static_assert(std::atomic<bool>::is_always_lock_free, "identity_ready is read every frame");
static_assert(std::atomic<int>::is_always_lock_free, "loss is read every cycle");

// The service thread's own state: nothing else reads or writes it while the
// thread runs.
struct ServiceThread {
    EptHandle* channel = nullptr;
    // Sends that find the firmware gone say nothing (a restart is waited
    // for); from the link's settings at start.
    bool peer_loss_quiet = false;
    pthread_t id{};
    bool started = false;
    // The thread's signal mask with SIGUSR1 unblocked, used only while
    // waiting.
    sigset_t wait_mask{};
    // Every request lands here, and the read reply is built over it in
    // place.
    NvmMsg request{};
    // How many replies one look at the room vouches for (see
    // ept_sends_per_look), and how many of those are left.
    int replies_per_look = 1;
    int replies_vouched = 0;
    // A request already there once the last reply has gone is taken
    // without a wait; a device ends the try for the run.
    bool take_early = true;
};

struct Service {
    ServiceSettings settings;
    ServiceView view;
    // Set by nvm_service_stop before it sends the stop signal, cleared by
    // each start; the thread ends once it sees it. A SIGUSR1 from outside
    // the program merely interrupts a wait, which then goes on.
    std::atomic<bool> stop_requested{false};
    FlashStore store;
    ServiceThread thread;
};

// Makes service->view.news_fd (main thread, before a start); true when it
// is there.
bool service_news_open(ServiceView* view);

// Closes the news descriptor (no thread may be running).
void service_news_close(ServiceView* view);

// Takes the news told so far (the descriptor is non-blocking).
void service_news_drain(const ServiceView& view);

// The identity texts to show: empty until the handshake completed.
const char* service_device_type(const ServiceView& view);
const char* service_device_version(const ServiceView& view);

// Empties the identity texts, opens the service endpoint through link and
// starts the service thread. 0 when it runs; -1 (diagnostics printed) when
// no thread was started. Callable again once the thread it started has
// been stopped and joined.
int nvm_service_start(Service* service, Link* link);

// The halves of nvm_service_start, for a caller that opens the service
// endpoint itself. The first empties the identity texts; the second starts
// the thread on the open endpoint `channel`, which the service then owns:
// 0, or -1 with its diagnostics printed (the endpoint is then closed).
void service_reset_identity(Service* service);
int service_thread_start(Service* service, EptHandle* channel, const LinkSettings& link);

// True while a thread started by the service has not been joined.
bool service_running(const Service& service);

// The service thread's entry; arg is the Service; gives null.
void* ipc_linux(void* arg);

// Answers one message that arrived on the service endpoint (size bytes at
// msg, as the read gave them) with exactly one reply on the service's
// channel: the service loop's own step, also the entry for fuzzing and
// benchmarks (which set service->thread.channel and start its store).
void service_handle_message(Service* service, const void* msg, int32_t size);

// SIGUSR1 handler: does nothing but interrupt the service thread's wait,
// which then looks at the stop flag.
void stop_signal_handler(int signo);

// Installs stop_signal_handler for the whole process, so that a SIGUSR1
// from outside that comes before the first service start cannot end it.
void service_install_stop_handler();

// The program's stop of a started service thread: sets stop_requested,
// sends SIGUSR1 to the thread alone and joins it. Nothing when no thread
// runs.
void nvm_service_stop(Service* service);

// Joins a thread that ended by itself (it lost its endpoint).
void service_join(Service* service);
