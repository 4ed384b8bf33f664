// The HTTP/1.1 the exporter speaks: GET and HEAD of / and /metrics,
// persistent connections, pipelined requests answered in order, and a
// clear status for anything else. Requests carry no body; one that says it
// has one is refused. Served by one thread from a poll loop: a client that
// sends or reads slowly holds only its own connection, and is closed when
// it takes too long.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// The head of a request: at most this many bytes up to its blank line.
constexpr size_t HTTP_HEAD_MAX = 8192;
constexpr size_t HTTP_MAX_CONNECTIONS = 8;
// A request's head must be complete this long after its first byte, and a
// response must have gone this long after it started.
constexpr int HTTP_TRANSFER_TIMEOUT_MS = 10000;
// A persistent connection with nothing asked is closed after this long.
constexpr int HTTP_IDLE_TIMEOUT_MS = 120000;

enum class HttpParse { incomplete, complete, bad, too_large };
enum class HttpMethod { get, head, other };

struct HttpRequest {
    HttpMethod method;
    const char* target;  // into the caller's bytes; path only, the query cut off
    size_t target_length;
    int minor_version;   // HTTP/1.<minor>
    bool keep_alive;     // the connection stays open after the response
    size_t head_length;  // bytes up to and with the blank line
};

// Looks at the bytes received so far for a whole request head. `complete`
// fills *request; `bad` is a head that is not HTTP/1.x or has a body;
// `too_large`, a head still not ended after HTTP_HEAD_MAX bytes.
HttpParse http_parse_request(const char* data, size_t length, HttpRequest* request);

// The response head for status (200, 400, 404, 405, 431, 500)
// with a body of body_length bytes of content_type; an Allow line on 405.
// The head's length, or 0 when it does not fit.
size_t http_response_head(int status, const char* content_type, size_t body_length, bool keep_alive,
                          char* out, size_t capacity);

// Writes the body of GET `path`: its status (200, or 404 for a path that is
// not served), and its length into body (0 and status 500 when it did not
// fit). The exporter's routes; given to the server.
using HttpHandler = int (*)(const char* path, size_t path_length, char* body, size_t capacity,
                            size_t* body_length, const char** content_type);

// An address to listen on, from "ADDRESS:PORT": an IPv4 address, an IPv6
// one in brackets, a host name, or nothing before the colon for every
// address. The error text (a constant) on failure, else nullptr.
const char* http_parse_listen(const char* text, sockaddr_storage* address, socklen_t* length);

// Listens on the address; the descriptor, or -1 with errno.
int http_listen(const sockaddr_storage& address, socklen_t length);

// "127.0.0.1:9400" or "[::1]:9400" for a socket's own address.
void http_describe_address(int fd, char* out, size_t size);

// Serves connections on listen_fd until stop_fd turns readable; each body
// is written into a buffer of body_capacity bytes of the connection's own.
// False (errno set) when the buffers could not be had or the wait failed.
bool http_serve(int listen_fd, int stop_fd, HttpHandler handler, size_t body_capacity);
