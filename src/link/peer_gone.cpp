#include "link/peer_gone.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

bool ept_error_is_gone(int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ESHUTDOWN:
        case ENODEV:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

bool ept_fd_hung_up(int fd) {
    if (fd < 0)
        return false;
    pollfd state{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&state, 1, 0) <= 0)
        return false;
    // The board's device reports a destroyed endpoint as an error.
    if ((state.revents & (POLLERR | POLLNVAL)) != 0)
        return true;
    if ((state.revents & (POLLHUP | POLLRDHUP)) == 0)
        return false;
    // On a socket a message that came before the hang-up is still to be
    // read; the end itself peeks as 0 bytes. A peer that sent an empty
    // message just before it closed reads as the end here, as it does in
    // the service.
    char byte = 0;
    ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0)
        return true;
    // Not a socket: the hang-up is all there is to go by.
    return peeked < 0 && errno == ENOTSOCK;
}
