#include "recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "service/fs_ops.h"

Recorder g_rec;

namespace {

std::array<FileId, 4096> g_fd_file;
std::array<bool, 4096> g_fd_refuse_next;  // a short write's next call finds no room

FileId file_of(const char* path) {
    if (g_rec.flash == path)
        return FileId::FLASH;
    if (g_rec.journal == path)
        return FileId::JOURNAL;
    if (g_rec.dir == path)
        return FileId::DIR;
    return FileId::OTHER;
}

FileId file_of(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < g_fd_file.size() ? g_fd_file[fd] : FileId::OTHER;
}

enum class Call { OTHER, WRITE, SYNC };

// True when this call is the one to fail: a short write only fails a
// write, a failed barrier only a barrier.
bool fails_now(Failure* how, Call call_kind = Call::OTHER) {
    int call = g_rec.calls++;
    if (g_rec.failure == Failure::KILLED && g_rec.fail_at >= 0 && call >= g_rec.fail_at) {
        *how = Failure::KILLED;
        g_rec.injected = true;
        return true;
    }
    if (g_rec.failure == Failure::NONE || call != g_rec.fail_at)
        return false;
    if ((g_rec.failure == Failure::SHORT_WRITE && call_kind != Call::WRITE) ||
        (g_rec.failure == Failure::FAILED_SYNC && call_kind != Call::SYNC))
        return false;
    *how = g_rec.failure;
    g_rec.injected = true;
    return true;
}

void add(Op op) {
    op.request = g_rec.request;
    g_rec.log.push_back(std::move(op));
}

int64_t size_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

int rec_open(const char* path, int flags, mode_t mode) {
    if (!g_rec.recording)
        return SYSTEM_FS_OPS.open(path, flags, mode);
    Failure how;
    if (fails_now(&how)) {
        errno = how == Failure::NO_SPACE ? ENOSPC : EIO;
        return -1;
    }
    struct stat st {};
    bool existed = lstat(path, &st) == 0;
    int fd = SYSTEM_FS_OPS.open(path, flags, mode);
    if (fd < 0)
        return fd;
    FileId file = file_of(path);
    if (static_cast<size_t>(fd) < g_fd_file.size()) {
        g_fd_file[fd] = file;
        g_fd_refuse_next[fd] = false;
    }
    if (!existed && (flags & O_CREAT) != 0) {
        Op op = make_op(FileId::DIR, OpKind::CREATE);
        op.target = file;
        add(op);
        if (file == FileId::OTHER)
            g_rec.unmodelled = true;
    }
    return fd;
}

int rec_close(int fd) {
    if (!g_rec.recording)
        return SYSTEM_FS_OPS.close(fd);
    Failure how;
    bool fail = fails_now(&how);
    int r = SYSTEM_FS_OPS.close(fd);
    if (fail) {
        errno = EIO;  // closed all the same, as the system does
        return -1;
    }
    return r;
}

ssize_t rec_pwrite(int fd, const void* buf, size_t n, off_t offset) {
    if (!g_rec.recording)
        return SYSTEM_FS_OPS.pwrite(fd, buf, n, offset);
    Failure how = Failure::NONE;
    bool fail = fails_now(&how, Call::WRITE);
    if (static_cast<size_t>(fd) < g_fd_refuse_next.size() && g_fd_refuse_next[fd]) {
        g_fd_refuse_next[fd] = false;
        errno = ENOSPC;
        return -1;
    }
    if (fail && (how != Failure::SHORT_WRITE || n < 2 || how == Failure::KILLED)) {
        errno = how == Failure::IO_ERROR ? EIO : ENOSPC;
        return -1;
    }
    size_t take = fail ? n / 2 : n;
    ssize_t put = SYSTEM_FS_OPS.pwrite(fd, buf, take, offset);
    if (put > 0) {
        Op op = make_op(file_of(fd), OpKind::WRITE);
        op.offset = offset;
        op.data.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + put);
        add(op);
    }
    if (fail && static_cast<size_t>(fd) < g_fd_refuse_next.size())
        g_fd_refuse_next[fd] = true;  // the rest finds no room
    return put;
}

