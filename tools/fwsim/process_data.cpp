#include "process_data.h"

#include <chrono>
#include <cstring>

#include "link/messages.h"
#include "reply_checks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The walk a device makes through the EtherCAT state machine at start.
constexpr uint8_t STATE_WALK[] = {ESM_INIT, ESM_PREOP, ESM_SAFEOP, ESM_OP};
constexpr size_t STATE_STEPS = sizeof STATE_WALK;

const char* state_name(uint8_t state) {
    switch (state) {
        case ESM_INIT:
            return "INIT";
        case ESM_PREOP:
            return "PreOP";
        case ESM_SAFEOP:
            return "SafeOP";
        case ESM_OP:
            return "OPERATIONAL";
        case STATE_NOT_AVAILABLE:
            return "N/A";
        default:
            return "unnamed";
    }
}

uint8_t device_state(const Options& options, Clock::time_point connected) {
    if (options.fixed_state >= 0)
        return static_cast<uint8_t>(options.fixed_state);
    if (options.state_step_ms == 0)
        return ESM_OP;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected);
    size_t step = static_cast<size_t>(elapsed.count()) / options.state_step_ms;
    return STATE_WALK[step < STATE_STEPS ? step : STATE_STEPS - 1];
}

// Word 0 counts the exchanges; words 1..9 echo what the program sent, so a
// key press on its dashboard comes back one exchange later.
PdResponse plausible_response(const Bytes& request, uint32_t exchange, uint8_t state) {
    PdResponse response{};
    response.cmd = IPC_CMD_PD_RESPONSE;
    response.linux_out[0] = exchange;
    for (uint32_t i = 1; i < PD_WORDS; ++i)
        response.linux_out[i] = word_at(request, offsetof(PdRequest, linux_in) + 4 * i);
    response.device_state = state;
    return response;
}

std::string words_text(const Bytes& message, size_t first_word_at) {
    std::string text;
    char word[12];
    for (uint32_t i = 0; i < PD_WORDS; ++i) {
        snprintf(word, sizeof word, i == 0 ? "%x" : " %x", word_at(message, first_word_at + 4 * i));
        text += word;
    }
    return text;
}

// The request as the log shows it: its words when it is well formed, its
// bytes otherwise.
std::string request_text(const Bytes& request, const std::string& problem) {
    if (!problem.empty())
        return std::to_string(request.size()) + " bytes [" + hex_dump(request, 64) + "]";
    return "in " + words_text(request, offsetof(PdRequest, linux_in));
}

// The reply as sent, spoiled when this exchange is the one chosen for the
// fault. Empty when no reply is to be sent.
Bytes reply_bytes(const PdResponse& response, const Options& options, uint32_t exchange,
                  bool* hang_up) {
    Bytes reply(sizeof response);
    memcpy(reply.data(), &response, sizeof response);
    *hang_up = false;
    if (options.pd_fault == PdFault::none_set || exchange != options.pd_fault_at)
        return reply;
    switch (options.pd_fault) {
        case PdFault::wrong_cmd:
            put_word(reply, 0, IPC_CMD_PD_RESPONSE + 1);
            break;
        case PdFault::short_reply:
            reply.resize(sizeof response - 1);
            break;
        case PdFault::long_reply:
            reply.resize(sizeof response + 4, 0);
            break;
        case PdFault::tiny_reply:
            reply.resize(3);
            break;
        case PdFault::no_reply:
            reply.clear();
            break;
        case PdFault::hang_up:
            reply.clear();
            *hang_up = true;
            break;
        case PdFault::none_set:
            break;
    }
    return reply;
}

// One run: from the program's connect to its disconnect. False when the
// simulator is stopping.
bool serve_run(Endpoint& endpoint, const Options& options, ExchangeLog& log) {
    Clock::time_point connected = Clock::now();
    uint32_t exchange = 0;
    for (;;) {
        Received request = endpoint.receive(-1);
        if (request.arrival == Arrival::stopped)
            return false;
        if (request.arrival == Arrival::closed) {
            log.note("%s: run %u: program disconnected after %u exchanges", endpoint.name(),
                     endpoint.run(), exchange);
            return true;
        }
        if (request.arrival != Arrival::message)
            continue;

        ++exchange;
        std::string problem = check_pd_request(request.bytes);
        uint8_t state = device_state(options, connected);
        PdResponse response = plausible_response(request.bytes, exchange, state);
        bool hang_up = false;
        Bytes reply = reply_bytes(response, options, exchange, &hang_up);

        std::string sent;
        if (hang_up)
            sent = "hung up (--pd-fault close)";
        else if (reply.empty())
            sent = "no reply (--pd-fault none)";
        else if (reply.size() != sizeof response || word_at(reply, 0) != IPC_CMD_PD_RESPONSE)
            sent = std::to_string(reply.size()) + " bytes [" + hex_dump(reply) + "] (--pd-fault " +
                   pd_fault_name(options.pd_fault) + ")";
        else
            sent = "out " + words_text(reply, offsetof(PdResponse, linux_out)) + " state " +
                   std::to_string(state) + " " + state_name(state);

        if (!reply.empty() && !endpoint.send(reply))
            sent += " (send failed: program gone)";
        if (problem.empty())
            log.note("%s #%u: got %s | sent %s", endpoint.name(), exchange,
                     request_text(request.bytes, problem).c_str(), sent.c_str());
        else
            log.mismatch("%s #%u: got %s | sent %s | %s", endpoint.name(), exchange,
                         request_text(request.bytes, problem).c_str(), sent.c_str(),
                         problem.c_str());
        if (hang_up) {
            log.note("%s: run %u: hung up on the program", endpoint.name(), endpoint.run());
            return true;
        }
    }
}

}  // namespace

void serve_process_data(Endpoint& endpoint, const Options& options, ExchangeLog& log) {
    while (endpoint.accept_program()) {
        if (!serve_run(endpoint, options, log))
            return;
    }
}
