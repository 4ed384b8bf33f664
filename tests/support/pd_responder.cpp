#include "pd_responder.h"

#include <chrono>

PdResponder::PdResponder(const SimDir& dir, ReplyFn reply)
    : endpoint_(dir, 13), reply_(std::move(reply)) {
    if (!reply_)
        reply_ = [](const Bytes&, int) { return reply_bytes({}, 8); };
    thread_ = std::thread(&PdResponder::serve, this);
}

PdResponder::~PdResponder() {
    stop_ = true;
    thread_.join();
}

Bytes PdResponder::reply_bytes(const std::vector<uint32_t>& words, uint8_t state) {
    Bytes reply = le32(101);
    for (size_t i = 0; i < 10; ++i) {
        Bytes word = le32(i < words.size() ? words[i] : 0);
        reply.insert(reply.end(), word.begin(), word.end());
    }
    reply.push_back(state);
    reply.insert(reply.end(), 3, 0);
    return reply;
}

void PdResponder::serve() {
    while (!stop_) {
        if (!endpoint_.connected()) {
            endpoint_.accept(50);
            continue;
        }
        std::optional<Bytes> request = endpoint_.recv(50);
        if (!request) {
            if (endpoint_.closed_by_peer(0))
                endpoint_.disconnect();
            continue;
        }
        int n;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
            n = static_cast<int>(requests_.size());
        }
        if (n == hang_up_at_) {
            endpoint_.disconnect();
            endpoint_.stop_listening();
            return;
        }
        if (std::optional<Bytes> reply = reply_(*request, n)) {
            endpoint_.send(*reply);
            if (replies_ahead_.exchange(0) > 0)
                endpoint_.send(*reply);
        }
    }
}

std::vector<Bytes> PdResponder::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t PdResponder::request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool PdResponder::wait_requests(size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (request_count() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
