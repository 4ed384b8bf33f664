#include "json_value.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

struct Reader {
    const std::string& s;
    size_t at = 0;

    [[noreturn]] void fail(const std::string& why) {
        throw std::runtime_error(why + " at byte " + std::to_string(at));
    }
    void blanks() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    void expect(const char* word) {
        for (const char* p = word; *p; ++p) {
            if (at >= s.size() || s[at] != *p)
                fail(std::string("expected ") + word);
            ++at;
        }
    }
    int hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        fail("bad hex digit");
    }
    std::string string() {
        expect("\"");
        std::string out;
        for (;;) {
            if (at >= s.size())
                fail("unterminated string");
            auto c = static_cast<unsigned char>(s[at++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                fail("raw control byte in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at >= s.size())
                fail("unterminated escape");
            char e = s[at++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    if (at + 4 > s.size())
                        fail("short \\u escape");
                    int code = 0;
                    for (int i = 0; i < 4; ++i)
                        code = code * 16 + hex(s[at++]);
                    if (code >= 0x100)
                        fail("test reader takes \\u escapes below 0x100 only");
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
    }
    JsonValue value() {
        blanks();
        if (at >= s.size())
            fail("value expected");
        JsonValue v;
        char c = s[at];
        if (c == '{') {
            v.kind = JsonValue::OBJECT;
            ++at;
            blanks();
            if (at < s.size() && s[at] == '}') {
                ++at;
                return v;
            }
            for (;;) {
                blanks();
                std::string key = string();
                if (v.members.count(key))
                    fail("duplicate key " + key);
                blanks();
                expect(":");
                v.members[key] = value();
                blanks();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                expect("}");
                return v;
            }
        }
        if (c == '[') {
            v.kind = JsonValue::ARRAY;
            ++at;
            blanks();
            if (at < s.size() && s[at] == ']') {
                ++at;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                blanks();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                expect("]");
                return v;
            }
        }
        if (c == '"') {
            v.kind = JsonValue::STRING;
            v.text = string();
            return v;
        }
        if (c == 't') {
            expect("true");
            v.kind = JsonValue::BOOL;
            v.boolean = true;
            return v;
        }
        if (c == 'f') {
            expect("false");
            v.kind = JsonValue::BOOL;
            return v;
        }
        if (c == 'n') {
            expect("null");
            return v;
        }
        // Number: -?digits(.digits)?([eE][+-]?digits)?
        size_t start = at;
        if (s[at] == '-')
            ++at;
        if (at >= s.size() || !isdigit(static_cast<unsigned char>(s[at])))
            fail("bad number");
        if (s[at] == '0' && at + 1 < s.size() && isdigit(static_cast<unsigned char>(s[at + 1])))
            fail("leading zero");
        while (at < s.size() && isdigit(static_cast<unsigned char>(s[at])))
            ++at;
        if (at < s.size() && s[at] == '.') {
            ++at;
            while (at < s.size() && isdigit(static_cast<unsigned char>(s[at])))
                ++at;
        }
        v.kind = JsonValue::NUMBER;
        v.number = strtod(s.substr(start, at - start).c_str(), nullptr);
        return v;
    }
};

const JsonValue& missing() {
    static const JsonValue none;
    return none;
}

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
    auto it = members.find(key);
    return it == members.end() ? missing() : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
    return index < items.size() ? items[index] : missing();
}

std::optional<JsonValue> parse_json(const std::string& text, std::string* error) {
    Reader r{text};
    try {
        JsonValue v = r.value();
        r.blanks();
        if (r.at != text.size())
            r.fail("text after the value");
        return v;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return std::nullopt;
    }
}
