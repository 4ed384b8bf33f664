#include "exporter/http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Linux gives one number for both; a non-blocking call is compared with EAGAIN alone.
static_assert(EAGAIN == EWOULDBLOCK);

namespace {

using namespace std::string_view_literals;

// Room before the body for the response's head, which is written last.
constexpr size_t HEAD_ROOM = 512;

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// text[from, from + count), clamped to the text: never throws.
std::string_view slice(std::string_view text, size_t from, size_t count = std::string_view::npos) {
    if (from > text.size())
        from = text.size();
    size_t left = text.size() - from;
    return std::string_view(text.data() + from, count < left ? count : left);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    for (char ch : text) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
        if (!ok || ch == '\0')
            return false;
    }
    return true;
}

// A Connection header's options: close and keep-alive, among others.
void read_connection_options(std::string_view value, bool* close, bool* keep_alive) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view option = trim(slice(value, 0, comma));
        if (same_word(option, "close"sv))
            *close = true;
        else if (same_word(option, "keep-alive"sv))
            *keep_alive = true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Internal Server Error";
    }
}

enum class Phase { reading, writing, draining };

struct Connection {
    int fd;
    Phase phase;
    bool close_after;
    int64_t deadline_ms;
    size_t in_length;
    std::array<char, HTTP_HEAD_MAX> in;
    char* out;  // HEAD_ROOM + the body's capacity
    size_t out_start;
    size_t out_end;
};

struct Server {
    HttpHandler handler;
    size_t body_capacity;
    std::array<Connection, HTTP_MAX_CONNECTIONS> connections;
};

// One server a process: the loop's state, kept out of the stack.
Server g_server;

void close_connection(Connection* c) {
    close(c->fd);
    c->fd = -1;
}

// Puts the response into the connection's buffer: the body first, at
// HEAD_ROOM, then the head just before it.
void queue_response(Connection* c, int status, const char* body, size_t body_length,
                    const char* content_type, bool send_body, bool keep_alive) {
    std::array<char, HEAD_ROOM> head;
    size_t head_length =
        http_response_head(status, content_type, body_length, keep_alive, head.data(), head.size());
    if (body != nullptr && send_body)
        memcpy(c->out + HEAD_ROOM, body, body_length);
    c->out_start = HEAD_ROOM - head_length;
    memcpy(c->out + c->out_start, head.data(), head_length);
    c->out_end = HEAD_ROOM + (send_body ? body_length : 0);
    c->close_after = !keep_alive;
    c->phase = Phase::writing;
    c->deadline_ms = monotonic_ms() + HTTP_TRANSFER_TIMEOUT_MS;
}

void queue_error(Connection* c, int status, const char* text) {
    queue_response(c, status, text, strlen(text), "text/plain; charset=utf-8", true, false);
}

void answer(Server* s, Connection* c, const HttpRequest& request) {
    if (request.method == HttpMethod::other) {
        queue_response(c, 405, "only GET and HEAD are served\n", 29, "text/plain; charset=utf-8",
                       true, request.keep_alive);
        return;
    }
    char* body = c->out + HEAD_ROOM;
    size_t body_length = 0;
    const char* content_type = "text/plain; charset=utf-8";
    int status = s->handler(request.target, request.target_length, body, s->body_capacity,
                            &body_length, &content_type);
    // The body is already in place: queue_response copies none.
    queue_response(c, status, nullptr, body_length, content_type, request.method == HttpMethod::get,
                   request.keep_alive);
}

// Takes the requests that are there, one at a time: a response must have
// gone before the next request is looked at.
void take_requests(Server* s, Connection* c) {
    if (c->phase != Phase::reading || c->in_length == 0)
        return;
    HttpRequest request{};
    switch (http_parse_request(c->in.data(), c->in_length, &request)) {
        case HttpParse::incomplete:
            return;
        case HttpParse::bad:
            queue_error(c, 400, "a request this server does not take\n");
            c->in_length = 0;
            return;
        case HttpParse::too_large:
            queue_error(c, 431, "the request's head is too long\n");
            c->in_length = 0;
            return;
        case HttpParse::complete:
            break;
    }
    answer(s, c, request);
    memmove(c->in.data(), c->in.data() + request.head_length, c->in_length - request.head_length);
    c->in_length -= request.head_length;
}

