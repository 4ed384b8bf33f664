#include "hex.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

Bytes hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (isspace(static_cast<unsigned char>(c)))
            continue;
        if (!isxdigit(static_cast<unsigned char>(c))) {
            fprintf(stderr, "hex(): bad character '%c' in \"%s\"\n", c, text.c_str());
            abort();
        }
        int nibble = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        fprintf(stderr, "hex(): odd number of digits in \"%s\"\n", text.c_str());
        abort();
    }
    return out;
}

std::string to_hex(const Bytes& bytes) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(piece, sizeof piece, i ? " %02x" : "%02x", bytes[i]);
        out += piece;
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes le32(uint32_t value) {
    return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}
