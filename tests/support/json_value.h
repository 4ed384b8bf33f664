// A small JSON reader for tests: the program's replies parsed independently
// of the writer that made them, so that a test compares values, not bytes
// the program chose (and catches JSON that is not valid).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct JsonValue {
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;  // STRING, decoded (\u00XX as that byte when below 0x100)
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool has(const std::string& key) const { return kind == OBJECT && members.count(key) != 0; }
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](size_t index) const;
    uint64_t u64() const { return static_cast<uint64_t>(number); }
};

// The one JSON value that is the whole text (blanks around it allowed);
// nullopt when the text is not exactly one valid value. `error` says why.
std::optional<JsonValue> parse_json(const std::string& text, std::string* error = nullptr);
