#include "service/flash_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "link/endpoint.h"
#include "log/log.h"
#include "service/service.h"

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;  // narrowed by the umask

// Opens the flash file with flags (O_RDONLY, O_RDWR, O_RDWR | O_CREAT) and
// fills *st. Never waits: O_NONBLOCK keeps the open of a FIFO from waiting
// for its other end (and an open that would wait for another program's
// lease fail instead). It changes nothing for a regular file's reads and
// writes, and is taken off a device's descriptor, whose reads and writes
// are to wait as usual. Only regular files (or links to them) and devices
// can hold the NVM; anything else counts as a file that cannot be opened:
// EISDIR for a directory, ENXIO (what an open of a socket gives) for a FIFO
// or a socket. -1 with errno on failure.
int open_flash(int flags, struct stat* st) {
    int fd = open(g_flash_path.data(), flags | O_NONBLOCK | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fstat(fd, st) != 0) {
        err = errno;
    } else if (S_ISREG(st->st_mode)) {
        return fd;
    } else if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode)) {
        int now = fcntl(fd, F_GETFL);
        if (now >= 0 && fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == 0)
            return fd;
        err = errno;
    } else {
        err = S_ISDIR(st->st_mode) ? EISDIR : ENXIO;
    }
    close(fd);
    errno = err;
    return -1;
}

// The file's size: a regular file's from *st; a device's is where its end
// lies (-1 with errno when it has none, as for a terminal).
int64_t file_size(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode))
        return st.st_size;
    return lseek(fd, 0, SEEK_END);
}