void send_response(Server* s, Connection* c) {
    while (c->out_start < c->out_end) {
        ssize_t n = send(c->fd, c->out + c->out_start, c->out_end - c->out_start,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN))
            return;
        if (n <= 0) {
            close_connection(c);
            return;
        }
        c->out_start += static_cast<size_t>(n);
    }
    if (c->close_after) {
        // What the client still sends is read and dropped until it closes,
        // so that closing does not reset the response on its way.
        shutdown(c->fd, SHUT_WR);
        c->phase = Phase::draining;
        c->deadline_ms = monotonic_ms() + HTTP_TRANSFER_TIMEOUT_MS;
        return;
    }
    c->phase = Phase::reading;
    c->deadline_ms =
        monotonic_ms() + (c->in_length > 0 ? HTTP_TRANSFER_TIMEOUT_MS : HTTP_IDLE_TIMEOUT_MS);
    take_requests(s, c);
    if (c->phase == Phase::writing)
        send_response(s, c);
}

void receive(Server* s, Connection* c) {
    if (c->phase == Phase::draining) {
        std::array<char, 4096> dropped;
        ssize_t n = read(c->fd, dropped.data(), dropped.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            close_connection(c);
        return;
    }
    ssize_t n = read(c->fd, c->in.data() + c->in_length, c->in.size() - c->in_length);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close_connection(c);
        return;
    }
    if (c->in_length == 0)
        c->deadline_ms = monotonic_ms() + HTTP_TRANSFER_TIMEOUT_MS;
    c->in_length += static_cast<size_t>(n);
    take_requests(s, c);
    if (c->phase == Phase::writing)
        send_response(s, c);
}

void accept_connections(Server* s, int listen_fd) {
    for (Connection& c : s->connections) {
        if (c.fd >= 0)
            continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        c.fd = fd;
        c.phase = Phase::reading;
        c.close_after = false;
        c.in_length = 0;
        c.deadline_ms = monotonic_ms() + HTTP_IDLE_TIMEOUT_MS;
    }
}

}  // namespace

