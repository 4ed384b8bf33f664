#include "service/flash_store.h"

#include <fcntl.h>
#include <sys/resource.h>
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
#include "service/file_io.h"
#include "service/fs_ops.h"
#include "service/journal.h"
#include "service/service.h"

bool g_store_in_place = false;

namespace {

// The journal's progress in this service run (service thread only, reset
// by flash_store_start). Records below g_checkpoint_seq are durable in the
// flash file itself, so their slots may be reused.
uint64_t g_journal_seq = 0;
int64_t g_checkpoint_seq = 0;
// The directory entries of the flash file and the journal were made
// durable in this run: a run before this one may have created them and
// been stopped before it did.
bool g_entries_synced = false;
// A barrier on the flash file failed: the system may have dropped what was
// written to it, so the journal's records are written into it again before
// the next barrier is trusted.
bool g_flash_suspect = false;
// The flash file the journal's records were made on in this run.
ino_t g_flash_ino = 0;
dev_t g_flash_dev = 0;

// The process's file-size limit, as found at the start of the run.
uint64_t g_file_size_limit = UINT64_MAX;

// The journal stays open from one write to the next: three system calls
// fewer on every write. -1 when none is open.
int g_journal_fd = -1;

using JournalPath = std::array<char, PATH_MAX>;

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
    int fd = g_fs.open(g_flash_path.data(), flags | O_NONBLOCK | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0)
        return -1;
    int err = 0;
    if (file_facts(fd, st) != 0) {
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
    g_fs.close(fd);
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

// After a read that gave fewer bytes than asked for: true when that calls
// for a message, false when the answer is plain zeros: the offset lies
// beyond the end, or the file is of a kind that holds no NVM (it counts as
// one that cannot be opened). errno is kept.
bool short_read_is_error(int fd, int64_t offset) {
    int err = errno;
    struct stat st {};
    bool error = file_facts(fd, &st) == 0 &&
                 (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    if (error) {
        int64_t size = file_size(fd, st);
        error = size >= 0 && offset <= size;
    }
    errno = err;
    return error;
}

// Makes a regular file ready for length bytes at offset: a gap before
// offset becomes a hole (zeros that take no disk space and no time), and
// the space the data needs is reserved, so that the write itself cannot run
// out of it. File systems that cannot reserve space (EOPNOTSUPP, or EINVAL
// for the mode) are written without a reservation. false with errno.
bool prepare_regular(int fd, int64_t size, int64_t offset, uint32_t length) {
    if (offset > size && g_fs.ftruncate(fd, static_cast<off_t>(offset)) != 0)
        return false;
    if (length > 0 && g_fs.fallocate(fd, 0, static_cast<off_t>(offset), length) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return false;
    return true;
}

// Writes length bytes at offset, growing a regular file as needed. Space
// within the file is reserved first only when reserve is set: a journaled
// write that finds no room there is taken back like any other failure.
bool put_in_place(int fd, bool regular, int64_t size, int64_t offset, const uint8_t* data,
                  uint32_t length, bool reserve) {
    bool grows = offset + length > size;
    return (!regular || (!grows && !reserve) || prepare_regular(fd, size, offset, length)) &&
           write_at(fd, data, length, offset);
}

// Puts back the covered old bytes of a write that failed, and a grown
// regular file's old size. Whether it works changes nothing about the
// refusal; errno is kept.
void put_back(int fd, bool regular, int64_t size, int64_t offset, const uint8_t* old_bytes,
              size_t covered, uint32_t length) {
    int err = errno;
    if (covered > 0)
        write_at(fd, old_bytes, covered, offset);
    if (regular && offset + length > size)
        g_fs.ftruncate(fd, static_cast<off_t>(size));
    errno = err;
}

// The journal of the flash file into path; false when its writes go in
// place: a device without --journal (or the in-place test double).
bool journal_path(bool regular, JournalPath& path) {
    if (g_store_in_place)
        return false;
    if (g_journal_path[0] != '\0') {
        path = g_journal_path;
        return true;
    }
    if (!regular)
        return false;
    snprintf(path.data(), path.size(), "%s%s", g_flash_path.data(), JOURNAL_SUFFIX);
    return true;
}

// The plain path: the bytes go straight into the file and are made durable
// there. On failure (false, errno set) the file is put back as it was: the
// bytes the write covered get their old values again and a grown file its
// old size. A power loss in the middle can leave the write half done.
bool store_in_place(int fd, bool regular, int64_t size, int64_t offset, const uint8_t* data,
                    uint32_t length, const uint8_t* old_bytes, size_t covered) {
    if (put_in_place(fd, regular, size, offset, data, length, true) && sync_file(fd))
        return true;
    put_back(fd, regular, size, offset, old_bytes, covered, length);
    int err = errno;
    sync_file(fd);
    errno = err;
    return false;
}

// Makes every record so far durable in the flash file itself, so that
// their slots can be reused. false with errno.
bool checkpoint(int fd, int jfd, bool regular) {
    uint64_t last = 0;
    if (g_flash_suspect && journal_replay(jfd, fd, regular, &last) < 0)
        return false;
    if (!sync_file(fd)) {
        g_flash_suspect = true;
        return false;
    }
    g_flash_suspect = false;
    g_checkpoint_seq = static_cast<int64_t>(g_journal_seq);
    return true;
}

// Records the write in the open journal and makes the record durable (the
// write's one barrier), then applies it in place; the flash file itself is
// made durable only at checkpoints. A failure before the record is durable
// changes nothing; one after it records the old bytes and size behind it
// and puts them back in place, so that a replay ends where the file began.
// false with errno.
bool record_and_apply(int fd, int jfd, bool regular, bool new_entries, const char* journal,
                      int64_t size, int64_t offset, const uint8_t* data, uint32_t length,
                      const uint8_t* old_bytes, size_t covered) {
    if (!g_entries_synced || new_entries) {
        g_entries_synced = sync_directories(journal, regular ? g_flash_path.data() : nullptr);
        if (!g_entries_synced)
            return false;
    }
    // Room for this record and the one that may have to take it back.
    bool room = static_cast<int64_t>(g_journal_seq) + 2 <= g_checkpoint_seq + JOURNAL_SLOTS;
    if (!room && !checkpoint(fd, jfd, regular))
        return false;
    uint64_t new_size = regular && offset + length > size ? static_cast<uint64_t>(offset + length)
                                                           : static_cast<uint64_t>(size);
    if (!journal_append(jfd, g_journal_seq, RECORD_WRITE, new_size, static_cast<uint32_t>(offset),
                        data, static_cast<uint16_t>(length)))
        return false;
    ++g_journal_seq;
    if (put_in_place(fd, regular, size, offset, data, length, false))
        return true;
    int err = errno;
    if (journal_append(jfd, g_journal_seq, RECORD_RESTORE, static_cast<uint64_t>(size),
                       static_cast<uint32_t>(offset), old_bytes, static_cast<uint16_t>(covered)))
        ++g_journal_seq;
    put_back(fd, regular, size, offset, old_bytes, covered, length);
    errno = err;
    return false;
}

void journal_drop() {
    if (g_journal_fd >= 0)
        g_fs.close(g_journal_fd);
    g_journal_fd = -1;
}

// The journal at path, open for reading and writing: the one kept open while
// it still has a name (records written to a journal that was removed, or
// replaced by another file renamed over it, would be lost with it), else
// opened (or created, *created set) anew. -1 with errno.
int journal_at(const char* path, bool* created) {
    *created = false;
    if (g_journal_fd >= 0) {
        // Asked of the open file, not the path: a path lookup costs as much
        // as the open it saves.
        struct statx now {};
        if (statx(g_journal_fd, "", AT_EMPTY_PATH, STATX_NLINK, &now) == 0 && now.stx_nlink > 0)
            return g_journal_fd;
        journal_drop();
    }
    int jfd = journal_open(path, created);
    if (jfd >= 0)
        g_journal_fd = jfd;
    return jfd;
}

// The journaled path: record_and_apply on the journal. The journal's
// records belong to one flash file: when another file has taken its place
// since the last write, they are dropped first. false with errno.
bool store_journaled(int fd, const struct stat& st, bool created, const JournalPath& journal,
                     int64_t size, int64_t offset, const uint8_t* data, uint32_t length,
                     const uint8_t* old_bytes, size_t covered) {
    // Past a file-size limit the write would fail once recorded, and cost
    // the journal two records: refused at once, as the system would.
    if (static_cast<uint64_t>(offset) + length > g_file_size_limit) {
        errno = EFBIG;
        return false;
    }
    bool journal_created = false;
    int jfd = journal_at(journal.data(), &journal_created);
    if (jfd < 0)
        return false;
    bool stored = true;
    if (g_journal_seq > 0 && (st.st_ino != g_flash_ino || st.st_dev != g_flash_dev)) {
        stored = journal_clear(jfd);
        if (stored) {
            g_journal_seq = 0;
            g_checkpoint_seq = 0;
            g_flash_suspect = false;
        }
    }
    g_flash_ino = st.st_ino;
    g_flash_dev = st.st_dev;
    stored = stored && record_and_apply(fd, jfd, S_ISREG(st.st_mode), created || journal_created,
                                        journal.data(), size, offset, data, length, old_bytes, covered);
    // After a failure the journal is opened afresh for the next write, as
    // it would be at the start of a run.
    if (!stored) {
        int err = errno;
        journal_drop();
        errno = err;
    }
    return stored;
}

// Stores length bytes at offset, through the journal when the file has
// one. On failure (false, errno set) the file is as it was.
bool store(int fd, const struct stat& st, bool created, int64_t offset, const uint8_t* data,
           uint32_t length) {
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
    JournalPath journal;
    if (journal_path(regular, journal)) {
        // The whole record must reach a device, or none of it.
        if (!regular && offset + length > size) {
            errno = ENOSPC;
            return false;
        }
        return store_journaled(fd, st, created, journal, size, offset, data, length,
                               old_bytes.data(), covered);
    }
    // An acknowledged write must survive a power loss with its file: the
    // file's directory entry is made durable once in every run (a run
    // before this one may have created the file and been stopped before it
    // did), and again when this request created the file; first, so that a
    // failure leaves nothing to take back.
    if (regular && (!g_entries_synced || created)) {
        g_entries_synced = sync_directories(g_flash_path.data());
        if (!g_entries_synced)
            return false;
    }
    if (!store_in_place(fd, regular, size, offset, data, length, old_bytes.data(), covered))
        return false;
    return true;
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
    g_fs.close(fd);
    return true;
}

bool flash_file_unjournaled_device() {
    struct stat st {};
    return g_flash_path[0] != '\0' && g_journal_path[0] == '\0' && stat(g_flash_path.data(), &st) == 0 &&
           (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

void flash_store_start() {
    struct rlimit limit {};
    g_file_size_limit = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<uint64_t>(limit.rlim_cur)
                            : UINT64_MAX;
    journal_drop();
    g_journal_seq = 0;
    g_checkpoint_seq = 0;
    g_entries_synced = false;
    g_flash_suspect = false;
    if (g_flash_path[0] == '\0')
        return;
    struct stat st {};
    bool regular = stat(g_flash_path.data(), &st) != 0 || S_ISREG(st.st_mode);
    JournalPath journal;
    if (!journal_path(regular, journal))
        return;
    int jfd = g_fs.open(journal.data(), O_RDWR | O_CLOEXEC, 0);
    if (jfd < 0) {
        if (errno != ENOENT)
            log_system_error("Unable to open journal");
        return;
    }
    // Records found: the last run ended before the flash file was made
    // durable. Written again, made durable, then dropped.
    int fd = -1;
    uint64_t last = 0;
    int applied = 0;
    fd = open_flash(O_RDWR, &st);
    if (fd < 0 && errno == ENOENT)
        fd = open_flash(O_RDWR | O_CREAT, &st);
    if (fd < 0) {
        log_system_error("Unable to open file");
    } else {
        applied = journal_replay(jfd, fd, S_ISREG(st.st_mode), &last);
        if (applied < 0)
            log_system_error("Error replaying journal");
        else if (applied > 0 && (!sync_file(fd) || !sync_directories(g_flash_path.data()) ||
                                 !journal_clear(jfd)))
            log_system_error("Error replaying journal");
        else
            applied = 0;  // nothing left in the journal
        g_fs.close(fd);
    }
    g_fs.close(jfd);
    if (applied != 0) {
        // The journal keeps its records: number on after them, and write
        // them again before the next barrier on the file is trusted.
        g_journal_seq = last + 1;
        g_checkpoint_seq = static_cast<int64_t>(last + 1) - JOURNAL_SLOTS;
        g_flash_suspect = true;
    }
}

void flash_store_stop() {
    journal_drop();
    if (g_journal_seq == 0 && !g_flash_suspect)
        return;  // no record since the journal was emptied
    struct stat st {};
    int fd = open_flash(O_RDWR, &st);
    JournalPath journal;
    if (fd < 0 || !journal_path(S_ISREG(st.st_mode), journal)) {
        if (fd >= 0)
            g_fs.close(fd);
        return;  // the file is gone or changed kind: nothing of ours to keep
    }
    // A journal that is gone holds nothing to empty; the file is still
    // made durable.
    int jfd = g_fs.open(journal.data(), O_RDWR | O_CLOEXEC, 0);
    bool done = jfd < 0 ? errno == ENOENT && sync_file(fd)
                        : checkpoint(fd, jfd, S_ISREG(st.st_mode)) && journal_clear(jfd);
    if (!done)
        log_system_error("Error emptying journal");
    else
        g_journal_seq = 0;
    int err = errno;
    if (jfd >= 0)
        g_fs.close(jfd);
    g_fs.close(fd);
    errno = err;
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
    int fd = g_fs.open(g_flash_path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd >= 0) {
        errno = 0;  // a plain end of file leaves no error of its own
        if (read_at(fd, msg->data, msg->length, msg->offset) < msg->length &&
            short_read_is_error(fd, msg->offset))
            log_system_error("Error reading file");
        g_fs.close(fd);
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
    bool stored = store(fd, st, created, msg->offset, msg->data, msg->length);
    int err = errno;
    g_fs.close(fd);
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
