// A fake firmware for tests: a private stand-in directory and listening
// endpoints in it that the program (or the link layer) connects to.
#pragma once

#include <optional>
#include <string>

#include "hex.h"

// A fresh directory, mode 0700, removed with everything in it at the end.
class SimDir {
public:
    SimDir();
    ~SimDir();
    SimDir(const SimDir&) = delete;
    SimDir& operator=(const SimDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One endpoint of the fake firmware: listens on <dir>/rpmsg-raw.2.<ept>.
class FakeEndpoint {
public:
    FakeEndpoint(const SimDir& dir, int remote_ept);
    ~FakeEndpoint();
    FakeEndpoint(const FakeEndpoint&) = delete;
    FakeEndpoint& operator=(const FakeEndpoint&) = delete;

    // Waits for the program to connect; false after timeout_ms.
    bool accept(int timeout_ms = 10000);
    bool connected() const { return conn_ >= 0; }

    // One message. False when it could not be sent whole.
    bool send(const Bytes& message);

    // One message if there is room for it now; false when there is none
    // (the program has stopped reading) or the send failed.
    bool try_send(const Bytes& message);

    // Waits up to timeout_ms for room to send; true when there is.
    bool wait_room(int timeout_ms);

    // The next message, whole; nullopt when none came within timeout_ms or
    // the program closed its end (see closed()).
    std::optional<Bytes> recv(int timeout_ms = 10000);

    // True when the program's end is closed (a read gives 0 bytes and the
    // socket is hung up). Waits up to timeout_ms for that.
    bool closed_by_peer(int timeout_ms = 10000);

    // Stops taking messages: from then on every send of the program fails
    // (EPIPE), while the program can still read what we send.
    void shutdown_reading();

    // Stops sending (a half-close): the program reads the end of the
    // stream, while we can still read its replies.
    void shutdown_writing();

    // Closes the connection (not the listener).
    void disconnect();
    void stop_listening();

private:
    int listen_ = -1;
    int conn_ = -1;
    std::string path_;
};
