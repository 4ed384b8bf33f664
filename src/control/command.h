// Requests of the control socket: one text line in, one command record out.
//
//   status | get | set IN INDEX VALUE | set IN V0 .. V9 | watch [EVERY_MS]
//   wait-state NAME|NUMBER [TIMEOUT_MS]
//   wait-out INDEX VALUE [TIMEOUT_MS] | wait-in INDEX VALUE [TIMEOUT_MS]
//
// Words are separated by blanks or tabs; numbers are decimal or 0x hex and
// fit 32 bits. A line that is not one of these gives an error text and
// nothing else: no command record is half-filled for the caller to act on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/messages.h"

// WAIT_OUT: a word the firmware sends (LINUX_OUT); WAIT_IN: a word the
// program sends (LINUX_IN).
enum class CommandKind : uint8_t {
    STATUS,
    GET,
    SET_ONE,
    SET_ALL,
    WATCH,
    WAIT_STATE,
    WAIT_OUT,
    WAIT_IN
};

struct Command {
    CommandKind kind;
    uint8_t index;              // SET_ONE, WAIT_OUT, WAIT_IN: word 0..9
    uint8_t state;              // WAIT_STATE: the state value awaited
    bool has_timeout;           // WAIT_*: a TIMEOUT_MS was given
    uint32_t every_ms;          // WATCH: 0 = every exchange
    uint32_t timeout_ms;        // WAIT_*
    uint32_t values[PD_WORDS];  // SET_ONE, WAIT_OUT, WAIT_IN: values[0]; SET_ALL: all ten
};

// Parses line[0..length) (without its line feed). Returns nullptr and fills
// *out on success; otherwise the error text (a constant) and *out is left
// as it was.
const char* parse_command(const char* line, size_t length, Command* out);

// Reads a whole 32-bit number: decimal, or 0x/0X and hex digits. False for
// anything else (signs, blanks, overflow, an empty text).
bool parse_u32(const char* text, size_t length, uint32_t* out);

// The name of a device state ("INIT", "PreOP", "SafeOP", "OPERATIONAL"),
// or nullptr when the value has none.
const char* state_name(uint8_t state);

// A state named (any case; also "OP", "PREOP", "SAFEOP") or given as a
// number 0..255. False when it is neither.
bool parse_state(const char* text, size_t length, uint8_t* out);
