#include "sim_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "link/messages.h"
#include "rpmsg_char_sim.h"

namespace {

// .ecat-fwsim.<core>.lock: taken with a write lock for the simulator's
// whole life, one per core, so that simulators of different cores share a
// directory. It is left in place at the end: removing it would let a
// simulator that opened it just before lock a file that no longer has a
// name.
std::string lock_name(uint32_t core) { return ".ecat-fwsim." + std::to_string(core) + ".lock"; }

std::string system_error(const std::string& what) { return what + ": " + strerror(errno); }

bool fits_socket_name(const std::string& path) {
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// An existing socket file either has a live listener (another simulator,
// or some other fake firmware) or is left over from a simulator that was
// killed. Only a connection attempt tells the two apart.
bool socket_is_served(const std::string& path) {
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_un address = socket_address(path);
    bool served = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return served;
}

}  // namespace

std::string choose_sim_dir(const std::string& from_option) {
    if (!from_option.empty())
        return from_option;
    // The program finds us by the stand-in's own rule, so we ask it.
    char dir[PATH_MAX];
    if (rpmsg_sim_dir(dir, sizeof dir) != 0)
        return getenv("RPMSG_SIM_DIR");  // too long: claiming it says so, naming it
    return dir;
}

std::string endpoint_socket_path(const std::string& dir, uint32_t core, uint32_t remote_ept) {
    return dir + "/rpmsg-raw." + std::to_string(core) + "." + std::to_string(remote_ept);
}

SimDir::~SimDir() {
    remove_sockets();
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

bool SimDir::claim(const std::string& dir, uint32_t core, std::string& error) {
    dir_ = dir;
    core_ = core;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = system_error("cannot create " + dir);
        return false;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        error = system_error("cannot examine " + dir);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    // The program's stand-in refuses such a directory (anyone who can write
    // it could plant a fake firmware), so serving it would help nobody.
    if (st.st_uid != getuid()) {
        error = dir + " belongs to another user; the program would refuse it";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = dir +
                " is writable by group or others; the program would refuse it "
                "(chmod go-w " +
                dir + ")";
        return false;
    }
    if (!fits_socket_name(endpoint_socket_path(dir, core, SERVICE_REMOTE_EPT) +
                          ".tmp.4294967295")) {
        error = dir + " is too long for a socket name";
        return false;
    }

    std::string lock_path = dir + "/" + lock_name(core);
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        error = system_error("cannot open " + lock_path);
        return false;
    }
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (fcntl(lock_fd_, F_SETLK, &whole_file) != 0) {
        struct flock holder = whole_file;
        if (fcntl(lock_fd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
            error = "another simulator (process " + std::to_string(holder.l_pid) +
                    ") already serves " + dir + " for core " + std::to_string(core);
        else
            error = "another simulator already serves " + dir + " for core " + std::to_string(core);
        return false;
    }
    for (uint32_t ept : {PD_REMOTE_EPT, SERVICE_REMOTE_EPT}) {
        std::string path = endpoint_socket_path(dir, core, ept);
        struct stat existing {};
        if (lstat(path.c_str(), &existing) != 0)
            continue;
        if (!S_ISSOCK(existing.st_mode)) {
            error = path + " exists and is not a socket; not touching it";
            return false;
        }
        if (socket_is_served(path)) {
            error = "another process already serves " + path;
            return false;
        }
        // Stale: listen_endpoint renames its own socket over it.
    }
    return true;
}

int SimDir::listen_endpoint(uint32_t remote_ept, std::string& error) {
    std::string path = endpoint_socket_path(dir_, core_, remote_ept);
    // Bound and listening under a private name first, then renamed into
    // place: whoever sees the socket can connect at once.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("cannot create a socket");
        return -1;
    }
    unlink(temporary.c_str());
    sockaddr_un address = socket_address(temporary);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        error = system_error("cannot listen on " + temporary);
        close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = system_error("cannot move the socket to " + path);
        close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    sockets_[socket_count_++] = path;
    return fd;
}

void SimDir::remove_sockets() {
    for (int i = 0; i < socket_count_; ++i)
        unlink(sockets_[i].c_str());
    socket_count_ = 0;
}
