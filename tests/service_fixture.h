// Helpers shared by the service and flash-file tests: NVM requests built
// byte by byte, the flash file's bytes, and a started, handshaken run.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "served_run.h"

// n bytes counting up from first (wrapping), so that misplaced bytes show.
inline Bytes counting(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// An NVM message: cmd 401, op, the two reserved bytes, offset, length, data.
inline Bytes nvm(uint8_t op, uint32_t offset, uint32_t length, const Bytes& data = {},
                 const Bytes& reserved = hex("00 00")) {
    return cat({le32(401), Bytes{op}, reserved, le32(offset), le32(length), data});
}

inline Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void set_file(const std::string& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

// Starts binary (the program, or a launcher placed before it) with exactly
// these arguments against s's fake firmware. With skip_sleep, sleep() is
// skipped, so that the notices of a run without options cost no pause.
inline void launch(ServedRun& s, const std::string& binary, std::vector<std::string> args,
                   bool skip_sleep = true) {
    RunOptions options;
    options.args = std::move(args);
    options.env["RPMSG_SIM_DIR"] = s.dir.path();
    options.spy_sleep = skip_sleep;
    s.run = std::make_unique<PtyRun>(binary, options);
}

const std::string NO_IDENTITY = "Device Type: , Device Version: \r\n";
const Bytes REFUSED = hex("01 00 00 00");
const Bytes DONE = hex("00 00 00 00");
