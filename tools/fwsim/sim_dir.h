// The socket directory that the simulator shares with the program's
// rpmsg-char stand-in, and the two listening sockets in it.
#pragma once

#include <cstdint>
#include <string>

// --dir, else $RPMSG_SIM_DIR, else /tmp/rpmsg-sim-<uid>: the same choice
// the stand-in makes, so that both ends meet without configuration.
std::string choose_sim_dir(const std::string& from_option);

// <dir>/rpmsg-raw.<core>.<remote_ept>, the name the stand-in connects to.
std::string endpoint_socket_path(const std::string& dir, uint32_t core, uint32_t remote_ept);

class SimDir {
public:
    SimDir() = default;
    ~SimDir();
    SimDir(const SimDir&) = delete;
    SimDir& operator=(const SimDir&) = delete;

    // Creates the directory (mode 0700) when missing, checks that the
    // program will accept it, and makes sure no other simulator serves
    // core in it. False with error set when any of that fails.
    bool claim(const std::string& dir, uint32_t core, std::string& error);

    // A listening socket for remote_ept; -1 with error set on failure.
    int listen_endpoint(uint32_t remote_ept, std::string& error);

    // Removes the sockets made by listen_endpoint.
    void remove_sockets();

    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    uint32_t core_ = 2;
    int lock_fd_ = -1;
    std::string sockets_[2];
    int socket_count_ = 0;
};
