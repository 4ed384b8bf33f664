#include "service/fs_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

int open_file(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

}  // namespace

const FsOps SYSTEM_FS_OPS = {
    open_file, close, write, pwrite, ftruncate, fallocate, rename, unlink, fsync, fdatasync,
};
