// The process-data side of a fake firmware: answers every request on
// endpoint 13 from a background thread, so that the dashboard keeps cycling
// while a test works on the service endpoint.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fake_firmware.h"

class PdResponder {
public:
    // Builds the reply to the n-th request (n from 1); nullopt sends nothing.
    using ReplyFn = std::function<std::optional<Bytes>(const Bytes& request, int n)>;

    PdResponder(const SimDir& dir, ReplyFn reply = nullptr);
    ~PdResponder();

    // A 48-byte reply with cmd 101, the given words and device state.
    static Bytes reply_bytes(const std::vector<uint32_t>& words, uint8_t state);

    // Requests received so far, in order.
    std::vector<Bytes> requests();
    // How many requests have arrived (without copying them: a run at
    // period 0 sends tens of thousands).
    size_t request_count();
    // Waits until at least n requests have arrived.
    bool wait_requests(size_t n, int timeout_ms = 10000);

    // From now on, the n-th request is answered by hanging up: the
    // connection closed and the endpoint gone, so that the program finds no
    // firmware when it tries again.
    void hang_up_at(int n) { hang_up_at_ = n; }

    // The next reply goes out twice: from then on a reply often waits ahead
    // of the program's next request, as from a firmware that answers before
    // the program looks.
    void send_one_reply_ahead() { replies_ahead_ = 1; }

private:
    void serve();

    FakeEndpoint endpoint_;
    ReplyFn reply_;
    std::atomic<bool> stop_{false};
    std::atomic<int> hang_up_at_{0};
    std::atomic<int> replies_ahead_{0};
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};
