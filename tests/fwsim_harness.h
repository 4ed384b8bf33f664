// Helpers for the tests of ecat-fwsim: the simulator as a real process on a
// private directory, its log, and the real program run against it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_firmware.h"
#include "hex.h"
#include "pty_run.h"

#ifndef ECAT_FWSIM_BIN
#error "the fwsim tests need ECAT_FWSIM_BIN"
#endif

inline bool is_socket(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// bytes [from, from + n) of a file's contents as a hex dump.
inline std::string hex_slice(const Bytes& bytes, size_t from, size_t n) {
    if (bytes.size() < from + n)
        return "(file has only " + std::to_string(bytes.size()) + " bytes)";
    return to_hex(Bytes(bytes.begin() + static_cast<long>(from),
                        bytes.begin() + static_cast<long>(from + n)));
}

// The simulator, started on dir (or on serve_dir, when given: a directory
// that it creates) with its log in dir/fwsim.log.
class Simulator {
public:
    explicit Simulator(const SimDir& dir, std::vector<std::string> args = {},
                       const std::string& serve_dir = "")
        : dir_(serve_dir.empty() ? dir.path() : serve_dir), log_path_(dir.file("fwsim.log")) {
        RunOptions options;
        options.args = {"--dir", dir_, "--log", log_path_};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stdin_from_pty = false;
        process_ = std::make_unique<PtyRun>(ECAT_FWSIM_BIN, options);
    }

    // Both sockets accept connections: this simulator's first log line is
    // written once they do (a socket file alone may be a stale one, and the
    // log may hold an earlier simulator's lines). False when it ended first.
    bool wait_ready(int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(" serving " + dir_ + " (pid " + std::to_string(process_->pid()) + ")") !=
                std::string::npos)
                return true;
            if (!process_->running())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string socket_path(int ept) const { return dir_ + "/rpmsg-raw.2." + std::to_string(ept); }
    std::string log() const { return read_text(log_path_); }

    bool wait_for_log(const std::string& needle, int timeout_ms = 10000, size_t times = 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (count_of(log(), needle) < times) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Sends signo and gives the exit status.
    int stop(int signo = SIGTERM) {
        kill(process_->pid(), signo);
        return process_->wait_exit();
    }

    PtyRun& process() { return *process_; }

private:
    std::string dir_;
    std::string log_path_;
    std::unique_ptr<PtyRun> process_;
};

// The real program against the simulator in dir, with args after its name.
inline std::unique_ptr<PtyRun> start_program(const SimDir& dir, std::vector<std::string> args,
                                             bool skip_sleep = false) {
    RunOptions options;
    options.args = std::move(args);
    options.env["RPMSG_SIM_DIR"] = dir.path();
    options.spy_sleep = skip_sleep;
    return std::make_unique<PtyRun>(ECAT_COMPANION_BIN, options);
}

inline const std::string SIM_IDENTITY =
    "Device Type: Simulated EtherCAT device, Device Version: 1.0.0\r\n";