HttpParse http_parse_request(const char* data, size_t length, HttpRequest* request) {
    std::string_view bytes(data, length < HTTP_HEAD_MAX ? length : HTTP_HEAD_MAX);
    // Blank lines before the request line are passed over.
    size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;
    // Lines end in CRLF or LF; the head ends with an empty one.
    std::array<std::string_view, 128> lines;
    size_t line_count = 0;
    size_t at = start;
    size_t head_end = 0;
    while (at < bytes.size()) {
        size_t newline = bytes.find('\n', at);
        if (newline == std::string_view::npos)
            break;
        std::string_view line = slice(bytes, at, newline - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        at = newline + 1;
        if (line.empty()) {
            head_end = at;
            break;
        }
        if (line_count == lines.size())
            return HttpParse::too_large;
        lines[line_count++] = line;
    }
    if (head_end == 0)
        return length >= HTTP_HEAD_MAX ? HttpParse::too_large : HttpParse::incomplete;
    if (line_count == 0)
        return HttpParse::bad;

    // METHOD SP TARGET SP HTTP/1.x
    std::string_view line = lines[0];
    size_t space1 = line.find(' ');
    size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos)
        return HttpParse::bad;
    std::string_view method = slice(line, 0, space1);
    std::string_view target = slice(line, space1 + 1, space2 - space1 - 1);
    std::string_view version = slice(line, space2 + 1);
    if (!is_token(method) || version.size() != 8 || slice(version, 0, 7) != "HTTP/1."sv ||
        version[7] < '0' || version[7] > '9')
        return HttpParse::bad;
    // The absolute form (a proxy's) names the path after the scheme and
    // the host; here it must have one.
    if (size_t scheme = target.find("://"sv);
        scheme != std::string_view::npos && scheme > 0 && is_token(slice(target, 0, scheme))) {
        size_t path = target.find('/', scheme + 3);
        if (path == std::string_view::npos)
            return HttpParse::bad;
        target = slice(target, path);
    }
    if (target.empty() || target[0] != '/')
        return HttpParse::bad;
    target = slice(target, 0, target.find('?'));

    request->method = method == "GET"sv    ? HttpMethod::get
                      : method == "HEAD"sv ? HttpMethod::head
                                           : HttpMethod::other;
    request->target = target.data();
    request->target_length = target.size();
    request->minor_version = version[7] - '0';
    request->head_length = head_end;

    bool close = false;
    bool keep_alive = false;
    for (size_t i = 1; i < line_count; ++i) {
        std::string_view header = lines[i];
        size_t colon = header.find(':');
        // A continued line (obsolete folding) or a line without a name.
        if (colon == std::string_view::npos || !is_token(slice(header, 0, colon)))
            return HttpParse::bad;
        std::string_view name = slice(header, 0, colon);
        std::string_view value = trim(slice(header, colon + 1));
        if (same_word(name, "Transfer-Encoding"sv))
            return HttpParse::bad;
        if (same_word(name, "Content-Length"sv) &&
            value.find_first_not_of('0') != std::string_view::npos)
            return HttpParse::bad;
        if (same_word(name, "Connection"sv))
            read_connection_options(value, &close, &keep_alive);
    }
    request->keep_alive = !close && (request->minor_version >= 1 || keep_alive);
    return HttpParse::complete;
}

size_t http_response_head(int status, const char* content_type, size_t body_length, bool keep_alive,
                          char* out, size_t capacity) {
    int n = snprintf(out, capacity,
                     "HTTP/1.1 %d %s\r\n"
                     "Content-Type: %s\r\n"
                     "Content-Length: %zu\r\n"
                     "%s"
                     "%s"
                     "\r\n",
                     status, reason_phrase(status), content_type, body_length,
                     status == 405 ? "Allow: GET, HEAD\r\n" : "",
                     keep_alive ? "" : "Connection: close\r\n");
    return n > 0 && static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : 0;
}

const char* http_parse_listen(const char* text, sockaddr_storage* address, socklen_t* length) {
    const char* colon = strrchr(text, ':');
    if (colon == nullptr)
        return "the address to listen on is ADDRESS:PORT";
    const char* port_text = colon + 1;
    char* end = nullptr;
    errno = 0;
    long port = strtol(port_text, &end, 10);
    if (*port_text < '0' || *port_text > '9' || *end != '\0' || errno != 0 || port > 65535)
        return "the port is a number from 0 to 65535";
    std::string_view host(text, static_cast<size_t>(colon - text));
    *address = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    std::array<char, 256> name{};
    if (host.empty()) {
        // Every address: IPv6 and IPv4 on one socket where the system has IPv6.
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof(sockaddr_in6);
        return nullptr;
    }
    if (host.size() >= name.size())
        return "the address is too long";
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']')
            return "an IPv6 address is written in brackets: [::1]:PORT";
        memcpy(name.data(), host.data() + 1, host.size() - 2);
        if (inet_pton(AF_INET6, name.data(), &v6->sin6_addr) != 1)
            return "not an IPv6 address";
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof(sockaddr_in6);
        return nullptr;
    }
    memcpy(name.data(), host.data(), host.size());
    if (strchr(name.data(), ':') != nullptr)
        return "an IPv6 address is written in brackets: [::1]:PORT";
    if (inet_pton(AF_INET, name.data(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof(sockaddr_in);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.data(), nullptr, &hints, &found) != 0 || found == nullptr)
        return "the host name is not known";
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    if (address->ss_family == AF_INET)
        v4->sin_port = htons(static_cast<uint16_t>(port));
    else
        v6->sin6_port = htons(static_cast<uint16_t>(port));
    return nullptr;
}

