// The NVM requests end to end: this benchmark plays the firmware on the
// service endpoint of the real service thread (started with
// nvm_service_start over the rpmsg-char stand-in, handshake and all) and
// times one request and its reply: a 245-byte read, and a 245-byte write
// inside the file. Beside each, its floor: one round trip on a message
// socket to a thread that does the least the request needs, open + pread +
// close, or open + pwrite + fsync + close, on a file of the same size in
// the same directory.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "blocks.h"
#include "service/service.h"

namespace {

constexpr uint32_t FILE_SIZE = 4096;
constexpr uint32_t NVM_OFFSET = 490;
constexpr uint32_t NVM_LENGTH = 245;
constexpr size_t HEADER = 15;
constexpr int READS_PER_QUARTER = 250;
// A quarter of some 5 ms; and a block's 64 writes of the program hold one of
// the store's checkpoints (a barrier on the flash file every 62 writes), so
// that the median carries its share instead of leaving it to the few blocks
// that would hold one with shorter blocks.
constexpr int WRITES_PER_QUARTER = 32;

using Bytes = std::vector<uint8_t>;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An NVM request as the firmware sends it: cmd 401, op, two reserved bytes,
// offset, length, and for a write the data.
Bytes nvm_request(uint8_t op) {
    Bytes m(HEADER + (op == 2 ? NVM_LENGTH : 0), 0);
    put32(&m[0], 401);
    m[4] = op;
    put32(&m[7], NVM_OFFSET);
    put32(&m[11], NVM_LENGTH);
    // The bytes the file already holds there, so that a read sees the same
    // data whichever request ran before it.
    for (size_t i = HEADER; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(NVM_OFFSET + (i - HEADER));
    return m;
}

bool make_file(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    uint8_t bytes[FILE_SIZE];
    for (uint32_t i = 0; i < FILE_SIZE; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    bool ok =
        write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) && fsync(fd) == 0;
    close(fd);
    return ok;
}

// --- the project: the service thread ---

int g_firmware = -1;     // the firmware's end of the service endpoint
bool g_started = false;  // the service thread runs
Link g_link;
Service g_service;

// Starts the service once for the whole run of the benchmarks. False (the reason in *why) when it cannot.
bool service_ready(const char** why) {
    static bool tried = false;
    static const char* failure = nullptr;
    if (tried) {
        *why = failure;
        return g_firmware >= 0;
    }
    tried = true;
    std::string flash = bench_dir() + "/flash.bin";
    std::string path = bench_dir() + "/rpmsg-raw.2.14";
    int listener = listen_at(path);
    if (flash.size() >= FLASH_PATH_SIZE || !make_file(flash) || listener < 0) {
        *why = failure = "cannot prepare the flash file or endpoint 14";
        return false;
    }
    memcpy(g_service.settings.store.flash_path.data(), flash.c_str(), flash.size() + 1);
    if (nvm_service_start(&g_service, &g_link) != 0) {
        *why = failure = "the service did not start";
        close(listener);
        return false;
    }
    g_started = true;
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    uint8_t handshake[64];
    if (fd < 0 || recv(fd, handshake, sizeof handshake, 0) != 58) {
        *why = failure = "no handshake from the service";
        return false;
    }
    Bytes reply(58, 0);
    put32(&reply[0], 600);
    reply[4] = 3;
    memcpy(&reply[6], "Bench device", 12);
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != 58) {
        *why = failure = "cannot answer the handshake";
        return false;
    }
    g_firmware = fd;
    return true;
}

// One request/reply round trip on fd; the reply must have want_size bytes
// and begin with want_start.
bool round_trip(int fd, const Bytes& request, size_t want_size, const Bytes& want_start) {
    uint8_t reply[512];
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size()) &&
           recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(want_size) &&
           memcmp(reply, want_start.data(), want_start.size()) == 0;
}

Bytes read_reply_start() {
    Bytes start = nvm_request(0);
    start[4] = 1;                                       // op: read reply
    start.push_back(static_cast<uint8_t>(NVM_OFFSET));  // the file's byte at the offset
    return start;
}

