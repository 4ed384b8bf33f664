// What the firmware expects of each message from the program. Every check
// gives an empty text when the message is right, else what is wrong with it.
#pragma once

#include <cstdint>
#include <string>

#include "hex.h"

// Names the kind of a message from the program by its size and first word,
// for log lines: "StatusMsg 1 (refused)", "MacReply", "7 bytes", ...
std::string describe_message(const Bytes& message);

std::string check_handshake_request(const Bytes& message);
std::string check_pd_request(const Bytes& message);
std::string check_mac_reply(const Bytes& message);

// The reply to a read request that asked for length bytes at offset, with
// reserved bytes r0 r1: the header back with op 1, then the data.
std::string check_read_reply(const Bytes& message, const uint8_t reserved[2], uint32_t offset,
                             uint32_t length);

// Status of a write. A refusal is a well-formed answer (the program refuses
// writes when it has no flash file), so it is not a mismatch; *refused
// tells it apart.
std::string check_write_status(const Bytes& message, bool* refused);

// Little-endian reads that tolerate short messages (missing bytes read 0).
uint32_t word_at(const Bytes& message, size_t offset);
void put_word(Bytes& message, size_t offset, uint32_t value);
