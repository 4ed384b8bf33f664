// A reader of one JSON text in place, for the replies of the companion's
// control socket: a cursor that is walked by the caller, member by member,
// with nothing allocated. A member the caller does not know is skipped
// whole, so that a reply with more members reads the same. Any fault (bad
// syntax, a number that is not a whole 64-bit one where one is asked for, a
// text longer than its room) sets `failed`, and every later call then fails
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct JsonCursor {
    const char* at;
    const char* end;
    bool failed;
    bool first_member;  // the object just begun has had no member yet
};

JsonCursor json_cursor(const char* text, size_t length);

// '{', then each member's key in turn: true with the key (its bytes as
// written, between the quotes), false at the closing '}' (or on a fault).
bool json_object_begin(JsonCursor* c);
bool json_next_key(JsonCursor* c, std::string_view* key);

// A value of the kind asked for; false (and the cursor failed) otherwise,
// except json_take_null, which consumes a null and says whether it was one.
bool json_read_u64(JsonCursor* c, uint64_t* out);
bool json_read_bool(JsonCursor* c, bool* out);
bool json_take_null(JsonCursor* c);
// A text, its escapes decoded: \u00XX below 0x100 as that one byte (the
// control socket writes every byte outside printable ASCII so), any other
// \uXXXX as its UTF-8 bytes. Fails when it needs more than `capacity`
// bytes; *length is what was written.
bool json_read_text(JsonCursor* c, char* out, size_t capacity, size_t* length);
// An array of exactly `count` whole numbers of 32 bits.
bool json_read_u32_array(JsonCursor* c, uint32_t* out, size_t count);
// Any value, nested at most 16 deep.
bool json_skip_value(JsonCursor* c);

// True when only blanks are left.
bool json_at_end(JsonCursor* c);