const Bytes DONE = {0, 0, 0, 0};

// --- the floor: the least each request needs, behind one round trip ---

std::string g_floor_file;

void serve_nvm_floor(int connection) {
    uint8_t msg[512];
    for (;;) {
        ssize_t n = recv(connection, msg, sizeof msg, 0);
        if (n < static_cast<ssize_t>(HEADER))
            return;
        uint32_t offset, length;
        memcpy(&offset, &msg[7], 4);
        memcpy(&length, &msg[11], 4);
        ssize_t reply_size;
        if (msg[4] == 0) {
            int fd = open(g_floor_file.c_str(), O_RDONLY | O_CLOEXEC);
            bool ok =
                fd >= 0 && pread(fd, msg + HEADER, length, offset) == static_cast<ssize_t>(length);
            if (fd >= 0)
                close(fd);
            if (!ok)
                return;
            msg[4] = 1;
            reply_size = static_cast<ssize_t>(HEADER + length);
        } else {
            int fd = open(g_floor_file.c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 &&
                      pwrite(fd, msg + HEADER, length, offset) == static_cast<ssize_t>(length) &&
                      fsync(fd) == 0;
            if (fd >= 0)
                close(fd);
            if (!ok)
                return;
            memset(msg, 0, 4);
            reply_size = 4;
        }
        if (send(connection, msg, static_cast<size_t>(reply_size), MSG_NOSIGNAL) != reply_size)
            return;
    }
}

struct FloorPeer {
    std::string path;
    int listener = -1;
    Peer peer;
    int fd = -1;
};

FloorPeer g_floor;

std::string floor_start() {
    g_floor_file = bench_dir() + "/floor.bin";
    g_floor.path = bench_dir() + "/floor.14";
    g_floor.listener = listen_at(g_floor.path);
    if (!make_file(g_floor_file) || g_floor.listener < 0 ||
        !peer_start(&g_floor.peer, PeerKind::THREAD, g_floor.listener, serve_nvm_floor))
        return "cannot start the floor's peer";
    g_floor.fd = connect_to(g_floor.path);
    if (g_floor.fd < 0)
        return "cannot connect to the floor's peer";
    return "";
}

void floor_stop() {
    if (g_floor.fd >= 0)
        close(g_floor.fd);
    g_floor.fd = -1;
    peer_join(&g_floor.peer, g_floor.listener);
    if (g_floor.listener >= 0)
        close(g_floor.listener);
    g_floor.listener = -1;
    unlink(g_floor.path.c_str());
}

Figure nvm_figure(const char* name, uint8_t op) {
    Figure f;
    f.name = name;
    f.ops_per_quarter = op == 0 ? READS_PER_QUARTER : WRITES_PER_QUARTER;
    f.start = [] {
        const char* why = nullptr;
        if (!service_ready(&why))
            return std::string(why);
        return floor_start();
    };
    static const Bytes READ = nvm_request(0), WRITE = nvm_request(2),
                       READ_REPLY = read_reply_start();
    if (op == 0) {
        f.project = [] { return round_trip(g_firmware, READ, HEADER + NVM_LENGTH, READ_REPLY); };
        f.floor = [] { return round_trip(g_floor.fd, READ, HEADER + NVM_LENGTH, READ_REPLY); };
    } else {
        f.project = [] { return round_trip(g_firmware, WRITE, 4, DONE); };
        f.floor = [] { return round_trip(g_floor.fd, WRITE, 4, DONE); };
    }
    f.stop = floor_stop;
    return f;
}

[[maybe_unused]] const bool REGISTERED = register_figure(nvm_figure("nvm read 245 B", 0)) &&
                                         register_figure(nvm_figure("nvm write 245 B", 2));

}  // namespace
void stop_service_bench() {
    if (!g_started)
        return;
    nvm_service_stop(&g_service);
    g_started = false;
    if (g_firmware >= 0)
        close(g_firmware);
    g_firmware = -1;
}
