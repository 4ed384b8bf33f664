#include "hex.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Long messages repeat one byte for most of their length (a 245-byte read
// of a blank image); "XX*N" keeps such scripts readable.
bool parse_repeat(const std::string& token, bool allow_wildcards, BytePattern& out,
                  std::string& error, size_t max_bytes, bool* too_long) {
    std::string::size_type star = token.find('*');
    std::string unit = token.substr(0, star);
    std::string count_text = token.substr(star + 1);
    int value = 0;
    if (unit == "..") {
        if (!allow_wildcards) {
            error = "'..' is only allowed in expect";
            return false;
        }
        value = ANY_BYTE;
    } else if (unit.size() == 2 && hex_digit(unit[0]) >= 0 && hex_digit(unit[1]) >= 0) {
        value = hex_digit(unit[0]) * 16 + hex_digit(unit[1]);
    } else {
        error = "'" + printable(token) + "': a repeat is one byte, '*' and a count, like 00*245";
        return false;
    }
    char* end = nullptr;
    unsigned long count = strtoul(count_text.c_str(), &end, 10);
    if (count_text.empty() || *end != '\0' || count == 0 || count > 65536) {
        error = "'" + printable(token) + "': the count after '*' must be a number from 1 to 65536";
        return false;
    }
    if (count > max_bytes - out.size()) {
        error = "more than " + std::to_string(max_bytes) + " bytes";
        if (too_long != nullptr)
            *too_long = true;
        return false;
    }
    out.insert(out.end(), count, value);
    return true;
}

}  // namespace

std::string hex_dump(const uint8_t* data, size_t size, size_t max_shown) {
    std::string text;
    size_t shown = size < max_shown ? size : max_shown;
    text.reserve(shown * 3 + 16);
    char byte[4];
    for (size_t i = 0; i < shown; ++i) {
        snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    if (shown < size)
        text += " ... (+" + std::to_string(size - shown) + ")";
    return text;
}

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

bool parse_hex_pattern(const std::string& text, bool allow_wildcards, BytePattern& out,
                       std::string& error, size_t max_bytes, bool* too_long) {
    out.clear();
    std::istringstream tokens(text);
    std::string token;
    auto room_for = [&](size_t count) {
        if (count <= max_bytes - out.size())
            return true;
        error = "more than " + std::to_string(max_bytes) + " bytes";
        if (too_long != nullptr)
            *too_long = true;
        return false;
    };
    while (tokens >> token) {
        if (token.find('*') != std::string::npos) {
            if (!parse_repeat(token, allow_wildcards, out, error, max_bytes, too_long))
                return false;
            continue;
        }
        if (token == "..") {
            if (!allow_wildcards) {
                error = "'..' is only allowed in expect";
                return false;
            }
            if (!room_for(1))
                return false;
            out.push_back(ANY_BYTE);
            continue;
        }
        if (token.size() % 2 != 0) {
            error = "'" + printable(token) + "' has an odd number of hex digits";
            return false;
        }
        for (size_t i = 0; i < token.size(); i += 2) {
            int high = hex_digit(token[i]);
            int low = hex_digit(token[i + 1]);
            if (high < 0 || low < 0) {
                error = "'" + printable(token) + "' is not hexadecimal";
                return false;
            }
            if (!room_for(1))
                return false;
            out.push_back(high * 16 + low);
        }
    }
    if (out.empty()) {
        error = "no bytes given";
        return false;
    }
    return true;
}

long first_difference(const BytePattern& pattern, const Bytes& message) {
    size_t common = pattern.size() < message.size() ? pattern.size() : message.size();
    for (size_t i = 0; i < common; ++i)
        if (pattern[i] != ANY_BYTE && pattern[i] != message[i])
            return static_cast<long>(i);
    if (pattern.size() != message.size())
        return static_cast<long>(common);
    return -1;
}

std::string pattern_text(const BytePattern& pattern, size_t max_shown) {
    std::string text;
    size_t shown = pattern.size() < max_shown ? pattern.size() : max_shown;
    char byte[4];
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += ' ';
        if (pattern[i] == ANY_BYTE) {
            text += "..";
        } else {
            snprintf(byte, sizeof byte, "%02x", pattern[i]);
            text += byte;
        }
    }
    if (shown < pattern.size())
        text += " ... (+" + std::to_string(pattern.size() - shown) + ")";
    return text;
}
