#include "service_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "boot_sequence.h"
#include "link/messages.h"
#include "reply_checks.h"
#include "stop_signal.h"

namespace {

// The bytes a short handshake reply (--handshake-fault short) keeps.
constexpr size_t SHORT_HANDSHAKE = 20;

enum class Handshake {
    answered,  // the boot may follow
    no_boot,   // a fault left the program without a valid reply
    gone,
    stopped,
};

Bytes handshake_reply(const Options& options) {
    HandshakeMsg reply{};
    reply.cmd = IPC_CMD_HANDSHAKE;
    reply.selector = HANDSHAKE_SELECTOR;
    // A text of the field's full width goes without a terminating zero.
    memcpy(reply.device_type, options.device_type.data(),
           std::min(options.device_type.size(), sizeof reply.device_type));
    memcpy(reply.device_version, options.device_version.data(),
           std::min(options.device_version.size(), sizeof reply.device_version));
    switch (options.handshake_fault) {
        case HandshakeFault::wrong_cmd:
            reply.cmd = IPC_CMD_HANDSHAKE + 1;
            break;
        case HandshakeFault::short_reply:
            return Bytes(reinterpret_cast<uint8_t*>(&reply),
                         reinterpret_cast<uint8_t*>(&reply) + SHORT_HANDSHAKE);
        case HandshakeFault::no_reply:
        case HandshakeFault::none_set:
            break;
    }
    Bytes bytes(sizeof reply);
    memcpy(bytes.data(), &reply, sizeof reply);
    return bytes;
}

// The program speaks first on this endpoint: its handshake request comes as
// soon as it has connected.
Handshake answer_handshake(Endpoint& endpoint, const Options& options, ExchangeLog& log) {
    Received request = endpoint.receive(-1);
    if (request.arrival == Arrival::stopped)
        return Handshake::stopped;
    if (request.arrival != Arrival::message) {
        log.note("%s: run %u: program disconnected before its handshake", endpoint.name(),
                 endpoint.run());
        return Handshake::gone;
    }
    std::string problem = check_handshake_request(request.bytes);
    std::string got = std::to_string(request.bytes.size()) + " bytes [" +
                      hex_dump(request.bytes, problem.empty() ? 8 : SIZE_MAX) + "]";

    if (options.handshake_fault == HandshakeFault::no_reply) {
        if (problem.empty())
            log.note("%s handshake: got %s | no reply (--handshake-fault none)", endpoint.name(),
                     got.c_str());
        else
            log.mismatch("%s handshake: got %s | no reply (--handshake-fault none) | %s",
                         endpoint.name(), got.c_str(), problem.c_str());
        return Handshake::no_boot;
    }
    Bytes reply = handshake_reply(options);
    bool sent = endpoint.send(reply);
    std::string what =
        "type \"" + options.device_type + "\" version \"" + options.device_version + "\"";
    if (options.handshake_fault != HandshakeFault::none_set)
        what = std::to_string(reply.size()) + " bytes [" + hex_dump(reply) +
               "] (--handshake-fault " + handshake_fault_name(options.handshake_fault) + ")";
    if (problem.empty())
        log.note("%s handshake: got %s | sent %s%s", endpoint.name(), got.c_str(), what.c_str(),
                 sent ? "" : " (send failed: program gone)");
    else
        log.mismatch("%s handshake: got %s | sent %s | %s", endpoint.name(), got.c_str(),
                     what.c_str(), problem.c_str());
    if (!sent)
        return Handshake::gone;
    // The program ends its service at a handshake reply with another cmd;
    // a short one with cmd 600 it accepts.
    if (options.handshake_fault == HandshakeFault::wrong_cmd)
        return Handshake::no_boot;
    return Handshake::answered;
}

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// After the boot the program only answers; anything it sends on its own is
// out of line. Meanwhile the periodic NVM writes go out, and the restart
// comes when --restart-after-ms asks for it (firmware given: after a boot).
// False when the simulator is stopping or restarting.
bool stay_connected(Endpoint& endpoint, const Options& options, ExchangeLog& log,
                    FirmwareBoot* firmware) {
    bool writing = firmware != nullptr && options.nvm_write_ms > 0;
    Clock::time_point next_write = Clock::now() + std::chrono::milliseconds(options.nvm_write_ms);
    bool restarting = firmware != nullptr && options.restart_after_ms > 0;
    Clock::time_point restart_at =
        Clock::now() + std::chrono::milliseconds(options.restart_after_ms);
    for (;;) {
        int wait = writing ? ms_until(next_write) : -1;
        if (restarting)
            wait = wait < 0 ? ms_until(restart_at) : std::min(wait, ms_until(restart_at));
        Received message = endpoint.receive(wait);
        switch (message.arrival) {
            case Arrival::stopped:
                return false;
            case Arrival::closed:
                log.note("%s: run %u: program disconnected", endpoint.name(), endpoint.run());
                return true;
            case Arrival::message:
                log.mismatch(
                    "%s: got %zu bytes [%s] unasked; the program only answers after "
                    "the handshake",
                    endpoint.name(), message.bytes.size(), hex_dump(message.bytes, 64).c_str());
                break;
            case Arrival::timeout:
                if (restarting && Clock::now() >= restart_at) {
                    log.note("%s: run %u: restarting the firmware (--restart-after-ms)",
                             endpoint.name(), endpoint.run());
                    stop_signal_restart();
                    return false;
                }
                if (!writing || Clock::now() < next_write)
                    break;
                switch (firmware->write_counter_again()) {
                    case Step::stopped:
                        return false;
                    case Step::gone:
                        return true;
                    case Step::abandoned:
                        writing = false;  // out of step: no more writes this run
                        break;
                    case Step::ok:
                        break;
                }
                next_write = Clock::now() + std::chrono::milliseconds(options.nvm_write_ms);
                break;
        }
    }
}

// One run in normal mode. False when the simulator is stopping.
bool serve_run(Endpoint& endpoint, const Options& options, ExchangeLog& log) {
    switch (answer_handshake(endpoint, options, log)) {
        case Handshake::stopped:
            return false;
        case Handshake::gone:
            return true;
        case Handshake::no_boot:
            log.note("%s: no boot after the spoiled handshake", endpoint.name());
            return stay_connected(endpoint, options, log, nullptr);
        case Handshake::answered:
            break;
    }
    FirmwareBoot firmware(endpoint, options, log);
    switch (firmware.boot()) {
        case Step::stopped:
            return false;
        case Step::gone:
            return true;
        case Step::abandoned:
            return stay_connected(endpoint, options, log, nullptr);
        case Step::ok:
            break;
    }
    log.note("%s: boot done", endpoint.name());
    return stay_connected(endpoint, options, log, &firmware);
}

ScriptVerdict serve_script_run(Endpoint& endpoint, const Options& options, ExchangeLog& log,
                               const Script& script) {
    switch (answer_handshake(endpoint, options, log)) {
        case Handshake::stopped:
            return ScriptVerdict{false, script.path + ": stopped by a signal before it started"};
        case Handshake::gone:
            return ScriptVerdict{false,
                                 script.path + ": the program disconnected before it started"};
        case Handshake::no_boot:
        case Handshake::answered:
            break;
    }
    return play_script(script, endpoint, options, log);
}

}  // namespace

void serve_service(Endpoint& endpoint, const Options& options, ExchangeLog& log,
                   const Script* script, ScriptVerdict* verdict) {
    if (script != nullptr) {
        if (endpoint.accept_program())
            *verdict = serve_script_run(endpoint, options, log, *script);
        else
            *verdict = ScriptVerdict{false, script->path + ": stopped before a program came"};
        stop_signal_raise();
        return;
    }
    while (endpoint.accept_program()) {
        if (!serve_run(endpoint, options, log))
            return;
    }
}
