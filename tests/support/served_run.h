// A whole end-to-end set-up: the real program in a pseudo-terminal against a
// fake firmware on both endpoints of a private stand-in directory.
#pragma once

#include <memory>
#include <string>

#include "fake_firmware.h"
#include "pd_responder.h"
#include "pty_run.h"

struct ServedRun {
    SimDir dir;
    FakeEndpoint service{dir, 14};
    std::unique_ptr<PdResponder> pd;  // null: no process-data endpoint at all
    std::unique_ptr<PtyRun> run;
    std::string flash_path;  // an existing, empty file in dir

    // with_pd false: endpoint 13 does not exist, so the dashboard ends at once.
    explicit ServedRun(bool with_pd = true, PdResponder::ReplyFn reply = nullptr);

    // Starts the program with -m 00:11:22:33:44:55 -f <flash_path> (no notice,
    // no pause) unless args are given.
    void start(std::vector<std::string> args = {}, RunOptions options = {});

    // Accepts the service connection, checks the handshake request and answers
    // it with type and version (58 bytes, cmd 600). False on any mismatch.
    bool handshake(const std::string& type = "Test device", const std::string& version = "0.1");

    // Sends one message on endpoint 14 and gives the program's reply.
    std::optional<Bytes> ask(const Bytes& request, int timeout_ms = 10000);

    // Types x and gives the exit status.
    int quit();
};

// The 58-byte handshake reply for type and version (cut to their fields).
Bytes handshake_reply(const std::string& type, const std::string& version, uint32_t cmd = 600);
