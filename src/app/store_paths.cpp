#include "app/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "service/journal.h"

namespace {

using Path = std::array<char, PATH_MAX>;

// What a file of this mode is, for a line that says why it cannot hold
// data; null for a regular file or a device.
const char* unfit_kind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISREG(mode) || S_ISBLK(mode) || S_ISCHR(mode))
        return nullptr;
    return "not a file";
}

// The directory a new file at path would be created in: its parent, "."
// for a bare name.
Path directory_of(const char* path) {
    Path directory{};
    snprintf(directory.data(), directory.size(), "%s", path);
    char* slash = strrchr(directory.data(), '/');
    if (slash == nullptr)
        snprintf(directory.data(), directory.size(), ".");
    else if (slash == directory.data())
        slash[1] = '\0';  // the root
    else
        *slash = '\0';
    return directory;
}

// Access as the program has it: its effective user and groups.
bool can(const char* path, int mode) { return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0; }

// A directory that a missing file of `what` is to be created in.
bool directory_usable(const char* what, const char* path) {
    Path directory = directory_of(path);
    struct stat st {};
    if (stat(directory.data(), &st) != 0) {
        log_line(LogLevel::error, "Error: The %s's directory %s cannot be used (%s).", what,
                 directory.data(), strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_line(LogLevel::error, "Error: The %s's directory %s is not a directory.", what,
                 directory.data());
        return false;
    }
    if (!can(directory.data(), W_OK | X_OK)) {
        log_line(LogLevel::error, "Error: The %s's directory %s cannot be used (%s).", what,
                 directory.data(), strerror(errno));
        return false;
    }
    return true;
}

// A file that the run reads and writes, or creates: what (for the line)
// names it; devices_fit false for one that must be a regular file. *found
// gets whether it is there, *st what it is.
bool file_usable(const char* what, const char* path, bool devices_fit, bool* found,
                 struct stat* st) {
    *found = false;
    if (stat(path, st) != 0) {
        if (errno == ENOENT)
            return directory_usable(what, path);
        log_line(LogLevel::error, "Error: The %s %s cannot be used (%s).", what, path,
                 strerror(errno));
        return false;
    }
    *found = true;
    const char* kind = unfit_kind(st->st_mode);
    if (kind == nullptr && !devices_fit && !S_ISREG(st->st_mode))
        kind = "a device";
    if (kind != nullptr) {
        log_line(LogLevel::error, "Error: The %s %s is %s, not %s.", what, path, kind,
                 devices_fit ? "a regular file or a device" : "a regular file");
        return false;
    }
    if (!can(path, R_OK | W_OK)) {
        log_line(LogLevel::error, "Error: The %s %s cannot be used (%s).", what, path,
                 strerror(errno));
        return false;
    }
    return true;
}

// The journal: usable as a file, and, when it is there, one that only this
// program's user could have written and can read (records in it are applied
// to the flash file at start, and every later write passes through it).
// It is never followed through a link: the store opens it with O_NOFOLLOW.
bool journal_usable(const char* path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        log_line(LogLevel::error,
                 "Error: The journal %s is a symbolic link; a journal must be a regular file.",
                 path);
        return false;
    }
    bool found = false;
    if (!file_usable("journal", path, false, &found, &st))
        return false;
    if (!found)
        return true;
    if (st.st_uid != geteuid()) {
        log_line(LogLevel::error,
                 "Error: The journal %s belongs to user %u, not to this program's user %u.", path,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return false;
    }
    if ((st.st_mode & 07777) != JOURNAL_MODE) {
        log_line(LogLevel::error, "Error: The journal %s has mode %04o, not %04o.", path,
                 static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(JOURNAL_MODE));
        return false;
    }
    if (st.st_nlink != 1) {
        log_line(LogLevel::error, "Error: The journal %s has %u links, not one.", path,
                 static_cast<unsigned>(st.st_nlink));
        return false;
    }
    return true;
}

}  // namespace

bool store_paths_usable(const StoreSettings& store) {
    const char* flash = store.flash_path.data();
    if (flash[0] == '\0')
        return true;
    bool found = false;
    struct stat st {};
    if (!file_usable("flash file", flash, true, &found, &st))
        return false;
    // The journal the store will use: the one named, else the one beside a
    // regular flash file (a device without --journal is written in place).
    Path journal{};
    if (store.journal_path[0] != '\0')
        snprintf(journal.data(), journal.size(), "%s", store.journal_path.data());
    else if (!found || S_ISREG(st.st_mode))
        snprintf(journal.data(), journal.size(), "%s%s", flash, JOURNAL_SUFFIX);
    else
        return true;
    return journal_usable(journal.data());
}
