#include "service/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "service/fs_ops.h"

namespace {

// The directory that holds what path leads to (resolved, absolute), into
// dir. false with errno.
bool directory_of(const char* path, std::array<char, PATH_MAX>& dir) {
    if (realpath(path, dir.data()) == nullptr)
        return false;
    char* slash = strrchr(dir.data(), '/');  // the resolved path is absolute
    slash[slash == dir.data() ? 1 : 0] = '\0';
    return true;
}

bool sync_directory(const FsOps& fs, const char* dir) {
    int fd = fs.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool synced = sync_file(fs, fd);
    int err = errno;
    fs.close(fd);
    errno = err;
    return synced;
}

}  // namespace

int file_facts(int fd, struct stat* st) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &sx) != 0)
        return -1;
    *st = {};
    st->st_mode = sx.stx_mode;
    st->st_ino = sx.stx_ino;
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    return 0;
}

size_t read_at(int fd, uint8_t* dst, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t got =
            pread(fd, dst + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool write_at(const FsOps& fs, int fd, const uint8_t* src, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t put = fs.pwrite(fd, src + done, n - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0) {
            errno = ENOSPC;  // took nothing without saying why: no room
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool sync_file(const FsOps& fs, int fd, bool data_only) {
    return (data_only ? fs.fdatasync(fd) : fs.fsync(fd)) == 0 || errno == EINVAL;
}

bool sync_directories(const FsOps& fs, const char* path, const char* also) {
    std::array<char, PATH_MAX> first, second;
    if (!directory_of(path, first) || !sync_directory(fs, first.data()))
        return false;
    if (also == nullptr)
        return true;
    if (!directory_of(also, second))
        return false;
    return strcmp(first.data(), second.data()) == 0 || sync_directory(fs, second.data());
}
