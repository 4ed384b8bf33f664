#include "exporter/json_reader.h"

namespace {

constexpr int MAX_DEPTH = 16;

bool fail(JsonCursor* c) {
    c->failed = true;
    return false;
}

void skip_blanks(JsonCursor* c) {
    while (c->at < c->end && (*c->at == ' ' || *c->at == '\t' || *c->at == '\n' || *c->at == '\r'))
        ++c->at;
}

// The next byte after blanks, or 0 at the end.
char peek(JsonCursor* c) {
    skip_blanks(c);
    return c->at < c->end ? *c->at : '\0';
}

bool take(JsonCursor* c, char expected) {
    if (c->failed || peek(c) != expected)
        return fail(c);
    ++c->at;
    return true;
}

bool take_word(JsonCursor* c, std::string_view word) {
    skip_blanks(c);
    if (c->failed || static_cast<size_t>(c->end - c->at) < word.size() ||
        std::string_view(c->at, word.size()) != word)
        return fail(c);
    c->at += word.size();
    return true;
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

bool read_hex4(JsonCursor* c, uint32_t* out) {
    if (c->end - c->at < 4)
        return fail(c);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_digit(c->at[i]);
        if (digit < 0)
            return fail(c);
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    c->at += 4;
    *out = value;
    return true;
}

struct TextSink {
    char* out;  // null: the text is only walked over
    size_t capacity;
    size_t length;
};

bool put(JsonCursor* c, TextSink* sink, uint8_t byte) {
    if (sink->out != nullptr) {
        if (sink->length == sink->capacity)
            return fail(c);
        sink->out[sink->length] = static_cast<char>(byte);
    }
    ++sink->length;
    return true;
}

bool put_code_point(JsonCursor* c, TextSink* sink, uint32_t cp) {
    if (cp < 0x100)
        return put(c, sink, static_cast<uint8_t>(cp));  // a byte, as the control socket escapes it
    if (cp < 0x800)
        return put(c, sink, static_cast<uint8_t>(0xC0 | (cp >> 6))) &&
               put(c, sink, static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    if (cp < 0x10000)
        return put(c, sink, static_cast<uint8_t>(0xE0 | (cp >> 12))) &&
               put(c, sink, static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F))) &&
               put(c, sink, static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    return put(c, sink, static_cast<uint8_t>(0xF0 | (cp >> 18))) &&
           put(c, sink, static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F))) &&
           put(c, sink, static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F))) &&
           put(c, sink, static_cast<uint8_t>(0x80 | (cp & 0x3F)));
}

bool read_string(JsonCursor* c, TextSink* sink) {
    if (!take(c, '"'))
        return false;
    while (c->at < c->end) {
        uint8_t ch = static_cast<uint8_t>(*c->at++);
        if (ch == '"')
            return true;
        if (ch < 0x20)
            return fail(c);  // control bytes must be escaped
        if (ch != '\\') {
            if (!put(c, sink, ch))
                return false;
            continue;
        }
        if (c->at == c->end)
            return fail(c);
        char escape = *c->at++;
        uint8_t plain = 0;
        switch (escape) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!read_hex4(c, &cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
                    uint32_t low = 0;
                    if (c->end - c->at < 2 || c->at[0] != '\\' || c->at[1] != 'u')
                        return fail(c);
                    c->at += 2;
                    if (!read_hex4(c, &low) || low < 0xDC00 || low >= 0xE000)
                        return fail(c);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail(c);
                }
                if (!put_code_point(c, sink, cp))
                    return false;
                continue;
            }
            default:
                return fail(c);
        }
        if (!put(c, sink, plain))
            return false;
    }
    return fail(c);  // no closing quote
}

// Any number as JSON writes it.
bool skip_number(JsonCursor* c) {
    const char* start = c->at;
    if (c->at < c->end && *c->at == '-')
        ++c->at;
    auto digits = [&] {
        const char* from = c->at;
        while (c->at < c->end && *c->at >= '0' && *c->at <= '9')
            ++c->at;
        return c->at > from;
    };
    if (c->at < c->end && *c->at == '0')
        ++c->at;
    else if (!digits())
        return fail(c);
    if (c->at < c->end && *c->at == '.') {
        ++c->at;
        if (!digits())
            return fail(c);
    }
    if (c->at < c->end && (*c->at == 'e' || *c->at == 'E')) {
        ++c->at;
        if (c->at < c->end && (*c->at == '+' || *c->at == '-'))
            ++c->at;
        if (!digits())
            return fail(c);
    }
    return c->at > start;
}

