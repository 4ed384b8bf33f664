#include "exec_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

// TARGET_EMULATOR: the emulator's words, ending in a null pointer (just the
// null pointer in a native build). Written by tests/CMakeLists.txt.
#include "target_emulator.h"

namespace {

// The bytes of an ELF header that say which machine a binary is for: the
// magic, word size and byte order (0..5), and the machine (18, 19).
using MachineBytes = std::array<unsigned char, 20>;

bool machine_of(const std::string& path, MachineBytes& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, out.data(), out.size());
    close(fd);
    return n == static_cast<ssize_t>(out.size()) && memcmp(out.data(),
                                                           "\x7f"
                                                           "ELF",
                                                           4) == 0;
}

bool same_machine(const MachineBytes& a, const MachineBytes& b) {
    return a[4] == b[4] && a[5] == b[5] && a[18] == b[18] && a[19] == b[19];
}

// A program built for the machine that these tests were built for. Under an
// emulator, /proc/self/exe is the emulated test program, not the emulator.
bool built_for_target(const std::string& program) {
    MachineBytes ours{}, theirs{};
    if (!machine_of(program, theirs))
        return false;  // a script, or nothing at all: execve says what is wrong
    if (!machine_of("/proc/self/exe", ours))
        return true;
    return same_machine(ours, theirs);
}

// The emulator's own file: execve does not search PATH.
std::string find_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

bool emulated() { return TARGET_EMULATOR[0] != nullptr; }

bool emulator_is_qemu() {
    std::string emulator = emulated() ? TARGET_EMULATOR[0] : "";
    return emulator.substr(emulator.rfind('/') + 1).rfind("qemu-", 0) == 0;
}

// The emulator's words, with its file found on PATH.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    for (const char* const* word = TARGET_EMULATOR; *word != nullptr; ++word)
        words.emplace_back(*word);
    words[0] = find_on_path(words[0]);
    return words;
}

// The file to run for `program`: ECAT_TEST_PROGRAM stands in for the program
// under test when it is set.
std::string file_for(const std::string& program) {
    const char* other = getenv("ECAT_TEST_PROGRAM");
    if (program == ECAT_COMPANION_BIN && other != nullptr && other[0] != '\0')
        return other;
    return program;
}

// The emulator's words and what follows them up to the program's arguments:
// under qemu, the program's own name kept when another file stands in.
std::vector<std::string> emulated_start(const std::string& name, const std::string& file) {
    std::vector<std::string> words = emulator_words();
    if (emulator_is_qemu() && file != name) {
        words.push_back("-0");
        words.push_back(name);
    }
    words.push_back(file);
    return words;
}

}  // namespace

std::string prepare_exec(std::vector<std::string>& argv, std::vector<std::string>& env) {
    const std::string name = argv[0];
    const std::string file = file_for(name);
    if (!emulated() || !built_for_target(file))
        return file;  // argv[0] keeps the name the test asked for
    std::vector<std::string> words = emulated_start(name, file);
    if (emulator_is_qemu()) {
        // In the emulator's own environment the host's loader would try to
        // preload a target library and complain on standard error.
        std::vector<std::string> kept;
        std::vector<std::string> guest_only;
        for (const std::string& entry : env) {
            if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("LD_LIBRARY_PATH=", 0) == 0) {
                guest_only.push_back("-E");
                guest_only.push_back(entry);
            } else {
                kept.push_back(entry);
            }
        }
        env = std::move(kept);
        words.insert(words.begin() + 1, guest_only.begin(), guest_only.end());
    }
    words.insert(words.end(), argv.begin() + 1, argv.end());
    argv = std::move(words);
    return argv[0];
}

std::vector<std::string> target_command(const std::string& program) {
    const std::string file = file_for(program);
    if (!emulated() || !built_for_target(file))
        return {file};
    return emulated_start(program, file);
}

std::string program_stderr(const std::string& err) {
    if (!emulated() || !emulator_is_qemu())
        return err;
    const std::string NOTE = "qemu: uncaught target signal ";
    // A host tool that wraps the program (prlimit, unshare) inherits its
    // LD_PRELOAD of a target library, which the host's loader cannot take.
    const std::string PRELOAD = "ERROR: ld.so: object '";
    std::string kept;
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, NOTE.size(), NOTE) != 0 &&
            err.compare(start, PRELOAD.size(), PRELOAD) != 0)
            kept.append(err, start, end - start);
        start = end;
    }
    return kept;
}
