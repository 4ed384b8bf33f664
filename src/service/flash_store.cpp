#include "service/flash_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "service/file_io.h"
#include "service/journal.h"

namespace {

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
int open_flash(const StoreSettings& settings, int flags, struct stat* st) {
    const FsOps& fs = settings.fs;
    int fd = fs.open(settings.flash_path.data(), flags | O_NONBLOCK | O_CLOEXEC, NEW_FILE_MODE);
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
    fs.close(fd);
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
// one that cannot be opened). *size gets the file's size. errno is kept.
bool short_read_is_error(int fd, int64_t offset, int64_t* size) {
    int err = errno;
    struct stat st {};
    bool error = file_facts(fd, &st) == 0 &&
                 (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    if (error) {
        *size = file_size(fd, st);
        error = *size >= 0 && offset <= *size;
    }
    errno = err;
    return error;
}

// Makes a regular file ready for length bytes at offset: a gap before
// offset becomes a hole (zeros that take no disk space and no time), and
// the space the data needs is reserved, so that the write itself cannot run
// out of it. File systems that cannot reserve space (EOPNOTSUPP, or EINVAL
// for the mode) are written without a reservation. false with errno.
bool prepare_regular(const FsOps& fs, int fd, int64_t size, int64_t offset, uint32_t length) {
    if (offset > size && fs.ftruncate(fd, static_cast<off_t>(offset)) != 0)
        return false;
    if (length > 0 && fs.fallocate(fd, 0, static_cast<off_t>(offset), length) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return false;
    return true;
}

// Writes length bytes at offset, growing a regular file as needed. Space
// within the file is reserved first only when reserve is set: a journaled
// write that finds no room there is taken back like any other failure.
bool put_in_place(const FsOps& fs, int fd, bool regular, int64_t size, int64_t offset,
                  const uint8_t* data, uint32_t length, bool reserve) {
    bool grows = offset + length > size;
    return (!regular || (!grows && !reserve) || prepare_regular(fs, fd, size, offset, length)) &&
           write_at(fs, fd, data, length, offset);
}

// Puts back the covered old bytes of a write that failed, and a grown
// regular file's old size. Whether it works changes nothing about the
// refusal; errno is kept.
void put_back(const FsOps& fs, int fd, bool regular, int64_t size, int64_t offset,
              const uint8_t* old_bytes, size_t covered, uint32_t length) {
    int err = errno;
    if (covered > 0)
        write_at(fs, fd, old_bytes, covered, offset);
    if (regular && offset + length > size)
        fs.ftruncate(fd, static_cast<off_t>(size));
    errno = err;
}

// The journal of the flash file into path; false when its writes go in
// place: a device without --journal (or the in-place test double).
bool journal_path(const StoreSettings& settings, bool regular, JournalPath& path) {
    if (settings.store_in_place)
        return false;
    if (settings.journal_path[0] != '\0') {
        path = settings.journal_path;
        return true;
    }
    if (!regular)
        return false;
    snprintf(path.data(), path.size(), "%s%s", settings.flash_path.data(), JOURNAL_SUFFIX);
    return true;
}

// The plain path: the bytes go straight into the file and are made durable
// there. On failure (false, errno set) the file is put back as it was: the
// bytes the write covered get their old values again and a grown file its
// old size. A power loss in the middle can leave the write half done.
bool store_in_place(const FsOps& fs, int fd, bool regular, int64_t size, int64_t offset,
                    const uint8_t* data, uint32_t length, const uint8_t* old_bytes,
                    size_t covered) {
    if (put_in_place(fs, fd, regular, size, offset, data, length, true) && sync_file(fs, fd))
        return true;
    put_back(fs, fd, regular, size, offset, old_bytes, covered, length);
    int err = errno;
    sync_file(fs, fd);
    errno = err;
    return false;
}

// Makes every record so far durable in the flash file itself, so that
// their slots can be reused. false with errno.
bool checkpoint(FlashStore* store, int fd, int jfd, bool regular) {
    const FsOps& fs = store->settings.fs;
    JournalScan scan;
    if (store->flash_suspect && journal_replay(fs, jfd, fd, regular, &scan) < 0)
        return false;
    if (!sync_file(fs, fd)) {
        store->flash_suspect = true;
        return false;
    }
    store->flash_suspect = false;
    store->checkpoint_seq = static_cast<int64_t>(store->journal_seq);
    return true;
}

// Records the write in the open journal and makes the record durable (the
// write's one barrier), then applies it in place; the flash file itself is
// made durable only at checkpoints. A failure before the record is durable
// changes nothing; one after it records the old bytes and size behind it
// and puts them back in place, so that a replay ends where the file began.
// false with errno.
bool record_and_apply(FlashStore* store, int fd, int jfd, bool regular, bool new_entries,
                      const char* journal, int64_t size, int64_t offset, const uint8_t* data,
                      uint32_t length, const uint8_t* old_bytes, size_t covered) {
    const FsOps& fs = store->settings.fs;
    if (!store->entries_synced || new_entries) {
        store->entries_synced =
            sync_directories(fs, journal, regular ? store->settings.flash_path.data() : nullptr);
        if (!store->entries_synced)
            return false;
    }
    // Room for this record and the one that may have to take it back.
    bool room =
        static_cast<int64_t>(store->journal_seq) + 2 <= store->checkpoint_seq + JOURNAL_SLOTS;
    if (!room && !checkpoint(store, fd, jfd, regular))
        return false;
    uint64_t new_size = regular && offset + length > size ? static_cast<uint64_t>(offset + length)
                                                          : static_cast<uint64_t>(size);
    if (!journal_append(fs, jfd, store->journal_generation, store->journal_seq, RECORD_WRITE,
                        new_size, static_cast<uint32_t>(offset), data,
                        static_cast<uint16_t>(length)))
        return false;
    ++store->journal_seq;
    store->journal_live = true;
    if (put_in_place(fs, fd, regular, size, offset, data, length, false))
        return true;
    int err = errno;
    if (journal_append(fs, jfd, store->journal_generation, store->journal_seq, RECORD_RESTORE,
                       static_cast<uint64_t>(size), static_cast<uint32_t>(offset), old_bytes,
                       static_cast<uint16_t>(covered)))
        ++store->journal_seq;
    put_back(fs, fd, regular, size, offset, old_bytes, covered, length);
    errno = err;
    return false;
}

// Empties the journal (a new generation): none of its records counts from
// here on. false with errno.
bool empty_journal(FlashStore* store, int jfd) {
    const FsOps& fs = store->settings.fs;
    bool emptied = store->settings.clear_by_zeroing
                       ? journal_clear_by_zeroing(fs, jfd)
                       : journal_clear(fs, jfd, &store->journal_generation);
    if (emptied) {
        store->journal_live = false;
        store->checkpoint_seq = static_cast<int64_t>(store->journal_seq);
    }
    return emptied;
}

void journal_drop(FlashStore* store) {
    if (store->journal_fd >= 0)
        store->settings.fs.close(store->journal_fd);
    store->journal_fd = -1;
}

// The journal at path, open for reading and writing: the one kept open while
// it still has a name (records written to a journal that was removed, or
// replaced by another file renamed over it, would be lost with it), else
// opened (or created, *created set) anew. -1 with errno.
int journal_at(FlashStore* store, const char* path, bool* created) {
    *created = false;
    store->journal_refused[0] = '\0';
    if (store->journal_fd >= 0) {
        // Asked of the open file, not the path: a path lookup costs as much
        // as the open it saves.
        struct statx now {};
        if (statx(store->journal_fd, "", AT_EMPTY_PATH, STATX_NLINK, &now) == 0 &&
            now.stx_nlink > 0)
            return store->journal_fd;
        journal_drop(store);
    }
    JournalOpen opened;
    int jfd = journal_open(store->settings.fs, path, &opened);
    if (jfd < 0) {
        int err = errno;
        if (opened.refused[0] != '\0')
            memcpy(store->journal_refused.data(), opened.refused, sizeof opened.refused);
        else if (err == EBADMSG)
            store->replay_pending = true;  // records this run did not write: a replay comes first
        errno = err;
        return -1;
    }
    *created = opened.created;
    // Records go into the generation the journal's header names: any
    // other generation's records in it never count again.
    store->journal_generation = opened.generation;
    store->journal_fd = jfd;
    return jfd;
}

// The journaled path: record_and_apply on the journal. The journal's
// records belong to one flash file: when another file has taken its place
// since the last write, they are dropped first. false with errno.
bool store_journaled(FlashStore* store, int fd, const struct stat& st, bool created,
                     const JournalPath& journal, int64_t size, int64_t offset, const uint8_t* data,
                     uint32_t length, const uint8_t* old_bytes, size_t covered) {
    // Past a file-size limit the write would fail once recorded, and cost
    // the journal two records: refused at once, as the system would.
    if (static_cast<uint64_t>(offset) + length > store->file_size_limit) {
        errno = EFBIG;
        return false;
    }
    bool journal_created = false;
    int jfd = journal_at(store, journal.data(), &journal_created);
    if (jfd < 0)
        return false;
    bool stored = true;
    if (store->journal_live && (st.st_ino != store->flash_ino || st.st_dev != store->flash_dev)) {
        stored = empty_journal(store, jfd);
        if (stored)
            store->flash_suspect = false;
    }
    store->flash_ino = st.st_ino;
    store->flash_dev = st.st_dev;
    stored =
        stored && record_and_apply(store, fd, jfd, S_ISREG(st.st_mode), created || journal_created,
                                   journal.data(), size, offset, data, length, old_bytes, covered);
    // After a failure the journal is opened afresh for the next write, as
    // it would be at the start of a run.
    if (!stored) {
        int err = errno;
        journal_drop(store);
        errno = err;
    }
    return stored;
}

// Stores length bytes at offset, through the journal when the file has
// one. On failure (false, errno set) the file is as it was.
bool store_bytes(FlashStore* store, int fd, const struct stat& st, bool created, int64_t offset,
                 const uint8_t* data, uint32_t length) {
    const StoreSettings& settings = store->settings;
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
    if (journal_path(settings, regular, journal)) {
        // The whole record must reach a device, or none of it.
        if (!regular && offset + length > size) {
            errno = ENOSPC;
            return false;
        }
        return store_journaled(store, fd, st, created, journal, size, offset, data, length,
                               old_bytes.data(), covered);
    }
    // An acknowledged write must survive a power loss with its file: the
    // file's directory entry is made durable once in every run (a run
    // before this one may have created the file and been stopped before it
    // did), and again when this request created the file; first, so that a
    // failure leaves nothing to take back.
    if (regular && (!store->entries_synced || created)) {
        store->entries_synced = sync_directories(settings.fs, settings.flash_path.data());
        if (!store->entries_synced)
            return false;
    }
    if (!store_in_place(settings.fs, fd, regular, size, offset, data, length, old_bytes.data(),
                        covered))
        return false;
    return true;
}

}  // namespace

bool flash_file_opens(const StoreSettings& settings) {
    struct stat st {};
    int fd = open_flash(settings, O_RDONLY, &st);
    if (fd < 0)
        return false;
    settings.fs.close(fd);
    return true;
}

bool flash_file_unjournaled_device(const StoreSettings& settings) {
    struct stat st {};
    return settings.flash_path[0] != '\0' && settings.journal_path[0] == '\0' &&
           stat(settings.flash_path.data(), &st) == 0 &&
           (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

namespace {

// Applies the journal's records to the flash file, makes it durable and
// empties the journal. True when nothing is left to apply (no journal, an
// empty one, or one whose records are now durable in the flash file);
// false with errno when the records could not be applied, the journal then
// left as it is.
bool bring_up_to_date(FlashStore* store) {
    const StoreSettings& settings = store->settings;
    const FsOps& fs = settings.fs;
    if (settings.flash_path[0] == '\0')
        return true;
    struct stat st {};
    bool regular = stat(settings.flash_path.data(), &st) != 0 || S_ISREG(st.st_mode);
    JournalPath journal;
    if (!journal_path(settings, regular, journal))
        return true;
    JournalOpen opened;
    int jfd = journal_open_existing(fs, journal.data(), true, &opened);
    if (jfd < 0 && errno == ENOENT)
        return true;
    if (jfd < 0 && opened.refused[0] != '\0') {
        // Not this program's own journal: never applied. Writes are
        // refused while it is there (the journal cannot be written either).
        memcpy(store->journal_refused.data(), opened.refused, sizeof opened.refused);
        errno = EPERM;
        return true;
    }
    if (jfd < 0) {
        // A journal that cannot be written (a read-only file system, say)
        // holds up nothing when it holds no records.
        int err = errno;
        JournalScan scan;
        int rfd = journal_open_existing(SYSTEM_FS_OPS, journal.data(), false, &opened);
        bool empty = rfd >= 0 && journal_scan(rfd, &scan) && scan.records == 0;
        if (rfd >= 0)
            close(rfd);
        errno = err;
        return empty;
    }
    JournalScan scan;
    bool done = journal_scan(jfd, &scan);
    if (done) {
        store->journal_generation = scan.generation;
        store->journal_seq = std::max(store->journal_seq, scan.next_seq);
        store->checkpoint_seq = static_cast<int64_t>(store->journal_seq);
    }
    if (done && scan.records > 0) {
        // Records found: the last run ended before the flash file was made
        // durable. Written again, made durable, then dropped.
        int fd = open_flash(settings, O_RDWR, &st);
        if (fd < 0 && errno == ENOENT)
            fd = open_flash(settings, O_RDWR | O_CREAT, &st);
        done = fd >= 0 && journal_replay(fs, jfd, fd, S_ISREG(st.st_mode), &scan) >= 0 &&
               sync_file(fs, fd) && sync_directories(fs, settings.flash_path.data());
        int err = errno;
        if (fd >= 0)
            fs.close(fd);
        errno = err;
        store->journal_live = true;
        done = done && empty_journal(store, jfd);
    }
    int err = errno;
    fs.close(jfd);
    errno = err;
    return done;
}

// Before a request is served: a replay that failed is tried again. False
// when it fails again (the request is then refused).
bool up_to_date(FlashStore* store) {
    if (!store->replay_pending)
        return true;
    if (!bring_up_to_date(store))
        return false;
    store->replay_pending = false;
    log_line(LogLevel::warning, "Journal replayed: NVM reads and writes are served again");
    return true;
}

}  // namespace

void flash_store_start(FlashStore* store, const StoreSettings& settings) {
    journal_drop(store);
    store->settings = settings;
    struct rlimit limit {};
    store->file_size_limit = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                 ? static_cast<uint64_t>(limit.rlim_cur)
                                 : UINT64_MAX;
    store->journal_generation = 0;
    store->checkpoint_seq = static_cast<int64_t>(store->journal_seq);
    store->journal_live = false;
    store->entries_synced = false;
    store->flash_suspect = false;
    store->replay_pending = false;
    store->journal_refused[0] = '\0';
    struct stat st {};
    if (settings.flash_path[0] != '\0' && stat(settings.flash_path.data(), &st) == 0) {
        store->flash_ino = st.st_ino;
        store->flash_dev = st.st_dev;
    }
    if (bring_up_to_date(store)) {
        if (store->journal_refused[0] != '\0')
            log_line(LogLevel::error,
                     "Journal of %s refused (%s): it is not replayed, and NVM writes are refused",
                     settings.flash_path.data(), store->journal_refused.data());
        return;
    }
    store->replay_pending = true;
    log_line(LogLevel::error,
             "Error replaying journal: %s; NVM reads and writes are refused until it is replayed",
             strerror(errno));
}

void flash_store_stop(FlashStore* store) {
    journal_drop(store);
    if (store->replay_pending || (!store->journal_live && !store->flash_suspect))
        return;  // no record since the journal was emptied, or records left for the next start
    const FsOps& fs = store->settings.fs;
    struct stat st {};
    int fd = open_flash(store->settings, O_RDWR, &st);
    JournalPath journal;
    if (fd < 0 || !journal_path(store->settings, S_ISREG(st.st_mode), journal)) {
        if (fd >= 0)
            fs.close(fd);
        return;  // the file is gone or changed kind: nothing of ours to keep
    }
    // A journal that is gone holds nothing to empty; the file is still
    // made durable.
    JournalOpen opened;
    int jfd = journal_open_existing(fs, journal.data(), true, &opened);
    bool done = false;
    if (jfd < 0)
        done = errno == ENOENT && sync_file(fs, fd);
    else if (opened.generation != store->journal_generation)
        done = sync_file(fs, fd);  // another journal than this run's: not ours to empty
    else
        done = checkpoint(store, fd, jfd, S_ISREG(st.st_mode)) && empty_journal(store, jfd);
    if (!done)
        log_system_error("Error emptying journal");
    int err = errno;
    if (jfd >= 0)
        fs.close(jfd);
    fs.close(fd);
    errno = err;
}

uint32_t nvm_handle_read(FlashStore* store, NvmMsg* msg) {
    if (msg->length > NVM_MAX_DATA)
        return 0;
    // Records not yet applied could make the flash file's bytes stale.
    if (!up_to_date(store))
        return 0;
    memset(msg->data, 0, sizeof msg->data);
    msg->op = NVM_OP_READ_REPLY;

    // The common read costs an open, a read and a close, nothing more: the
    // size and the kind of file are looked at only when fewer bytes come
    // than asked for. Kinds that hold no NVM need no look before: the open
    // of a socket fails, and a FIFO or a directory opens (at once, without
    // waiting for a writer) but yields no bytes. A device is read with
    // O_NONBLOCK still set, which disks, partitions and memory devices do
    // not heed.
    const FsOps& fs = store->settings.fs;
    int fd = fs.open(store->settings.flash_path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd >= 0) {
        errno = 0;  // a plain end of file leaves no error of its own
        int64_t size = 0;
        if (read_at(fd, msg->data, msg->length, msg->offset) < msg->length &&
            short_read_is_error(fd, msg->offset, &size)) {
            // The system has nothing to say about an end of file: what
            // happened is said here instead.
            if (errno != 0)
                log_system_error("Error reading file");
            else if (size == 0)
                log_line(LogLevel::error, "Error reading file: the flash file is still empty");
            else
                log_line(
                    LogLevel::error,
                    "Error reading file: %u bytes at offset %u reach past its end (%lld bytes)",
                    msg->length, msg->offset, static_cast<long long>(size));
        }
        fs.close(fd);
    }
    return NVM_HEADER_SIZE + msg->length;
}

bool nvm_handle_write(FlashStore* store, const NvmMsg* msg, int32_t received) {
    // Without all its data bytes a write would store whatever the message
    // area held before.
    if (msg->length > NVM_MAX_DATA || received < 0 ||
        static_cast<uint32_t>(received) < NVM_HEADER_SIZE + msg->length)
        return false;
    if (!up_to_date(store))
        return false;
    // A missing file is created. A file that exists but cannot be opened
    // for reading and writing is left alone (opening it for writing alone
    // would empty it). The creating open neither truncates nor insists on
    // being the one that creates: an exclusive create would refuse a path
    // that is a link to a file not made yet.
    struct stat st {};
    bool created = false;
    int fd = open_flash(store->settings, O_RDWR, &st);
    if (fd < 0 && errno == ENOENT) {
        created = true;
        fd = open_flash(store->settings, O_RDWR | O_CREAT, &st);
    }
    if (fd < 0) {
        log_system_error("Unable to open file");
        return false;
    }
    bool stored = store_bytes(store, fd, st, created, msg->offset, msg->data, msg->length);
    int err = errno;
    store->settings.fs.close(fd);
    if (!stored) {
        if (store->journal_refused[0] != '\0') {
            log_line(LogLevel::error, "Error writing to file: its journal is refused (%s)",
                     store->journal_refused.data());
            return false;
        }
        errno = err;
        log_system_error("Error writing to file");
        return false;
    }
    return true;
}
