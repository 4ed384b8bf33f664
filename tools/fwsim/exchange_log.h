// The simulator's log: one line per exchange, from both endpoints' threads.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

class ExchangeLog {
public:
    ExchangeLog();
    ~ExchangeLog();
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

    // Appends to path, or writes to standard error when path is empty.
    bool open(const std::string& path);

    // One line, stamped with the seconds since start. Lines of the two
    // threads never interleave.
    __attribute__((format(printf, 2, 3))) void note(const char* fmt, ...);

    // A line that reports a reply or request out of line with the protocol;
    // it carries the word MISMATCH so that it is easy to find.
    __attribute__((format(printf, 2, 3))) void mismatch(const char* fmt, ...);

    unsigned mismatches() const;

private:
    __attribute__((format(printf, 3, 0))) void write_line(const char* tag, const char* fmt,
                                                          va_list args);

    FILE* out_;
    bool owns_out_ = false;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex lock_;
    unsigned mismatches_ = 0;
};
