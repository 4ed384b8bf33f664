// Shared pieces of the fuzz targets: reading a fuzz input as a sequence of
// fields, capturing what the program writes to standard error, a connected
// pair of message sockets that stands for an endpoint, and failing loudly.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Reads fields off the front of a fuzz input; past its end every read gives
// zeros, so that any input is a whole sequence.
struct Input {
    const uint8_t* data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint16_t u16() {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
    // n bytes, as many as remain and zeros after them.
    Bytes take(size_t n) {
        Bytes out(n, 0);
        size_t have = n < size ? n : size;
        if (have != 0)
            memcpy(out.data(), data, have);
        data += have;
        size -= have;
        return out;
    }
};

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, i ? " %02x" : "%02x", p[i]);
        out += two;
    }
    return out;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// The program's standard error stream, redirected into memory so that each
// step can see exactly what it printed (and the fuzzer's own output stays
// readable). The sanitizers write to descriptor 2 directly and still show.
struct ErrCapture {
    char buffer[16384];
    FILE* stream = nullptr;
    FILE* real = nullptr;

    void install() {
        real = stderr;
        stream = fmemopen(buffer, sizeof buffer, "w");
        if (stream == nullptr) {
            perror("fmemopen");
            abort();
        }
        setvbuf(stream, nullptr, _IONBF, 0);
        stderr = stream;
    }
    void clear() {
        rewind(stream);
        buffer[0] = '\0';
    }
    std::string text() {
        fflush(stream);
        long n = ftell(stream);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
};

// Reports a broken expectation with the step it happened in and aborts, so
// that libFuzzer keeps the input that led here.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    dprintf(2, "\n==== oracle: ");
    vdprintf(2, format, args);
    dprintf(2, "\n");
    va_end(args);
    abort();
}

// Both ends of a message socket pair: [0] is the program's endpoint
// descriptor, [1] the firmware's.
inline void message_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        perror("socketpair");
        abort();
    }
}

// Every message waiting at fd, without waiting for more.
inline std::vector<Bytes> drain(int fd) {
    std::vector<Bytes> out;
    uint8_t buffer[1024];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fail("receiving from the program's endpoint: %s", strerror(errno));
            return out;
        }
        out.emplace_back(buffer, buffer + n);
    }
}

}  // namespace fuzz
