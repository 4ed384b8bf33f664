#include "control/command.h"

#include <array>
#include <cstring>

namespace {

constexpr size_t MAX_WORDS = 2 + PD_WORDS;  // "set IN" and ten values

struct Word {
    const char* text;
    size_t length;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool equals(const Word& word, const char* text) {
    size_t n = strlen(text);
    return word.length == n && memcmp(word.text, text, n) == 0;
}

bool equals_any_case(const char* a, size_t length, const char* b) {
    if (strlen(b) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct StateName {
    const char* name;
    uint8_t value;
};
constexpr std::array<StateName, 7> STATE_NAMES{{
    {"INIT", ESM_INIT},
    {"PREOP", ESM_PREOP},
    {"SAFEOP", ESM_SAFEOP},
    {"OPERATIONAL", ESM_OP},
    {"OP", ESM_OP},
    {"PRE-OP", ESM_PREOP},
    {"SAFE-OP", ESM_SAFEOP},
}};

}  // namespace

bool parse_u32(const char* text, size_t length, uint32_t* out) {
    if (length == 0)
        return false;
    uint64_t value = 0;
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (size_t i = 2; i < length; ++i) {
            int digit = hex_digit(text[i]);
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<uint64_t>(digit);
            if (value > UINT32_MAX)
                return false;
        }
    } else {
        for (size_t i = 0; i < length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            if (value > UINT32_MAX)
                return false;
        }
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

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
        default:
            return nullptr;
    }
}

bool parse_state(const char* text, size_t length, uint8_t* out) {
    for (const StateName& entry : STATE_NAMES) {
        if (equals_any_case(text, length, entry.name)) {
            *out = entry.value;
            return true;
        }
    }
    uint32_t number = 0;
    if (!parse_u32(text, length, &number) || number > 255)
        return false;
    *out = static_cast<uint8_t>(number);
    return true;
}

const char* parse_command(const char* line, size_t length, Command* out) {
    // Printable ASCII, blanks and tabs only: a NUL or another control byte
    // is never part of a command, and would cut texts short further on.
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\t') || byte >= 0x7f)
            return "request holds a byte that is not printable text";
    }

    std::array<Word, MAX_WORDS> words{};
    size_t count = 0;
    size_t at = 0;
    while (at < length) {
        while (at < length && is_blank(line[at]))
            ++at;
        if (at == length)
            break;
        size_t start = at;
        while (at < length && !is_blank(line[at]))
            ++at;
        if (count == words.size())
            return "too many arguments";
        words[count++] = {line + start, at - start};
    }
    if (count == 0)
        return "empty request";

    Command command{};
    const Word& verb = words[0];
    if (equals(verb, "status") || equals(verb, "get")) {
        if (count != 1)
            return equals(verb, "get") ? "get takes no arguments" : "status takes no arguments";
        command.kind = equals(verb, "get") ? CommandKind::GET : CommandKind::STATUS;
    } else if (equals(verb, "set")) {
        if (count < 2 || !equals(words[1], "IN"))
            return "usage: set IN INDEX VALUE | set IN V0 ... V9";
        if (count == 4) {
            uint32_t index = 0;
            if (!parse_u32(words[2].text, words[2].length, &index) || index >= PD_WORDS)
                return "word index must be 0 to 9";
            if (!parse_u32(words[3].text, words[3].length, &command.values[0]))
                return "value must be a 32-bit number (decimal or 0x hex)";
            command.kind = CommandKind::SET_ONE;
            command.index = static_cast<uint8_t>(index);
        } else if (count == 2 + PD_WORDS) {
            for (size_t i = 0; i < PD_WORDS; ++i) {
                if (!parse_u32(words[2 + i].text, words[2 + i].length, &command.values[i]))
                    return "value must be a 32-bit number (decimal or 0x hex)";
            }
            command.kind = CommandKind::SET_ALL;
        } else {
            return "usage: set IN INDEX VALUE | set IN V0 ... V9";
        }
    } else if (equals(verb, "watch")) {
        if (count > 2)
            return "usage: watch [EVERY_MS]";
        if (count == 2 && !parse_u32(words[1].text, words[1].length, &command.every_ms))
            return "EVERY_MS must be a 32-bit number";
        command.kind = CommandKind::WATCH;
    } else if (equals(verb, "wait-state")) {
        if (count < 2 || count > 3)
            return "usage: wait-state NAME|NUMBER [TIMEOUT_MS]";
        if (!parse_state(words[1].text, words[1].length, &command.state))
            return "unknown state (INIT, PreOP, SafeOP, OPERATIONAL or 0 to 255)";
        if (count == 3) {
            if (!parse_u32(words[2].text, words[2].length, &command.timeout_ms))
                return "TIMEOUT_MS must be a 32-bit number";
            command.has_timeout = true;
        }
        command.kind = CommandKind::WAIT_STATE;
    } else if (equals(verb, "wait-out") || equals(verb, "wait-in")) {
        const bool wants_out = equals(verb, "wait-out");
        if (count < 3 || count > 4)
            return wants_out ? "usage: wait-out INDEX VALUE [TIMEOUT_MS]"
                             : "usage: wait-in INDEX VALUE [TIMEOUT_MS]";
        uint32_t index = 0;
        if (!parse_u32(words[1].text, words[1].length, &index) || index >= PD_WORDS)
            return "word index must be 0 to 9";
        if (!parse_u32(words[2].text, words[2].length, &command.values[0]))
            return "value must be a 32-bit number (decimal or 0x hex)";
        if (count == 4) {
            if (!parse_u32(words[3].text, words[3].length, &command.timeout_ms))
                return "TIMEOUT_MS must be a 32-bit number";
            command.has_timeout = true;
        }
        command.index = static_cast<uint8_t>(index);
        command.kind = wants_out ? CommandKind::WAIT_OUT : CommandKind::WAIT_IN;
    } else {
        return "unknown command (status, get, set, watch, wait-state, wait-out, wait-in)";
    }
    *out = command;
    return nullptr;
}
