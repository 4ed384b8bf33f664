#include "control/json.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

void put(JsonWriter* w, const char* bytes, size_t n) {
    if (w->overflow || w->capacity - w->length < n) {
        w->overflow = true;
        return;
    }
    memcpy(w->buffer + w->length, bytes, n);
    w->length += n;
}

void put_char(JsonWriter* w, char c) { put(w, &c, 1); }

void separate(JsonWriter* w) {
    if (w->need_comma)
        put_char(w, ',');
    w->need_comma = true;
}

}  // namespace

JsonWriter json_begin(char* buffer, size_t capacity) {
    JsonWriter w{buffer, capacity, 0, false, false};
    put_char(&w, '{');
    return w;
}

void json_key(JsonWriter* w, const char* key) {
    separate(w);
    put_char(w, '"');
    put(w, key, strlen(key));
    put(w, "\":", 2);
    w->need_comma = false;  // the value follows the colon
}

void json_uint(JsonWriter* w, uint64_t value) {
    separate(w);
    // Twenty numbers go into every watch line: to_chars, not a format.
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(w, digits, static_cast<size_t>(end - digits));
}

void json_bool(JsonWriter* w, bool value) {
    separate(w);
    if (value)
        put(w, "true", 4);
    else
        put(w, "false", 5);
}

void json_null(JsonWriter* w) {
    separate(w);
    put(w, "null", 4);
}

void json_text(JsonWriter* w, const char* text, size_t length) {
    separate(w);
    put_char(w, '"');
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            char escaped[2] = {'\\', static_cast<char>(byte)};
            put(w, escaped, 2);
        } else if (byte < 0x20 || byte > 0x7e) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            put(w, escaped, 6);
        } else {
            put_char(w, static_cast<char>(byte));
        }
    }
    put_char(w, '"');
}

void json_cstring(JsonWriter* w, const char* text, size_t max_length) {
    json_text(w, text, strnlen(text, max_length));
}

void json_u32_array(JsonWriter* w, const uint32_t* values, size_t count) {
    separate(w);
    put_char(w, '[');
    w->need_comma = false;
    for (size_t i = 0; i < count; ++i)
        json_uint(w, values[i]);
    put_char(w, ']');
    w->need_comma = true;
}

void json_open_object(JsonWriter* w) {
    separate(w);
    put_char(w, '{');
    w->need_comma = false;
}

void json_close_object(JsonWriter* w) {
    put_char(w, '}');
    w->need_comma = true;
}

size_t json_finish(JsonWriter* w) {
    put(w, "}\n", 2);
    return w->overflow ? 0 : w->length;
}
