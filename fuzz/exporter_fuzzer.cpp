// What the exporter reads from outside: HTTP request heads (from anyone on
// the network) and the replies of a control socket. The first byte picks
// which; the rest is the input.
//
// Request heads: a complete head lies within the bytes and the head limit,
// names a path that starts with '/' and holds no query, and parses the same
// from its own bytes alone; a head cut short is incomplete, never another
// request.
//
// Replies (a status line, a line feed, a get line): whatever they hold, the
// identity texts fit their fields, and the scrape's text made of them is
// valid UTF-8, one sample or comment a line, every label value quoted with
// its escapes whole (no bare quote, backslash or line feed inside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exporter/exposition.h"
#include "exporter/http.h"
#include "exporter/reading.h"

namespace {

void require(bool condition) {
    if (!condition)
        abort();
}

void check_request(const char* data, size_t size) {
    HttpRequest request{};
    if (http_parse_request(data, size, &request) != HttpParse::complete)
        return;
    require(request.head_length > 0 && request.head_length <= size &&
            request.head_length <= HTTP_HEAD_MAX);
    require(request.target >= data &&
            request.target + request.target_length <= data + request.head_length);
    std::string_view target(request.target, request.target_length);
    require(!target.empty() && target[0] == '/' && target.find('?') == std::string_view::npos);
    HttpRequest again{};
    require(http_parse_request(data, request.head_length, &again) == HttpParse::complete);
    require(again.head_length == request.head_length && again.method == request.method &&
            again.keep_alive == request.keep_alive);
    // One byte short of its blank line, the head is not whole yet.
    HttpRequest cut{};
    require(http_parse_request(data, request.head_length - 1, &cut) == HttpParse::incomplete);
}

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<uint8_t>(text[i]);
        size_t n = b < 0x80                   ? 1
                   : (b >= 0xC2 && b <= 0xDF) ? 2
                   : (b >= 0xE0 && b <= 0xEF) ? 3
                   : (b >= 0xF0 && b <= 0xF4) ? 4
                                              : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// A sample line: name{label="value",...} value, each value's escapes whole.
void check_sample(std::string_view line) {
    size_t brace = line.find('{');
    require(brace != std::string_view::npos && brace > 0);
    size_t at = brace + 1;
    for (;;) {
        size_t eq = line.find("=\"", at);
        require(eq != std::string_view::npos);
        at = eq + 2;
        for (;;) {
            require(at < line.size());
            char ch = line[at];
            if (ch == '\\') {
                require(at + 1 < line.size());
                char escaped = line[at + 1];
                require(escaped == '\\' || escaped == '"' || escaped == 'n');
                at += 2;
                continue;
            }
            ++at;
            if (ch == '"')
                break;
        }
        require(at < line.size());
        if (line[at] == '}')
            break;
        require(line[at] == ',');
        ++at;
    }
    require(at + 2 < line.size() && line[at + 1] == ' ');
}

void check_replies(const char* data, size_t size) {
    const char* newline = static_cast<const char*>(memchr(data, '\n', size));
    size_t status_length = newline != nullptr ? static_cast<size_t>(newline - data) : size;
    TargetList list{};
    list.count = 1;
    memcpy(list.targets[0].path.data(), "/run/ecat-companion/core2.sock", 31);
    memcpy(list.targets[0].label.data(), "2", 2);
    list.targets[0].core = 2;
    CoreReading reading{};
    read_status_reply(data, status_length, &reading);
    if (newline != nullptr)
        read_get_reply(newline + 1, size - status_length - 1, &reading);
    require(reading.type_length <= reading.type.size());
    require(reading.version_length <= reading.version.size());
    require(reading.up || reading.reason[0] != '\0');
    require(memchr(reading.reason.data(), '\0', reading.reason.size()) != nullptr);

    static char text[1 << 20];
    size_t capacity = exposition_capacity();
    require(capacity <= sizeof text);
    size_t n = write_exposition(list, &reading, "1.2.0", text, capacity);
    require(n > 0 && text[n - 1] == '\n');
    std::string_view all(text, n);
    require(valid_utf8(all));
    size_t at = 0;
    while (at < n) {
        size_t end = all.find('\n', at);
        std::string_view line = all.substr(at, end - at);
        require(!line.empty());
        if (line[0] != '#')
            check_sample(line);
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const char* input = reinterpret_cast<const char*>(data + 1);
    if (data[0] & 1)
        check_request(input, size - 1);
    else
        check_replies(input, size - 1);
    return 0;
}
