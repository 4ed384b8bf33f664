// The store's file-system seam: every call that changes the flash file, its
// journal or their directory (and the opens and closes around them) goes
// through this table, so that a test can watch each of them, or make one
// fail, without touching the C library. A store takes its table with its
// settings at its start; the program's is SYSTEM_FS_OPS, the system calls
// themselves.
#pragma once

#include <sys/types.h>

struct FsOps {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
    int (*ftruncate)(int fd, off_t size);
    int (*fallocate)(int fd, int mode, off_t offset, off_t len);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
};

// The system's own calls.
extern const FsOps SYSTEM_FS_OPS;