// Reads up to n bytes at offset; stops early at the end of the file or on
// an error (errno then tells which). Gives the bytes read.
size_t read_at(int fd, uint8_t* dst, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, dst + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// After a read that gave fewer bytes than asked for: true when that calls
// for a message, false when the answer is plain zeros: the offset lies
// beyond the end, or the file is of a kind that holds no NVM (it counts as
// one that cannot be opened). errno is kept.
bool short_read_is_error(int fd, int64_t offset) {
    int err = errno;
    struct stat st {};
    bool error = fstat(fd, &st) == 0 &&
                 (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    if (error) {
        int64_t size = file_size(fd, st);
        error = size >= 0 && offset <= size;
    }
    errno = err;
    return error;
}

// Writes all n bytes at offset; false (errno set) when any of them failed.
bool write_at(int fd, const uint8_t* src, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t put = pwrite(fd, src + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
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

// Pushes the file's data to storage. Files that cannot be synced (EINVAL,
// such as /dev/null) are not a failure.
bool sync_file(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// Makes a regular file ready for length bytes at offset: a gap before
// offset becomes a hole (zeros that take no disk space and no time), and
// the space the data needs is reserved, so that the write itself cannot run
// out of it. File systems that cannot reserve space (EOPNOTSUPP, or EINVAL
// for the mode) are written without a reservation. false with errno.
bool prepare_regular(int fd, int64_t size, int64_t offset, uint32_t length) {
    if (offset > size && ftruncate(fd, static_cast<off_t>(offset)) != 0)
        return false;
    if (length > 0 && fallocate(fd, 0, static_cast<off_t>(offset), length) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return false;
    return true;
}

// Gives a regular file back its old size after a failed write grew it.
void shrink(int fd, int64_t size) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        return;  // the write is refused either way
}

// Stores length bytes at offset and makes them durable. On failure (false,
// errno set) the file is put back as it was: the bytes the write covered
// get their old values again and a grown file its old size.
bool store(int fd, const struct stat& st, int64_t offset, const uint8_t* data, uint32_t length) {
    bool regular = S_ISREG(st.st_mode);
    int64_t size = file_size(fd, st);
    if (size < 0)
        return false;
    // A device cannot grow: nothing can be stored beyond its end.
    if (!regular && offset > size) {
        errno = ENOSPC;
        return false;
    }
    std::array<uint8_t, NVM_MAX_DATA> old_bytes;
    size_t covered = 0;
    if (offset < size)
        covered = static_cast<size_t>(size - offset < length ? size - offset : length);
    errno = 0;
    if (read_at(fd, old_bytes.data(), covered, offset) < covered) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    if ((!regular || prepare_regular(fd, size, offset, length)) &&
        write_at(fd, data, length, offset) && sync_file(fd))
        return true;

    // Putting the file back is all that can be done; whether it worked
    // changes nothing about the refusal.
    int err = errno;
    if (covered > 0)
        write_at(fd, old_bytes.data(), covered, offset);
    if (regular && offset + length > size)
        shrink(fd, size);
    sync_file(fd);
    errno = err;
    return false;
}

// Makes a newly created flash file's directory entry durable, so that an
// acknowledged file survives a power loss. The entry is where the path
// leads, through any links. false with errno.
bool sync_directory() {
    std::array<char, PATH_MAX> dir;
    if (realpath(g_flash_path.data(), dir.data()) == nullptr)
        return false;
    char* slash = strrchr(dir.data(), '/');  // the resolved path is absolute
    slash[slash == dir.data() ? 1 : 0] = '\0';
    int fd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = sync_file(fd);
    int err = errno;
    close(fd);
    errno = err;
    return synced;
}

void send_reply(const void* reply, uint32_t len) {
    int32_t sent = service_send(reply, len);
    if (sent != 0)
        report_send_failure(sent);
}

}  // namespace

bool flash_file_opens() {
    struct stat st {};
    int fd = open_flash(O_RDONLY, &st);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void nvm_handle_read(NvmMsg* msg) {
    if (msg->length > NVM_MAX_DATA) {
        send_refusal();
        return;
    }
    memset(msg->data, 0, sizeof msg->data);
    msg->op = NVM_OP_READ_REPLY;

    // The common read costs an open, a read and a close, nothing more: the
    // size and the kind of file are looked at only when fewer bytes come
    // than asked for. Kinds that hold no NVM need no look before: the open
    // of a socket fails, and a FIFO or a directory opens (at once, without
    // waiting for a writer) but yields no bytes. A device is read with
    // O_NONBLOCK still set, which disks, partitions and memory devices do
    // not heed.
    int fd = open(g_flash_path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        errno = 0;  // a plain end of file leaves no error of its own
        if (read_at(fd, msg->data, msg->length, msg->offset) < msg->length &&
            short_read_is_error(fd, msg->offset))
            log_system_error("Error reading file");
        close(fd);
    }
    send_reply(msg, NVM_HEADER_SIZE + msg->length);
}

void nvm_handle_write(NvmMsg* msg, int32_t received) {
    // Without all its data bytes a write would store whatever the message
    // area held before.
    if (msg->length > NVM_MAX_DATA || received < 0 ||
        static_cast<uint32_t>(received) < NVM_HEADER_SIZE + msg->length) {
        send_refusal();
        return;
    }
    // A missing file is created. A file that exists but cannot be opened
    // for reading and writing is left alone (opening it for writing alone
    // would empty it). The creating open neither truncates nor insists on
    // being the one that creates: an exclusive create would refuse a path
    // that is a link to a file not made yet.
    struct stat st {};
    bool created = false;
    int fd = open_flash(O_RDWR, &st);
    if (fd < 0 && errno == ENOENT) {
        created = true;
        fd = open_flash(O_RDWR | O_CREAT, &st);
    }
    if (fd < 0) {
        log_system_error("Unable to open file");
        send_refusal();
        return;
    }
    bool stored = store(fd, st, msg->offset, msg->data, msg->length);
    if (stored && created && !sync_directory()) {
        stored = false;
        int err = errno;
        shrink(fd, 0);  // what the store put there, taken back
        errno = err;
    }
    int err = errno;
    close(fd);
    if (!stored) {
        errno = err;
        log_system_error("Error writing to file");
        send_refusal();
        return;
    }
    uint32_t offset = msg->offset;
    uint32_t length = msg->length;
    StatusMsg done{IPC_STATUS_DONE};
    send_reply(&done, sizeof done);
    log_folded(LogKind::nvm_write, "NVM write: offset %u, length %u", offset, length);
}
