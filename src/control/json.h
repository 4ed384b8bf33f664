// A small JSON writer into a caller's fixed buffer: one object on one line.
// Keys are the program's own constants; texts are escaped as JSON requires
// (quote, backslash, control bytes), and bytes above 0x7E are written as
// \u00XX, so that any bytes give valid (ASCII) JSON. A reply that does not
// fit is marked, never cut short silently: json_finish reports it.
#pragma once

#include <cstddef>
#include <cstdint>

struct JsonWriter {
    char* buffer;
    size_t capacity;
    size_t length;
    bool overflow;
    bool need_comma;
};

// Starts an object in buffer[0..capacity).
JsonWriter json_begin(char* buffer, size_t capacity);

// A key inside the current object; the value follows with one call below.
void json_key(JsonWriter* w, const char* key);

void json_uint(JsonWriter* w, uint64_t value);
void json_bool(JsonWriter* w, bool value);
void json_null(JsonWriter* w);
// Text of length bytes (any bytes).
void json_text(JsonWriter* w, const char* text, size_t length);
// Text up to its terminating zero, at most max_length bytes.
void json_cstring(JsonWriter* w, const char* text, size_t max_length);
void json_u32_array(JsonWriter* w, const uint32_t* values, size_t count);

// Nested object as a value: json_open_object after json_key, then keys and
// values, then json_close_object.
void json_open_object(JsonWriter* w);
void json_close_object(JsonWriter* w);

// Closes the object and adds the line feed. The line's length, or 0 when
// it did not fit.
size_t json_finish(JsonWriter* w);