int http_listen(const sockaddr_storage& address, socklen_t length) {
    sockaddr_storage chosen = address;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&chosen);
    bool any = chosen.ss_family == AF_INET6 &&
               memcmp(&v6->sin6_addr, &in6addr_any, sizeof in6addr_any) == 0;
    int fd = socket(chosen.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && any && errno == EAFNOSUPPORT) {
        // No IPv6 here: every IPv4 address.
        uint16_t port = v6->sin6_port;
        chosen = sockaddr_storage{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&chosen);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = port;
        length = sizeof(sockaddr_in);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (chosen.ss_family == AF_INET6 && any) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&chosen), length) != 0 || listen(fd, 64) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void http_describe_address(int fd, char* out, size_t size) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        snprintf(out, size, "?");
        return;
    }
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
        snprintf(out, size, "%s:%u", text.data(), ntohs(v4->sin_port));
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
        snprintf(out, size, "[%s]:%u", text.data(), ntohs(v6->sin6_port));
    }
}

bool http_serve(int listen_fd, int stop_fd, HttpHandler handler, size_t body_capacity) {
    // Each connection's response buffer, mapped once: pages that no
    // response reaches are never touched.
    const size_t out_size = HEAD_ROOM + body_capacity;
    const size_t mapped = out_size * HTTP_MAX_CONNECTIONS;
    void* buffers =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffers == MAP_FAILED)
        return false;
    Server* server = &g_server;
    server->handler = handler;
    server->body_capacity = body_capacity;
    for (size_t i = 0; i < HTTP_MAX_CONNECTIONS; ++i) {
        server->connections[i].fd = -1;
        server->connections[i].out = static_cast<char*>(buffers) + i * out_size;
    }
    std::array<pollfd, 2 + HTTP_MAX_CONNECTIONS> fds;
    std::array<Connection*, 2 + HTTP_MAX_CONNECTIONS> owners;
    bool failed = false;
    for (;;) {
        size_t count = 0;
        fds[count] = pollfd{stop_fd, POLLIN, 0};
        owners[count++] = nullptr;
        bool room = false;
        int64_t now = monotonic_ms();
        int64_t next_deadline = -1;
        for (Connection& c : server->connections) {
            if (c.fd < 0) {
                room = true;
                continue;
            }
            if (now >= c.deadline_ms) {
                close_connection(&c);  // too slow, or idle too long
                room = true;
                continue;
            }
            fds[count] =
                pollfd{c.fd, static_cast<short>(c.phase == Phase::writing ? POLLOUT : POLLIN), 0};
            owners[count++] = &c;
            if (next_deadline < 0 || c.deadline_ms < next_deadline)
                next_deadline = c.deadline_ms;
        }
        // A full house leaves new connections in the listen queue.
        if (room) {
            fds[count] = pollfd{listen_fd, POLLIN, 0};
            owners[count++] = nullptr;
        }
        int timeout = next_deadline < 0 ? -1 : static_cast<int>(next_deadline - now);
        int ready = poll(fds.data(), count, timeout);
        if (ready < 0 && errno != EINTR) {
            failed = true;
            break;
        }
        if (ready <= 0)
            continue;
        if (fds[0].revents != 0)
            break;
        for (size_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            Connection* c = owners[i];
            if (c == nullptr) {
                accept_connections(server, listen_fd);
            } else if (c->fd >= 0) {
                if (c->phase == Phase::writing)
                    send_response(server, c);
                else
                    receive(server, c);
            }
        }
    }
    for (Connection& c : server->connections)
        if (c.fd >= 0)
            close_connection(&c);
    munmap(buffers, mapped);
    return !failed;
}
