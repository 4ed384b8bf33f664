#include "pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exec_target.h"

extern char** environ;

namespace {

std::vector<std::string> child_environment(const RunOptions& options, const std::string& spy_log) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset_env)
        env.erase(name);
    // No control socket at a default path unless a test asks for one: runs
    // side by side would meet at the same socket.
    env.erase("RUNTIME_DIRECTORY");
    env.erase("XDG_RUNTIME_DIR");
    for (const auto& [name, value] : options.env)
        env[name] = value;
    if (options.spy_sleep) {
        env["LD_PRELOAD"] = SLEEP_SPY_LIB;
        env["SLEEP_SPY_LOG"] = spy_log;
        // A sanitizer runtime wants to come first; the spy only wraps sleep().
        std::string asan = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : "";
        env["ASAN_OPTIONS"] = asan + "verify_asan_link_order=0";
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

}  // namespace

PtyRun::PtyRun(const std::string& binary, const RunOptions& options) : binary_(binary) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 100;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
        perror("openpty");
        abort();
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A terminal as a user has it, except that output bytes are passed
    // through unchanged, so that tests see exactly what the program wrote.
    termios settings{};
    tcgetattr(slave, &settings);
    settings.c_oflag &= ~OPOST;
    tcsetattr(slave, TCSANOW, &settings);
    tcgetattr(slave, &initial_);

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        perror("pipe");
        abort();
    }
    if (options.spy_sleep) {
        char name[] = "/tmp/ecat-sleep-spy-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        sleep_log_path_ = name;
    }

    std::vector<std::string> argv_store{binary};
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_store = child_environment(options, sleep_log_path_);
    const std::string file = prepare_exec(argv_store, env_store);
    std::vector<char*> argv, envp;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pid_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
        perror("pipe");
        abort();
    }
    read_rate_ = options.read_bytes_per_second;
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        if (options.job_control) {
            pid_t job = fork();
            if (job > 0) {
                // The job's parent: holds nothing of the terminal, so that
                // the output ends with the program, and ends as it ended.
                ssize_t n = write(pid_pipe[1], &job, sizeof job);
                (void)n;
                close(slave);
                for (int fd = 0; fd <= 2; ++fd)
                    close(fd);
                int raw = 0;
                while (waitpid(job, &raw, 0) < 0 && errno == EINTR) {
                }
                _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
            }
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(slave, getpid());
            signal(SIGTTOU, SIG_DFL);
        }
        if (options.stdin_from_pty) {
            dup2(slave, 0);
        } else {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            if (null_fd > 0)
                close(null_fd);  // the program gets no descriptor it did not ask for
        }
        dup2(slave, 1);
        dup2(options.stderr_to_pty ? slave : err_pipe[1], 2);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(file.c_str(), argv.data(), envp.data());
        perror("execve");
        _exit(127);
    }
    close(pid_pipe[1]);
    program_pid_ = pid_;
    if (options.job_control) {
        pid_t job = -1;
        if (read(pid_pipe[0], &job, sizeof job) == static_cast<ssize_t>(sizeof job))
            program_pid_ = job;
    }
    close(pid_pipe[0]);
    // Only the child may hold the slave side and the pipe's writing end, so
    // that their ends are the end of what it wrote.
    close(slave);
    close(err_pipe[1]);
    err_pipe_ = err_pipe[0];
    out_reader_ = std::thread(&PtyRun::reader, this, master_, &out_, &out_ended_);
    err_reader_ = std::thread(&PtyRun::reader, this, err_pipe_, &err_, &err_ended_);
}