bool skip_value_at(JsonCursor* c, int depth) {
    if (depth >= MAX_DEPTH)
        return fail(c);
    char next = peek(c);
    switch (next) {
        case '{': {
            ++c->at;
            if (peek(c) == '}') {
                ++c->at;
                return true;
            }
            for (;;) {
                TextSink none{nullptr, 0, 0};
                if (!read_string(c, &none) || !take(c, ':') || !skip_value_at(c, depth + 1))
                    return false;
                if (peek(c) == ',') {
                    ++c->at;
                    continue;
                }
                return take(c, '}');
            }
        }
        case '[': {
            ++c->at;
            if (peek(c) == ']') {
                ++c->at;
                return true;
            }
            for (;;) {
                if (!skip_value_at(c, depth + 1))
                    return false;
                if (peek(c) == ',') {
                    ++c->at;
                    continue;
                }
                return take(c, ']');
            }
        }
        case '"': {
            TextSink none{nullptr, 0, 0};
            return read_string(c, &none);
        }
        case 't':
            return take_word(c, "true");
        case 'f':
            return take_word(c, "false");
        case 'n':
            return take_word(c, "null");
        default:
            return skip_number(c);
    }
}

}  // namespace

JsonCursor json_cursor(const char* text, size_t length) {
    return JsonCursor{text, text + length, false, false};
}

bool json_object_begin(JsonCursor* c) {
    c->first_member = true;
    return take(c, '{');
}

bool json_next_key(JsonCursor* c, std::string_view* key) {
    if (c->failed)
        return false;
    // Between members a comma, none before the first. An object that ends
    // was a member of the one around it, which then has had one.
    if (peek(c) == '}') {
        ++c->at;
        c->first_member = false;
        return false;
    }
    if (!c->first_member && !take(c, ','))
        return false;
    c->first_member = false;
    if (peek(c) != '"')
        return fail(c);
    const char* start = c->at + 1;
    TextSink none{nullptr, 0, 0};
    if (!read_string(c, &none))
        return false;
    *key = std::string_view(start, static_cast<size_t>(c->at - 1 - start));
    return take(c, ':');
}

bool json_read_u64(JsonCursor* c, uint64_t* out) {
    if (c->failed)
        return false;
    skip_blanks(c);
    const char* start = c->at;
    uint64_t value = 0;
    while (c->at < c->end && *c->at >= '0' && *c->at <= '9') {
        uint64_t digit = static_cast<uint64_t>(*c->at - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return fail(c);
        value = value * 10 + digit;
        ++c->at;
    }
    size_t digits = static_cast<size_t>(c->at - start);
    if (digits == 0 || (digits > 1 && *start == '0'))
        return fail(c);
    // A fraction or an exponent makes it no whole number of ours.
    if (c->at < c->end && (*c->at == '.' || *c->at == 'e' || *c->at == 'E'))
        return fail(c);
    *out = value;
    return true;
}

bool json_read_bool(JsonCursor* c, bool* out) {
    char next = peek(c);
    if (next == 't' && take_word(c, "true")) {
        *out = true;
        return true;
    }
    if (next == 'f' && take_word(c, "false")) {
        *out = false;
        return true;
    }
    return fail(c);
}

bool json_take_null(JsonCursor* c) {
    if (c->failed || peek(c) != 'n')
        return false;
    return take_word(c, "null");
}

bool json_read_text(JsonCursor* c, char* out, size_t capacity, size_t* length) {
    TextSink sink{out, capacity, 0};
    bool ok = read_string(c, &sink);
    *length = ok ? sink.length : 0;
    return ok;
}

bool json_read_u32_array(JsonCursor* c, uint32_t* out, size_t count) {
    if (!take(c, '['))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && !take(c, ','))
            return false;
        uint64_t value = 0;
        if (!json_read_u64(c, &value))
            return false;
        if (value > UINT32_MAX)
            return fail(c);
        out[i] = static_cast<uint32_t>(value);
    }
    return take(c, ']');
}

bool json_skip_value(JsonCursor* c) { return !c->failed && skip_value_at(c, 0); }

bool json_at_end(JsonCursor* c) {
    if (c->failed)
        return false;
    skip_blanks(c);
    return c->at == c->end;
}
