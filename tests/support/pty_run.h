// Runs a real executable with standard input and output on a pseudo-terminal
// and standard error on a pipe, collecting both while it runs.
//
// The output is complete when both streams reached their end: the pipe at
// end of file, the terminal when no process holds its slave side any more
// (the parent keeps none). Nothing is judged by a pause.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vt_screen.h"

struct RunOptions {
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // added to (or replacing in) our environment
    std::vector<std::string> unset_env;      // removed from the environment
    bool stdin_from_pty = true;              // false: standard input is /dev/null
    bool stderr_to_pty = false;              // true: both streams on the terminal
    bool spy_sleep = false;                  // sleep() recorded and skipped (see sleep_log())
    // The terminal read no faster than this many bytes a second (0: as fast
    // as the program writes), as a serial line would take them.
    size_t read_bytes_per_second = 0;
    // The program started as a shell starts a job: in a process group of
    // its own, the terminal's foreground group, under a parent of its
    // session that waits for it. Stop signals then stop it (in a group
    // without such a parent the system discards them).
    bool job_control = false;
};

class PtyRun {
public:
    PtyRun(const std::string& binary, const RunOptions& options);
    ~PtyRun();  // kills the child if it still runs
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;

    // Bytes the program wrote to the terminal / to standard error so far.
    std::string out();
    std::string err();

    // Waits until the terminal output contains needle (counting from byte
    // `from`), the output ended without it, or timeout_ms passes. True when
    // found.
    bool wait_for_out(const std::string& needle, int timeout_ms = 10000, size_t from = 0);
    bool wait_for_err(const std::string& needle, int timeout_ms = 10000);
    // Waits until standard error holds needle at least count times (or it
    // ended, or timeout_ms passes). True when it does.
    bool wait_for_err_count(const std::string& needle, size_t count, int timeout_ms = 10000);

    // The terminal output as an 80x24 terminal shows it (see vt_screen.h):
    // waits until one of its rows holds `text`, the output ended without
    // that, or timeout_ms passes. True when found. A text that ends in
    // "\r\n" must end its row (nothing but blanks after it).
    bool wait_for_screen(const std::string& text, int timeout_ms = 10000);
    // The screen now, as VtScreen::dump gives it.
    std::string screen();

    // Types bytes on the terminal.
    void type(const std::string& keys);

    // Waits for the end of the program and then of both its output streams;
    // the exit status (0..255), 128+N for signal N, or -1 when the program
    // did not end within timeout_ms (it is then killed) or its output did
    // not end within OUTPUT_END_MS after it (another process still holds the
    // terminal or the pipe; a line on standard error says so).
    int wait_exit(int timeout_ms = 20000);
    bool running();

    static constexpr int OUTPUT_END_MS = 10000;

    // Settings of the terminal now, and as they were before the start (read
    // through the master side, so also after the program has gone).
    termios terminal_settings() const;
    const termios& settings_at_start() const { return initial_; }

    // sleep() calls made by the program ("sleep 2" lines), with spy_sleep.
    std::string sleep_log() const;

    pid_t pid() const { return program_pid_; }

    // Sets the terminal's size, which sends SIGWINCH to the program.
    void resize(int cols, int rows);

private:
    void reader(int fd, std::string* sink, bool* ended);
    bool wait_for(std::string* sink, const bool* ended, const std::string& needle, int timeout_ms,
                  size_t from);
    bool wait_output_end(int timeout_ms);

    pid_t pid_ = -1;  // the child: the program, or its job's parent
    pid_t program_pid_ = -1;
    size_t read_rate_ = 0;
    int status_ = -1;
    int master_ = -1;
    int err_pipe_ = -1;
    int stop_pipe_[2] = {-1, -1};  // written to make the readers give up
    std::string binary_;
    termios initial_{};
    std::string sleep_log_path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    VtScreen screen_;
    std::string err_;
    bool out_ended_ = false;
    bool err_ended_ = false;
    std::thread out_reader_;
    std::thread err_reader_;
};

// Settings compared field by field, for "restored as found" checks.
bool same_settings(const termios& a, const termios& b);