PtyRun::~PtyRun() {
    if (running()) {
        if (program_pid_ != pid_)
            kill(program_pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int raw;
        waitpid(pid_, &raw, 0);
        status_ = -2;
    }
    // A process that inherited the terminal or the pipe could keep the
    // output open for ever: the readers are then told to give up.
    wait_output_end(OUTPUT_END_MS);
    ssize_t n = write(stop_pipe_[1], "x", 1);
    (void)n;
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
    close(master_);
    close(err_pipe_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    if (!sleep_log_path_.empty())
        unlink(sleep_log_path_.c_str());
}

// Collects fd into *sink until its end: end of file on the pipe, EIO on the
// terminal's master side once no process holds the slave side.
void PtyRun::reader(int fd, std::string* sink, bool* ended) {
    char buffer[4096];
    // Paced like a serial line: small reads, each no sooner than the bytes
    // before it would have taken.
    const bool paced = fd == master_ && read_rate_ > 0;
    const auto start = std::chrono::steady_clock::now();
    size_t total = 0;
    for (;;) {
        if (paced) {
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(total * 1000000 / read_rate_));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        ssize_t n = read(fd, buffer, paced ? 16 : sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
        std::lock_guard lock(mutex_);
        sink->append(buffer, static_cast<size_t>(n));
        if (sink == &out_)
            screen_.feed(std::string(buffer, static_cast<size_t>(n)));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    *ended = true;
    changed_.notify_all();
}

std::string PtyRun::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string PtyRun::err() {
    std::lock_guard lock(mutex_);
    return err_;
}

bool PtyRun::wait_for(std::string* sink, const bool* ended, const std::string& needle,
                      int timeout_ms, size_t from) {
    auto found = [&] {
        return sink->size() >= from && sink->find(needle, from) != std::string::npos;
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return found() || *ended; });
    return found();
}

bool PtyRun::wait_for_out(const std::string& needle, int timeout_ms, size_t from) {
    return wait_for(&out_, &out_ended_, needle, timeout_ms, from);
}

bool PtyRun::wait_for_err(const std::string& needle, int timeout_ms) {
    return wait_for(&err_, &err_ended_, needle, timeout_ms, 0);
}

bool PtyRun::wait_for_err_count(const std::string& needle, size_t count, int timeout_ms) {
    auto enough = [&] {
        size_t seen = 0;
        for (size_t at = err_.find(needle); at != std::string::npos && seen < count;
             at = err_.find(needle, at + needle.size()))
            ++seen;
        return seen >= count;
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return enough() || err_ended_; });
    return enough();
}

bool PtyRun::wait_for_screen(const std::string& text, int timeout_ms) {
    const bool line_end = text.ends_with("\r\n");
    std::string wanted = line_end ? text.substr(0, text.size() - 2) : text;
    if (line_end)
        wanted.erase(wanted.find_last_not_of(' ') + 1);  // blanks at a row's end are the row's
    auto shown = [&] {
        for (int r = 0; r < 24; ++r) {
            std::string row = screen_.row(r);
            if (line_end) {
                row.erase(row.find_last_not_of(' ') + 1);
                if (row.ends_with(wanted))
                    return true;
            } else if (row.find(wanted) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return shown() || out_ended_; });
    return shown();
}

void PtyRun::resize(int cols, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
}

std::string PtyRun::screen() {
    std::lock_guard lock(mutex_);
    return screen_.dump();
}

bool PtyRun::wait_output_end(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return out_ended_ && err_ended_; });
}

void PtyRun::type(const std::string& keys) {
    ssize_t n = write(master_, keys.data(), keys.size());
    (void)n;
}

bool PtyRun::running() {
    if (status_ != -1 || pid_ <= 0)
        return false;
    int raw;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == 0)
        return true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
}

int PtyRun::wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            if (program_pid_ != pid_)
                kill(program_pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int raw;
            waitpid(pid_, &raw, 0);
            status_ = -2;
            break;
        }
        usleep(1000);  // polls the exit status; the output is not judged by time
    }
    if (!wait_output_end(OUTPUT_END_MS)) {
        fprintf(stderr,
                "pty_run: %s ended, but its output did not end within %d ms: "
                "another process still holds its terminal or standard error\n",
                binary_.c_str(), OUTPUT_END_MS);
        return -1;
    }
    return status_ == -2 ? -1 : status_;
}

termios PtyRun::terminal_settings() const {
    // On the master side this gives the slave's settings, and still does
    // after every process on the slave side has gone.
    termios now{};
    tcgetattr(master_, &now);
    return now;
}

std::string PtyRun::sleep_log() const {
    std::ifstream in(sleep_log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}
