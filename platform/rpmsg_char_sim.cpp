#include "rpmsg_char_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/rpmsg_char.h"
#include "rpmsg_char_device.h"

int rpmsg_sim_dir(char* buf, size_t size) {
    const char* dir = getenv("RPMSG_SIM_DIR");
    int n = (dir != nullptr && dir[0] != '\0')
                ? snprintf(buf, size, "%s", dir)
                : snprintf(buf, size, "/tmp/rpmsg-sim-%u", static_cast<unsigned>(getuid()));
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

extern "C" int rpmsg_char_init(char* /*soc_name*/) {
    if (rpmsg_device_chosen())
        return rpmsg_device_init();
    char dir[RPMSG_SIM_PATH_MAX];
    if (rpmsg_sim_dir(dir, sizeof dir) != 0)
        return -1;
    struct stat st {};
    if (stat(dir, &st) != 0)
        return -1;  // errno from stat: ENOENT when there is no simulator
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // Anyone who can write the directory could plant a fake firmware there.
    if (st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return -1;
    }
    // A peer that went away must show up as a failed write, not end us.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" rpmsg_char_dev_t* rpmsg_char_open(enum rproc_id id, char* dev_name,
                                             unsigned int local_endpt, unsigned int remote_endpt,
                                             char* eptdev_name, int /*flags*/) {
    if (rpmsg_device_chosen())
        return rpmsg_device_open(static_cast<int>(id), dev_name, local_endpt, remote_endpt,
                                 eptdev_name);
    char dir[RPMSG_SIM_PATH_MAX];
    if (dev_name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The library keeps endpoint device names in buffers of this size; a
    // longer one must show up here rather than on the board.
    if (eptdev_name != nullptr &&
        strnlen(eptdev_name, RPMSG_CHAR_DEV_NAME_MAX) >= RPMSG_CHAR_DEV_NAME_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (rpmsg_sim_dir(dir, sizeof dir) != 0)
        return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s.%d.%u", dir, dev_name,
                     static_cast<int>(id), remote_endpt);
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Non-blocking while connecting: a peer that listens but never accepts
    // fills its backlog, and a blocking connect would then wait for ever.
    // Such an endpoint is not there (EAGAIN), like one whose device is not.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    int flags = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
        (flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (peer.uid != getuid()) {
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    auto* handle = static_cast<rpmsg_char_dev_t*>(malloc(sizeof(rpmsg_char_dev_t)));
    if (handle == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    handle->fd = fd;
    handle->endpt = static_cast<int>(local_endpt);
    return handle;
}

extern "C" int rpmsg_char_close(rpmsg_char_dev_t* handle) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (rpmsg_device_chosen())
        return rpmsg_device_close(handle);
    int result = close(handle->fd);
    free(handle);
    return result;
}

extern "C" void rpmsg_char_exit(void) {
    if (rpmsg_device_chosen())
        rpmsg_device_exit();
}
