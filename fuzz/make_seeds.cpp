// Writes the seed corpora of the fuzz targets (the files in fuzz/corpus/):
// one input per kind of message, with the edge offsets and lengths, and a
// few sequences. Usage: make_seeds <corpus directory>
//
// The inputs are built byte by byte here in the targets' input formats (see
// the heads of service_fuzzer.cpp and pd_reply_fuzzer.cpp), not from the
// program's records, so that they say what travels.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes counting(size_t n, uint8_t first) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// --- service target: messages and file steps ---

constexpr uint8_t MESSAGE = 0x00;
constexpr uint8_t SET_SIZE = 0xF0;
constexpr uint8_t REMOVE = 0xF4;
constexpr uint8_t TOGGLE_NAME = 0xF8;
constexpr uint8_t MAKE_DIR = 0xF3;
constexpr uint8_t STOP_READING = 0xFC;
constexpr uint8_t FRESH_ENDPOINT = 0xFE;
constexpr uint8_t IN_PLACE = 0xE7;
constexpr uint8_t FAIL_NO_SPACE = 0xE8;  // + 1 EIO, + 2 short write, + 3 failed barrier

Bytes message(const Bytes& m) {
    Bytes out{MESSAGE};
    add(out, le16(static_cast<uint32_t>(m.size())));
    add(out, m);
    return out;
}
Bytes nvm(uint8_t op, uint32_t offset, uint32_t length, const Bytes& data = {},
          Bytes reserved = {0, 0}) {
    Bytes m = le32(401);
    m.push_back(op);
    add(m, reserved);
    add(m, le32(offset));
    add(m, le32(length));
    add(m, data);
    return m;
}
Bytes read_msg(uint32_t offset, uint32_t length) { return message(nvm(0, offset, length)); }
Bytes write_msg(uint32_t offset, uint32_t length, uint8_t first = 0x10) {
    return message(nvm(2, offset, length, counting(length, first)));
}
Bytes set_size(uint32_t size) {
    Bytes out{SET_SIZE};
    add(out, le32(size));
    return out;
}
Bytes seq(std::initializer_list<Bytes> steps) {
    Bytes out;
    for (const Bytes& s : steps)
        add(out, s);
    return out;
}

// --- process-data target: exchanges ---

Bytes pd_reply(uint32_t cmd, size_t size, uint8_t state = 8) {
    Bytes r = le32(cmd);
    for (uint32_t w = 0; w < 10; ++w)
        add(r, le32(0x01010101u * (w + 1)));
    r.push_back(state);
    add(r, {0, 0, 0});
    r.resize(size, 0xEE);
    return r;
}
constexpr uint8_t NOT_OPEN = 1;
constexpr uint8_t NOT_READING = 2;

