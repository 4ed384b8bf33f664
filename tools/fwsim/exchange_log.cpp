#include "exchange_log.h"

#include <cstdarg>

ExchangeLog::ExchangeLog() : out_(stderr), start_(std::chrono::steady_clock::now()) {}

ExchangeLog::~ExchangeLog() {
    if (owns_out_)
        fclose(out_);
}

bool ExchangeLog::open(const std::string& path) {
    if (path.empty())
        return true;
    FILE* file = fopen(path.c_str(), "a");
    if (file == nullptr)
        return false;
    out_ = file;
    owns_out_ = true;
    return true;
}

void ExchangeLog::note(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_line("", fmt, args);
    va_end(args);
}

void ExchangeLog::mismatch(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_line("MISMATCH ", fmt, args);
    va_end(args);
}

unsigned ExchangeLog::mismatches() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mismatches_;
}

void ExchangeLog::write_line(const char* tag, const char* fmt, va_list args) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> guard(lock_);
    if (tag[0] != '\0')
        ++mismatches_;
    fprintf(out_, "%9.3f %s", seconds, tag);
    vfprintf(out_, fmt, args);
    fputc('\n', out_);
    // Flushed line by line: the log is read while the simulator runs.
    fflush(out_);
}
