#include "bench_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool make_address(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

void accept_and_serve(int listener, ServeFn serve) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0)
        return;
    serve(connection);
    close(connection);
}

}  // namespace

int listen_at(const std::string& path) {
    sockaddr_un addr;
    if (!make_address(path, &addr))
        return -1;
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_to(const std::string& path) {
    sockaddr_un addr;
    if (!make_address(path, &addr))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool peer_start(Peer* peer, PeerKind kind, int listener, ServeFn serve) {
    peer->kind = kind;
    if (kind == PeerKind::THREAD) {
        peer->thread = std::thread(accept_and_serve, listener, serve);
        return true;
    }
    fflush(nullptr);
    peer->pid = fork();
    if (peer->pid == 0) {
        accept_and_serve(listener, serve);
        _exit(0);
    }
    return peer->pid > 0;
}

void peer_join(Peer* peer, int listener) {
    if (peer->kind == PeerKind::THREAD) {
        if (peer->thread.joinable()) {
            shutdown(listener, SHUT_RDWR);  // ends an accept still waiting
            peer->thread.join();
        }
        return;
    }
    if (peer->pid > 0) {
        shutdown(listener, SHUT_RDWR);
        int status;
        waitpid(peer->pid, &status, 0);
        peer->pid = -1;
    }
}

void serve_process_data(int connection) {
    unsigned char reply[48] = {};
    reply[0] = 101;  // cmd, little-endian
    reply[44] = 8;   // device state: operational
    unsigned char request[64];
    uint32_t count = 0;
    while (recv(connection, request, sizeof request, 0) > 0) {
        ++count;
        memcpy(reply + 4, &count, sizeof count);
        if (send(connection, reply, sizeof reply, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof reply))
            break;
    }
}
