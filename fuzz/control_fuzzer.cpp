// Fuzz target: the control socket's request parser and its JSON texts.
// Each input is one request line (its line feed already taken off, as the
// server does).
//
// Oracle: a request that parses holds printable text only, and the record
// it gives is what the same command written out plainly gives again (the
// words in canonical form); a request that does not parse gives a non-empty
// printable error text and leaves the record as it was. The input as a JSON
// text is printable ASCII, decodes back to the input's bytes, and a buffer
// too small for it is never written beyond.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/command.h"
#include "control/json.h"
#include "fuzz_support.h"

namespace {

bool printable(const uint8_t* p, size_t n, bool tab_ok) {
    for (size_t i = 0; i < n; ++i) {
        if ((p[i] < 0x20 && !(tab_ok && p[i] == '\t')) || p[i] > 0x7e)
            return false;
    }
    return true;
}

std::string canonical(const Command& c) {
    char text[300];
    switch (c.kind) {
        case CommandKind::STATUS:
            return "status";
        case CommandKind::GET:
            return "get";
        case CommandKind::SET_ONE:
            snprintf(text, sizeof text, "set IN %u 0x%x", c.index, c.values[0]);
            return text;
        case CommandKind::SET_ALL: {
            std::string out = "set IN";
            for (uint32_t v : c.values) {
                snprintf(text, sizeof text, " %u", v);
                out += text;
            }
            return out;
        }
        case CommandKind::WATCH:
            snprintf(text, sizeof text, "watch %u", c.every_ms);
            return text;
        case CommandKind::WAIT_STATE:
            if (c.has_timeout)
                snprintf(text, sizeof text, "wait-state %u %u", c.state, c.timeout_ms);
            else
                snprintf(text, sizeof text, "wait-state 0x%x", c.state);
            return text;
        case CommandKind::WAIT_OUT:
        case CommandKind::WAIT_IN: {
            const char* verb = c.kind == CommandKind::WAIT_OUT ? "wait-out" : "wait-in";
            if (c.has_timeout)
                snprintf(text, sizeof text, "%s %u 0x%x %u", verb, c.index, c.values[0],
                         c.timeout_ms);
            else
                snprintf(text, sizeof text, "%s 0x%x %u", verb, c.index, c.values[0]);
            return text;
        }
    }
    fuzz::fail("command kind %d unknown", static_cast<int>(c.kind));
}

// Decodes a JSON string literal written by json_text.
bool decode(const char* p, size_t n, std::string* out) {
    if (n < 2 || p[0] != '"' || p[n - 1] != '"')
        return false;
    for (size_t i = 1; i + 1 < n; ++i) {
        if (p[i] == '"')
            return false;  // an unescaped quote inside
        if (p[i] != '\\') {
            *out += p[i];
            continue;
        }
        if (++i + 1 >= n)
            return false;
        if (p[i] == '"' || p[i] == '\\') {
            *out += p[i];
        } else if (p[i] == 'u' && i + 5 < n) {
            unsigned code = 0;
            if (sscanf(std::string(p + i + 1, 4).c_str(), "%4x", &code) != 1 || code > 0xff)
                return false;
            *out += static_cast<char>(code);
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* line = reinterpret_cast<const char*>(data);

    Command sentinel{};
    sentinel.kind = CommandKind::WATCH;
    sentinel.every_ms = 0x5EED;
    Command command = sentinel;
    const char* error = parse_command(line, size, &command);
    if (error == nullptr) {
        if (!printable(data, size, true))
            fuzz::fail("accepted a request with a control byte: %s", fuzz::hex(data, size).c_str());
        if ((command.kind == CommandKind::SET_ONE || command.kind == CommandKind::WAIT_OUT ||
             command.kind == CommandKind::WAIT_IN) &&
            command.index >= PD_WORDS)
            fuzz::fail("word index %u accepted", command.index);
        std::string again = canonical(command);
        Command reparsed{};
        const char* second = parse_command(again.data(), again.size(), &reparsed);
        if (second != nullptr)
            fuzz::fail("'%s' (from %s) refused: %s", again.c_str(), fuzz::hex(data, size).c_str(),
                       second);
        if (memcmp(&reparsed, &command, sizeof command) != 0)
            fuzz::fail("'%s' parses to another record than %s", again.c_str(),
                       fuzz::hex(data, size).c_str());
    } else {
        size_t n = strlen(error);
        if (n == 0 || !printable(reinterpret_cast<const uint8_t*>(error), n, false))
            fuzz::fail("error text not printable for %s", fuzz::hex(data, size).c_str());
        if (memcmp(&command, &sentinel, sizeof command) != 0)
            fuzz::fail("a refused request changed the record: %s", fuzz::hex(data, size).c_str());
    }

    // The bytes as a JSON text, with room to spare and with too little.
    std::vector<char> buffer(size * 6 + 16 + 1, '#');
    size_t capacity = buffer.size() - 1;
    JsonWriter w = json_begin(buffer.data(), capacity);
    json_key(&w, "t");
    json_text(&w, line, size);
    size_t length = json_finish(&w);
    if (length == 0)
        fuzz::fail("%zu bytes did not fit %zu", size, capacity);
    if (buffer[capacity] != '#')
        fuzz::fail("written beyond the buffer");
    const char* head = "{\"t\":";
    if (length < 8 || memcmp(buffer.data(), head, 5) != 0 ||
        memcmp(buffer.data() + length - 2, "}\n", 2) != 0)
        fuzz::fail("not one object on one line");
    if (!printable(reinterpret_cast<const uint8_t*>(buffer.data()), length - 1, false))
        fuzz::fail("JSON text holds a byte that is not printable ASCII");
    std::string decoded;
    if (!decode(buffer.data() + 5, length - 7, &decoded) || decoded != std::string(line, size))
        fuzz::fail("JSON text does not decode to the input %s", fuzz::hex(data, size).c_str());

    size_t small = size == 0 ? 0 : data[0] % (length + 1);
    std::vector<char> tight(small + 1, '#');
    JsonWriter t = json_begin(tight.data(), small);
    json_key(&t, "t");
    json_text(&t, line, size);
    size_t tight_length = json_finish(&t);
    if (tight[small] != '#')
        fuzz::fail("written beyond a %zu-byte buffer", small);
    if (tight_length != (small >= length ? length : 0))
        fuzz::fail("a %zu-byte reply in %zu bytes gave %zu", length, small, tight_length);
    return 0;
}
