// Bytes as text and back: the log's dumps and the script's patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "58 02 00 00"; past max_shown bytes the rest is summed up as "... (+N)".
std::string hex_dump(const uint8_t* data, size_t size, size_t max_shown = SIZE_MAX);
inline std::string hex_dump(const Bytes& bytes, size_t max_shown = SIZE_MAX) {
    return hex_dump(bytes.data(), bytes.size(), max_shown);
}

// A byte, or any byte at all.
constexpr int ANY_BYTE = -1;
using BytePattern = std::vector<int>;

// Reads blank-separated tokens: runs of hex digit pairs ("58", "580200"),
// ".." for any byte (when wildcards are allowed) and "XX*N" for N copies.
// False with error set when the text is not of that form, or when it holds
// more than max_bytes bytes (then *too_long, if given, is set): that is
// found before anything of the excess is stored.
bool parse_hex_pattern(const std::string& text, bool allow_wildcards, BytePattern& out,
                       std::string& error, size_t max_bytes = SIZE_MAX, bool* too_long = nullptr);

// text with every control byte, and every byte outside ASCII, written as
// \xNN: what a file says is shown, never played to the terminal.
std::string printable(const std::string& text);

// Index of the first byte that breaks the pattern, the shorter length's end
// when only the lengths differ, or -1 when the message matches.
long first_difference(const BytePattern& pattern, const Bytes& message);

std::string pattern_text(const BytePattern& pattern, size_t max_shown = SIZE_MAX);
