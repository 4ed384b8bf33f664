// Byte strings written as hex dumps in tests, and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "58 02 00 00" (blanks optional) to bytes; aborts the test binary on a typo.
Bytes hex(const std::string& text);

// Bytes as "58 02 00 00", for readable failure messages.
std::string to_hex(const Bytes& bytes);

// Concatenation: cat(hex("01"), Bytes(3, 0)).
Bytes cat(std::initializer_list<Bytes> parts);

// Little-endian u32, for building messages in tests.
Bytes le32(uint32_t value);
