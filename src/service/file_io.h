// Whole reads and writes at an offset, and the barriers that make a file or
// its directory entry durable: the pieces that the flash file and its
// journal share. Every change goes through the seam (fs_ops.h).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "service/fs_ops.h"

// Fills st_mode, st_ino, st_dev and st_size of *st for fd (the rest is
// zero); -1 with errno. It never asks for the file's times: on kernels with
// fine-grained time stamps, a file whose times were asked for gets a new
// one on its next write, an inode change that the following fdatasync must
// commit as well (it made the journal's barrier cost half as much again).
int file_facts(int fd, struct stat* st);

// Reads up to n bytes at offset; stops early at the end of the file or on
// an error (errno then tells which). Gives the bytes read.
size_t read_at(int fd, uint8_t* dst, size_t n, int64_t offset);

// Writes all n bytes at offset; false (errno set) when any of them failed.
bool write_at(const FsOps& fs, int fd, const uint8_t* src, size_t n, int64_t offset);

// Pushes the file's data to storage. Files that cannot be synced (EINVAL,
// such as /dev/null) are not a failure. data_only: fdatasync, for a file
// whose size did not change.
bool sync_file(const FsOps& fs, int fd, bool data_only = false);

// Makes the directory entry of path durable: the entry is where the path
// leads, through any links. When also is given and resolves to another
// directory, that one is synced too. false with errno.
bool sync_directories(const FsOps& fs, const char* path, const char* also = nullptr);
