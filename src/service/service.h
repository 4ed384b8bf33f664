// The NVM and identity service: a thread that performs the handshake with
// the firmware on remote endpoint 14, then answers each firmware request
// (NVM read and write, MAC address) with exactly one reply until stopped.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "link/messages.h"
#include "link/rpmsg_char.h"

// Identity texts. The type has one more byte that nothing writes, so that a
// 42-character type stays terminated; the handshake writes only the first
// DEVICE_VERSION_LEN bytes of the version.
extern std::array<char, DEVICE_TYPE_LEN + 1> g_device_type;
extern std::array<char, DEVICE_TYPE_LEN> g_device_version;

// Set (release) once both identity texts are complete; until then readers
// must show the texts as empty. Cleared by each start, before the thread
// that sets it exists.
extern std::atomic<bool> g_identity_ready;

// Pointers at the identity texts, set by nvm_service_start.
extern const char* g_device_type_text;
extern const char* g_device_version_text;

// Set by each start before its thread exists, cleared by the stop handler.
extern std::atomic<bool> g_running;

// Set by nvm_service_stop before it sends the stop signal, cleared by each
// start: the stop handler ends the service only when it is set, so a
// SIGUSR1 from outside the program cannot.
extern std::atomic<bool> g_stop_requested;

// No loss of the service endpoint seen (see g_service_loss).
constexpr int SERVICE_NOT_LOST = -1;

// With -r (g_reconnect, also set headless): how the service thread lost its endpoint to a
// firmware that went away: 0 hung up, else the errno of the failed send or
// receive; SERVICE_NOT_LOST until then. Reset by each start. The thread
// ends after setting it, without a message of its own.
extern std::atomic<int> g_service_loss;

// The service thread's news for the main thread: an eventfd it counts up
// when the identity has come in (g_identity_ready) and when it has lost its
// endpoint (g_service_loss), so that a wait of the main thread can watch
// for these instead of looking at the flags again and again. -1 until
// service_news_open made it; it stays for the whole process.
extern int g_service_news_fd;

// Makes g_service_news_fd (main thread, before a service start); true when
// it is there.
bool service_news_open();

// Takes the news told so far (the descriptor is non-blocking).
void service_news_drain();

// Requests served since the program started, for the control socket's
// status: counted by the service thread, read by the main thread.
struct ServiceCounters {
    std::atomic<uint64_t> nvm_reads;
    std::atomic<uint64_t> nvm_writes;
    std::atomic<uint64_t> refused;  // every refusal sent, whatever its cause
};
extern ServiceCounters g_service_counters;

extern EptHandle* g_service_channel;
extern pthread_t g_service_thread;

// Points *type_out and *version_out at the (emptied) identity texts, opens
// the service endpoint and starts the service thread. 0 when it runs; -1
// (diagnostics printed) when no thread was started. Callable again once the
// thread it started has been stopped and joined.
int nvm_service_start(const char** type_out, const char** version_out);

// The two halves of nvm_service_start, for a caller that opens the service
// endpoint itself. The first points the out-parameters at the identity
// texts and empties them; the second starts the thread on the open
// g_service_channel: 0, or -1 with its diagnostics printed (the endpoint is
// then closed and g_service_channel null when it could not be made
// non-blocking, and left open when the thread could not be created).
void service_reset_identity(const char** type_out, const char** version_out);
int service_thread_start();

// The service thread's entry; arg is unused; gives null.
void* ipc_linux(void* arg);

// Answers one message that arrived on the service endpoint (size bytes at
// msg, as the read gave them) with exactly one reply on g_service_channel:
// the service loop's own step, also the entry for fuzzing and benchmarks.
void service_handle_message(const void* msg, int32_t size);

// Sends one reply on g_service_channel through ept_send. Should the write
// find no room (EAGAIN), waits for room where the stop can end the wait and
// tries again. ept_send's result; -1 with errno EINTR when the stop came
// before there was room.
int32_t service_send(const void* msg, uint32_t len);

// SIGUSR1 handler: clears g_running when the stop was requested
// (g_stop_requested); otherwise nothing.
void stop_signal_handler(int signo);

// Installs stop_signal_handler for the whole process, so that a SIGUSR1
// from outside that comes before the first service start cannot end it.
void service_install_stop_handler();

// The program's stop of a started service thread: sets g_stop_requested,
// sends SIGUSR1 to the thread alone and joins it.
void nvm_service_stop();

// Sends StatusMsg IPC_STATUS_REFUSED on the service endpoint.
void send_refusal();

// Answers a MAC request with g_mac_address.
void mac_handle_request();

// Writes the service's own line after a reply could not be sent.
void report_send_failure(int32_t result);

// Selects the identity text to show: empty until the handshake completed.
inline const char* identity_text(const char* text) {
    return g_identity_ready.load(std::memory_order_acquire) ? text : "";
}
