#include "reply_checks.h"

#include "link/messages.h"

namespace {

std::string size_problem(const Bytes& message, size_t expected, const char* kind) {
    return "expected " + std::string(kind) + " of " + std::to_string(expected) + " bytes, got " +
           describe_message(message) + " of " + std::to_string(message.size()) + " bytes";
}

void add(std::string& problems, const std::string& problem) {
    if (problem.empty())
        return;
    if (!problems.empty())
        problems += "; ";
    problems += problem;
}

}  // namespace

uint32_t word_at(const Bytes& message, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        if (offset + i < message.size())
            value |= static_cast<uint32_t>(message[offset + i]) << (8 * i);
    return value;
}

void put_word(Bytes& message, size_t offset, uint32_t value) {
    if (message.size() < offset + 4)
        message.resize(offset + 4);
    for (size_t i = 0; i < 4; ++i)
        message[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string describe_message(const Bytes& message) {
    if (message.size() < 4)
        return "a fragment";
    uint32_t first = word_at(message, 0);
    if (message.size() == sizeof(StatusMsg)) {
        if (first == IPC_STATUS_DONE)
            return "StatusMsg 0 (done)";
        if (first == IPC_STATUS_REFUSED)
            return "StatusMsg 1 (refused)";
    }
    switch (first) {
        case IPC_CMD_PD_REQUEST:
            return "PdRequest";
        case IPC_CMD_PD_RESPONSE:
            return "PdResponse";
        case IPC_CMD_HANDSHAKE:
            return "HandshakeMsg";
        case IPC_CMD_NVM:
            return message.size() > 4 && message[4] == NVM_OP_READ_REPLY
                       ? "NVM read reply"
                       : "NvmMsg op " + std::to_string(message.size() > 4 ? message[4] : 0);
        case IPC_CMD_MAC_REPLY:
            return "MacReply";
        case IPC_CMD_MAC_REQUEST:
            return "MAC request";
        default:
            return "a message with cmd " + std::to_string(first);
    }
}

std::string check_handshake_request(const Bytes& message) {
    if (message.size() != HANDSHAKE_SIZE || word_at(message, 0) != IPC_CMD_HANDSHAKE)
        return size_problem(message, HANDSHAKE_SIZE, "a HandshakeMsg with cmd 600");
    std::string problems;
    uint32_t selector = static_cast<uint32_t>(message[4] | (message[5] << 8));
    if (selector != HANDSHAKE_SELECTOR)
        add(problems, "selector " + std::to_string(selector) + ", expected 3");
    for (size_t i = 6; i < HANDSHAKE_SIZE; ++i) {
        if (message[i] != 0) {
            add(problems, "byte " + std::to_string(i) + " is not zero");
            break;
        }
    }
    return problems;
}

std::string check_pd_request(const Bytes& message) {
    if (message.size() != sizeof(PdRequest) || word_at(message, 0) != IPC_CMD_PD_REQUEST)
        return size_problem(message, sizeof(PdRequest), "a PdRequest with cmd 100");
    return "";
}

std::string check_mac_reply(const Bytes& message) {
    if (message.size() != sizeof(MacReply) || word_at(message, 0) != IPC_CMD_MAC_REPLY)
        return size_problem(message, sizeof(MacReply), "a MacReply with cmd 500");
    return "";
}

std::string check_read_reply(const Bytes& message, const uint8_t reserved[2], uint32_t offset,
                             uint32_t length) {
    size_t expected = NVM_HEADER_SIZE + length;
    if (message.size() != expected || word_at(message, 0) != IPC_CMD_NVM)
        return size_problem(message, expected, "an NVM read reply");
    std::string problems;
    if (message[4] != NVM_OP_READ_REPLY)
        add(problems, "op " + std::to_string(message[4]) + ", expected 1");
    if (message[5] != reserved[0] || message[6] != reserved[1])
        add(problems, "reserved bytes " + hex_dump(&message[5], 2) + " not echoed (sent " +
                          hex_dump(reserved, 2) + ")");
    if (word_at(message, 7) != offset)
        add(problems, "offset " + std::to_string(word_at(message, 7)) + " not echoed (sent " +
                          std::to_string(offset) + ")");
    if (word_at(message, 11) != length)
        add(problems, "length " + std::to_string(word_at(message, 11)) + " not echoed (sent " +
                          std::to_string(length) + ")");
    return problems;
}

std::string check_write_status(const Bytes& message, bool* refused) {
    *refused = false;
    if (message.size() != sizeof(StatusMsg))
        return size_problem(message, sizeof(StatusMsg), "a StatusMsg");
    uint32_t status = word_at(message, 0);
    if (status == IPC_STATUS_REFUSED) {
        *refused = true;
        return "";
    }
    if (status != IPC_STATUS_DONE)
        return "status " + std::to_string(status) + ", expected 0 or 1";
    return "";
}
