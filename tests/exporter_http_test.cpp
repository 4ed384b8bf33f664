// The exporter's HTTP/1.1: request heads taken, cut, refused; response
// heads byte for byte; the listen addresses it takes and refuses.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exporter/http.h"

namespace {

struct Parsed {
    HttpParse result;
    HttpRequest request;
};

Parsed parse(const std::string& bytes) {
    Parsed p{};
    p.result = http_parse_request(bytes.data(), bytes.size(), &p.request);
    return p;
}

TEST(ExporterHttp, RequestsTaken) {
    struct Case {
        const char* name;
        std::string bytes;
        HttpMethod method;
        const char* target;
        bool keep_alive;
        size_t head_length;  // 0: the whole text
    };
    const Case cases[] = {
        {"Prometheus's",
         "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:19420\r\nUser-Agent: Prometheus/2.42.0\r\n"
         "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
         "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
         HttpMethod::get, "/metrics", true, 0},
        {"a query cut off", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", HttpMethod::get, "/metrics", true,
         0},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", HttpMethod::head, "/", true, 0},
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HttpMethod::other,
         "/metrics", true, 0},
        {"HTTP/1.0 closes", "GET /metrics HTTP/1.0\r\n\r\n", HttpMethod::get, "/metrics", false, 0},
        {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", HttpMethod::get,
         "/", true, 0},
        {"Connection: close", "GET / HTTP/1.1\r\nconnection: TE, close\r\n\r\n", HttpMethod::get,
         "/", false, 0},
        {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", HttpMethod::get, "/metrics", true,
         0},
        {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HttpMethod::get, "/", true, 0},
        {"a proxy's absolute form", "GET http://board:19420/metrics HTTP/1.1\r\n\r\n",
         HttpMethod::get, "/metrics", true, 0},
        {"the next request after it", "GET / HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n",
         HttpMethod::get, "/", true, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.bytes);
        ASSERT_EQ(p.result, HttpParse::complete);
        EXPECT_EQ(p.request.method, c.method);
        EXPECT_EQ(std::string(p.request.target, p.request.target_length), c.target);
        EXPECT_EQ(p.request.keep_alive, c.keep_alive);
        EXPECT_EQ(p.request.head_length, c.head_length != 0 ? c.head_length : c.bytes.size());
    }
}

TEST(ExporterHttp, RequestsNotYetWholeRefusedOrTooLong) {
    struct Case {
        const char* name;
        std::string bytes;
        HttpParse result;
    };
    const Case cases[] = {
        {"nothing", "", HttpParse::incomplete},
        {"half a line", "GET /met", HttpParse::incomplete},
        {"no blank line yet", "GET /metrics HTTP/1.1\r\nHost: x\r\n", HttpParse::incomplete},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", HttpParse::bad},
        {"no version", "GET /\r\n\r\n", HttpParse::bad},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", HttpParse::bad},
        {"a relative target", "GET metrics HTTP/1.1\r\n\r\n", HttpParse::bad},
        {"an absolute form without a path", "GET http://board:19420 HTTP/1.1\r\n\r\n",
         HttpParse::bad},
        {"an absolute form without a scheme", "GET ://board/metrics HTTP/1.1\r\n\r\n",
         HttpParse::bad},
        {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", HttpParse::bad},
        {"a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", HttpParse::bad},
        {"a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         HttpParse::bad},
        {"a folded header", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", HttpParse::bad},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HttpParse::bad},
        {"a head past the limit", "GET / HTTP/1.1\r\nX: " + std::string(HTTP_HEAD_MAX, 'a'),
         HttpParse::too_large},
        {"too many lines",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 200; ++i)
                     lines += "X: 1\r\n";
                 return lines + "\r\n";
             }(),
         HttpParse::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.bytes).result, c.result);
    }
}

TEST(ExporterHttp, ResponseHeads) {
    char out[512];
    size_t n = http_response_head(200, "text/plain; version=0.0.4; charset=utf-8", 3452, true, out,
                                  sizeof out);
    EXPECT_EQ(std::string(out, n),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 3452\r\n"
              "\r\n");
    n = http_response_head(405, "text/plain; charset=utf-8", 29, false, out, sizeof out);
    EXPECT_EQ(std::string(out, n),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 29\r\n"
              "Allow: GET, HEAD\r\n"
              "Connection: close\r\n"
              "\r\n");
    EXPECT_EQ(http_response_head(404, "text/plain", 0, true, out, 20), 0u) << "does not fit";
}

std::string describe(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + " port " + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "] port " + std::to_string(ntohs(v6->sin6_port));
}

TEST(ExporterHttp, ListenAddresses) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {":19420", "[::] port 19420", nullptr},
        {"127.0.0.1:0", "127.0.0.1 port 0", nullptr},
        {"0.0.0.0:9", "0.0.0.0 port 9", nullptr},
        {"[::1]:19420", "[::1] port 19420", nullptr},
        {"localhost:8080", nullptr, nullptr},  // the host's own: either family
        {"19420", nullptr, "the address to listen on is ADDRESS:PORT"},
        {"127.0.0.1:", nullptr, "the port is a number from 0 to 65535"},
        {"127.0.0.1:65536", nullptr, "the port is a number from 0 to 65535"},
        {"127.0.0.1:-1", nullptr, "the port is a number from 0 to 65535"},
        {"127.0.0.1:80x", nullptr, "the port is a number from 0 to 65535"},
        {"::1:19420", nullptr, "an IPv6 address is written in brackets: [::1]:PORT"},
        {"[::1:19420", nullptr, "an IPv6 address is written in brackets: [::1]:PORT"},
        {"[zz]:1", nullptr, "not an IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage address{};
        socklen_t length = 0;
        const char* error = http_parse_listen(c.text, &address, &length);
        if (c.address != nullptr) {
            ASSERT_EQ(error, nullptr) << error;
            EXPECT_EQ(describe(address), c.address);
        } else if (c.error != nullptr) {
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.error);
        } else {
            ASSERT_EQ(error, nullptr) << error;
            EXPECT_TRUE(describe(address) == "127.0.0.1 port 8080" ||
                        describe(address) == "[::1] port 8080")
                << describe(address);
        }
    }
}

}  // namespace