ssize_t rec_write(int fd, const void* buf, size_t n) {
    if (!g_rec.recording)
        return SYSTEM_FS_OPS.write(fd, buf, n);
    off_t at = lseek(fd, 0, SEEK_CUR);
    ssize_t put = rec_pwrite(fd, buf, n, at);
    if (put > 0)
        lseek(fd, at + put, SEEK_SET);
    return put;
}

int rec_ftruncate(int fd, off_t size) {
    if (!g_rec.recording)
        return SYSTEM_FS_OPS.ftruncate(fd, size);
    Failure how;
    if (fails_now(&how)) {
        errno = how == Failure::NO_SPACE ? ENOSPC : EIO;
        return -1;
    }
    int r = SYSTEM_FS_OPS.ftruncate(fd, size);
    if (r == 0) {
        Op op = make_op(file_of(fd), OpKind::RESIZE);
        op.size = size;
        add(op);
    }
    return r;
}

int rec_fallocate(int fd, int mode, off_t offset, off_t len) {
    if (!g_rec.recording)
        return SYSTEM_FS_OPS.fallocate(fd, mode, offset, len);
    Failure how;
    if (fails_now(&how)) {
        errno = how == Failure::NO_SPACE ? ENOSPC : EIO;
        return -1;
    }
    int64_t before = size_of(fd);
    int r = SYSTEM_FS_OPS.fallocate(fd, mode, offset, len);
    if (r == 0 && mode == 0 && offset + len > before) {
        Op op = make_op(file_of(fd), OpKind::RESIZE);
        op.size = offset + len;
        add(op);
    } else if (r == 0 && mode != 0) {
        g_rec.unmodelled = true;
    }
    return r;
}

int rec_sync(int fd, int (*sync)(int)) {
    if (!g_rec.recording)
        return sync(fd);
    Failure how;
    if (fails_now(&how, Call::SYNC)) {
        if (how == Failure::KILLED) {
            errno = EIO;
            return -1;  // never made: nothing to log
        }
        Op op = make_op(file_of(fd), OpKind::SYNC_FAILED);
        add(op);
        errno = how == Failure::NO_SPACE ? ENOSPC : EIO;
        return -1;
    }
    int r = sync(fd);
    Op op = make_op(file_of(fd), r == 0 ? OpKind::SYNC : OpKind::SYNC_FAILED);
    add(op);
    return r;
}

int rec_fsync(int fd) { return rec_sync(fd, SYSTEM_FS_OPS.fsync); }
int rec_fdatasync(int fd) { return rec_sync(fd, SYSTEM_FS_OPS.fdatasync); }

int rec_rename(const char* from, const char* to) {
    g_rec.unmodelled = g_rec.unmodelled || g_rec.recording;
    return SYSTEM_FS_OPS.rename(from, to);
}

int rec_unlink(const char* path) {
    g_rec.unmodelled = g_rec.unmodelled || g_rec.recording;
    return SYSTEM_FS_OPS.unlink(path);
}

}  // namespace

FsOps recorder_ops() {
    return FsOps{rec_open,      rec_close,  rec_write,  rec_pwrite, rec_ftruncate,
                 rec_fallocate, rec_rename, rec_unlink, rec_fsync,  rec_fdatasync};
}

void recorder_install() {
    g_fd_file.fill(FileId::OTHER);
    g_fd_refuse_next.fill(false);
    g_rec.recording = true;
}

void recorder_pause() { g_rec.recording = false; }

void recorder_arm(Failure failure, int op) {
    g_rec.failure = failure;
    g_rec.fail_at = op;
    g_rec.calls = 0;
    g_rec.injected = false;
}

const char* failure_name(Failure f) {
    switch (f) {
        case Failure::NO_SPACE:
            return "ENOSPC";
        case Failure::IO_ERROR:
            return "EIO";
        case Failure::SHORT_WRITE:
            return "short write";
        case Failure::FAILED_SYNC:
            return "failed fsync";
        case Failure::KILLED:
            return "kill";
        default:
            return "none";
    }
}