Bytes exchange(const Bytes& reply, uint8_t flags = 0, uint32_t left_cmd = 0) {
    Bytes out{flags};
    add(out, le16(static_cast<uint32_t>(reply.size())));
    add(out, le32(left_cmd));
    add(out, counting(40, 0x40));
    add(out, reply);
    return out;
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    struct Seed {
        const char* dir;
        const char* name;
        Bytes input;
    };
    const Bytes MAC_REQUEST = seq({le32(501), le32(0)});
    Bytes header_cut = nvm(0, 0, 4);
    header_cut.resize(14);  // the length's last byte did not arrive
    const std::vector<Seed> seeds = {
        // Each kind of request once.
        {"service", "read-16-at-0", read_msg(0, 16)},
        {"service", "read-with-reserved", message(nvm(0, 16, 4, {}, {0xA1, 0xB2}))},
        {"service", "read-length-0", read_msg(20, 0)},
        {"service", "read-length-245", read_msg(0, 245)},
        {"service", "read-length-246", read_msg(0, 246)},
        {"service", "read-offset-edge", read_msg(0xFFFF, 245)},
        {"service", "read-offset-top", read_msg(0xFFFFFF00, 16)},
        {"service", "write-4-at-100", write_msg(100, 4)},
        {"service", "write-length-0-at-20", write_msg(20, 0)},
        {"service", "write-length-245", write_msg(0, 245)},
        {"service", "write-length-246", message(nvm(2, 0, 246, counting(245, 0)))},
        {"service", "write-one-byte-short", message(nvm(2, 0, 8, counting(7, 0)))},
        {"service", "write-offset-edge", write_msg(0xFFFF, 4)},
        {"service", "write-offset-top", write_msg(0xFFFFFF00, 8)},
        {"service", "mac-request", message(MAC_REQUEST)},
        {"service", "mac-request-long", message(seq({le32(501), counting(20, 1)}))},
        {"service", "empty-message", message({})},
        {"service", "seven-bytes", message(seq({le32(501), {0, 0, 0}}))},
        {"service", "nvm-op-1", message(nvm(1, 0, 4))},
        {"service", "nvm-op-3", message(nvm(3, 0, 4))},
        {"service", "nvm-header-cut", message(header_cut)},
        {"service", "handshake-code", message(seq({le32(600), Bytes(54, 0)}))},
        {"service", "pd-codes",
         seq({message(seq({le32(100), Bytes(40, 0)})), message(seq({le32(101), Bytes(44, 0)})),
              message(seq({le32(500), Bytes(6, 0)}))})},
        {"service", "longest-message", message(seq({nvm(2, 3, 245, counting(245, 7))}))},
        // Sequences: what a write leaves, what a read then sees.
        {"service", "write-then-read-back",
         seq({write_msg(3, 10), read_msg(0, 16), read_msg(3, 10)})},
        {"service", "write-beyond-then-read-across",
         seq({write_msg(0, 10), write_msg(100, 4, 0x80), read_msg(0, 120), read_msg(102, 16),
              read_msg(104, 1), read_msg(105, 1)})},
        {"service", "resize-then-read",
         seq({write_msg(0, 64), set_size(10), read_msg(0, 64), set_size(40), read_msg(0, 64),
              write_msg(50, 2), read_msg(0, 64)})},
        {"service", "remove-then-read-write",
         seq({write_msg(0, 16), Bytes{REMOVE}, read_msg(0, 16), write_msg(4, 4), read_msg(0, 16)})},
        {"service", "no-name-then-name",
         seq({write_msg(0, 16), Bytes{TOGGLE_NAME}, read_msg(0, 16), write_msg(0, 4),
              message(MAC_REQUEST), Bytes{TOGGLE_NAME}, read_msg(0, 16)})},
        {"service", "directory-at-path",
         seq({Bytes{MAKE_DIR}, read_msg(0, 16), write_msg(0, 4), read_msg(0, 0), Bytes{REMOVE},
              write_msg(2, 4), read_msg(0, 8)})},
        // A failure at one operation of a write, each kind, in both paths.
        {"service", "write-fails-at-each-kind",
         seq({write_msg(500, 20), Bytes{FAIL_NO_SPACE, 2}, write_msg(505, 30, 0x40),
              Bytes{FAIL_NO_SPACE + 1, 4}, write_msg(600, 8, 0x50), Bytes{FAIL_NO_SPACE + 2, 3},
              write_msg(490, 245, 0x60), Bytes{FAIL_NO_SPACE + 3, 3}, write_msg(4090, 12, 0x70),
              read_msg(490, 245)})},
        {"service", "in-place-write-fails",
         seq({Bytes{IN_PLACE}, write_msg(0, 40), Bytes{FAIL_NO_SPACE + 2, 3},
              write_msg(20, 100, 0x80), Bytes{FAIL_NO_SPACE + 1, 1}, write_msg(500, 30, 0x90),
              read_msg(0, 120)})},
        {"service", "firmware-stops-reading",
         seq({write_msg(0, 8), Bytes{STOP_READING}, read_msg(0, 16), write_msg(8, 8),
              message(MAC_REQUEST), message({}), Bytes{FRESH_ENDPOINT}, read_msg(0, 16)})},

        // Process-data replies.
        {"pd_reply", "well-formed", exchange(pd_reply(101, 48))},
        {"pd_reply", "each-state",
         seq({exchange(pd_reply(101, 48, 0)), exchange(pd_reply(101, 48, 1)),
              exchange(pd_reply(101, 48, 255), 0, 7)})},
        {"pd_reply", "code-102", exchange(pd_reply(102, 48))},
        {"pd_reply", "code-all-ones", exchange(pd_reply(0xFFFFFFFF, 48))},
        {"pd_reply", "size-52", exchange(pd_reply(101, 52))},
        {"pd_reply", "size-47", exchange(pd_reply(101, 47))},
        {"pd_reply", "size-4", exchange(pd_reply(101, 4))},
        {"pd_reply", "both-wrong", exchange(pd_reply(7, 20))},
        {"pd_reply", "three-bytes", exchange(Bytes{0x65, 0, 0})},
        {"pd_reply", "empty", exchange({})},
        {"pd_reply", "longest", exchange(pd_reply(101, 260))},
        {"pd_reply", "longer-than-read", exchange(pd_reply(101, 300))},
        {"pd_reply", "not-open", seq({exchange({}, NOT_OPEN, 55), exchange(pd_reply(101, 48))})},
        {"pd_reply", "firmware-stops-reading",
         seq({exchange({}, NOT_READING, 9), exchange(pd_reply(101, 48))})},
        {"pd_reply", "bad-then-good",
         seq({exchange(pd_reply(102, 48)), exchange(pd_reply(101, 3)),
              exchange(pd_reply(101, 48))})},
    };
    for (const char* dir : {"service", "pd_reply"}) {
        std::string path = root + "/" + dir;
        mkdir(root.c_str(), 0755);
        mkdir(path.c_str(), 0755);
    }
    for (const Seed& s : seeds)
        if (!write_file(root + "/" + s.dir + "/" + s.name, s.input))
            return 1;
    printf("%zu seeds written to %s\n", seeds.size(), root.c_str());
    return 0;
}
