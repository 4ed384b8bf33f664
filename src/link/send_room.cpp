#include "link/send_room.h"

#include <sys/socket.h>

#include "link/messages.h"

static_assert(IPC_MAX_MSG < EPT_SEND_COST / 2);

int ept_sends_per_look(int fd) {
    int buffer = 0;
    socklen_t size = sizeof buffer;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0)
        return 0;  // not a socket: no look for room is to be trusted
    if (buffer / 4 * 3 / EPT_SEND_COST > 1)
        return buffer / 4 * 3 / EPT_SEND_COST;
    return 1;
}
