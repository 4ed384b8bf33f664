// The machine as loaded as by a parallel build, for as long as the object
// lives: busy processes, twice as many as there are processors, each in a
// session of its own (so that the scheduler weighs each like a compiler of
// another terminal's build). The programs under test are then preempted
// anywhere, for tens of milliseconds at a time.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

class MachineLoad {
public:
    MachineLoad() {
        unsigned processors = std::thread::hardware_concurrency();
        unsigned count = 2 * (processors > 0 ? processors : 1);
        for (unsigned i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                setsid();
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~MachineLoad() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    size_t processes() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};
