#include "service/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/file_io.h"
#include "service/fs_ops.h"

namespace {

// Eight tables, eight bytes a step ("slicing by eight"): the checksum of a
// record is on every write's path, and a byte at a time costs four times as
// much. CRC_TABLES[0] is the classic byte table; table k gives a byte's
// effect k bytes further on.
constexpr std::array<std::array<uint32_t, 256>, 8> CRC_TABLES = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
}();

const std::array<uint8_t, JOURNAL_SIZE> EMPTY_JOURNAL{};

uint32_t record_crc(const JournalRecord& r) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    return journal_crc(bytes + offsetof(JournalRecord, generation),
                       JOURNAL_RECORD_HEAD - offsetof(JournalRecord, generation) + r.length);
}

uint32_t legacy_crc(const LegacyRecord& r) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    return journal_crc(bytes + offsetof(LegacyRecord, seq),
                       offsetof(LegacyRecord, data) - offsetof(LegacyRecord, seq) + r.length);
}

uint32_t header_crc(const JournalHeader& h) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&h);
    return journal_crc(bytes + offsetof(JournalHeader, version),
                       sizeof h - offsetof(JournalHeader, version));
}

bool kind_valid(uint8_t kind) { return kind == RECORD_WRITE || kind == RECORD_RESTORE; }

bool record_valid(const JournalRecord& r) {
    return r.magic == JOURNAL_RECORD_MAGIC && kind_valid(r.kind) && r.reserved == 0 &&
           r.length <= NVM_MAX_DATA && r.crc == record_crc(r);
}

bool legacy_valid(const LegacyRecord& r) {
    return r.magic == JOURNAL_LEGACY_MAGIC && kind_valid(r.kind) && r.reserved == 0 &&
           r.length <= NVM_MAX_DATA && r.crc == legacy_crc(r);
}

bool header_valid(const JournalHeader& h) {
    return h.magic == JOURNAL_HEADER_MAGIC && h.version == JOURNAL_VERSION && h.reserved == 0 &&
           h.generation > 0 && h.crc == header_crc(h);
}

// A record to apply, in either layout.
struct Replayed {
    uint64_t seq;
    uint64_t size;
    uint32_t offset;
    uint16_t length;
    uint8_t kind;
    std::array<uint8_t, NVM_MAX_DATA> data;
};

// The journal's bytes and the records that count, in sequence order: one
// replay at a time, on the service thread (or at its start), so kept out
// of the stack and off the heap.
std::array<uint8_t, JOURNAL_SIZE> g_bytes;
std::array<Replayed, JOURNAL_SLOTS> g_records;

void keep_in_order(size_t* found, const Replayed& r) {
    size_t i = (*found)++;
    while (i > 0 && g_records[i - 1].seq > r.seq) {
        g_records[i] = g_records[i - 1];
        --i;
    }
    g_records[i] = r;
}

// Reads the journal into g_bytes and its records that count into
// g_records. false with errno when it cannot be read.
bool read_journal(int jfd, JournalScan* scan) {
    *scan = {};
    g_bytes.fill(0);
    errno = 0;
    size_t got = read_at(jfd, g_bytes.data(), g_bytes.size(), 0);
    if (got < g_bytes.size() && errno != 0)
        return false;
    JournalHeader h;
    memcpy(&h, g_bytes.data(), sizeof h);
    if (got >= sizeof h && header_valid(h))
        scan->generation = h.generation;
    size_t found = 0;
    bool orphans = false;  // records of this layout without a header to say which count
    for (size_t at = JOURNAL_HEADER_AREA; at + JOURNAL_RECORD_HEAD <= got;
         at += JOURNAL_SLOT_SIZE) {
        JournalRecord r;
        memcpy(&r, &g_bytes[at], sizeof r);
        if (!record_valid(r))
            continue;
        scan->next_seq = std::max(scan->next_seq, r.seq + 1);
        if (scan->generation == 0) {
            orphans = true;
        } else if (r.generation == scan->generation && found < JOURNAL_SLOTS) {
            Replayed k{r.seq, r.size, r.offset, r.length, r.kind, {}};
            memcpy(k.data.data(), r.data, r.length);
            keep_in_order(&found, k);
        }
    }
    if (scan->generation == 0) {
        for (size_t at = 0; at + offsetof(LegacyRecord, data) <= got && found < JOURNAL_SLOTS;
             at += JOURNAL_SLOT_SIZE) {
            LegacyRecord r;
            memcpy(&r, &g_bytes[at], sizeof r);
            if (!legacy_valid(r))
                continue;
            scan->next_seq = std::max(scan->next_seq, r.seq + 1);
            Replayed k{r.seq, r.size, r.offset, r.length, r.kind, {}};
            memcpy(k.data.data(), r.data, r.length);
            keep_in_order(&found, k);
            scan->legacy = true;
        }
        // Which generation records of this layout belong to is in the
        // header alone: without it none can be told to be current.
        if (orphans) {
            errno = EBADMSG;
            return false;
        }
    }
    scan->records = found;
    return true;
}

// Brings the file to size bytes (a regular file only): exactly for a
// restore, at least for a write.
bool apply_size(const FsOps& fs, int fd, const Replayed& r) {
    struct stat st {};
    if (file_facts(fd, &st) != 0)
        return false;
    uint64_t now = static_cast<uint64_t>(st.st_size);
    if (now == r.size || (r.kind == RECORD_WRITE && now > r.size))
        return true;
    return fs.ftruncate(fd, static_cast<off_t>(r.size)) == 0;
}

// True when the open journal can be trusted; else false, the reason in
// out->refused and errno EPERM (or the error of the look itself).
bool journal_trusted(int fd, JournalOpen* out) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK, &sx) != 0)
        return false;
    mode_t type = sx.stx_mode & S_IFMT;
    if (type != S_IFREG)
        snprintf(out->refused, sizeof out->refused, "%s, not a regular file",
                 type == S_IFDIR    ? "a directory"
                 : type == S_IFIFO  ? "a FIFO"
                 : type == S_IFSOCK ? "a socket"
                                    : "a device");
    else if (sx.stx_uid != geteuid())
        snprintf(out->refused, sizeof out->refused,
                 "owned by user %u, not by this program's user %u",
                 static_cast<unsigned>(sx.stx_uid), static_cast<unsigned>(geteuid()));
    else if ((sx.stx_mode & 07777) != JOURNAL_MODE)
        snprintf(out->refused, sizeof out->refused, "mode %04o, not %04o", sx.stx_mode & 07777u,
                 static_cast<unsigned>(JOURNAL_MODE));
    else if (sx.stx_nlink != 1)
        snprintf(out->refused, sizeof out->refused, "%u links to it, not one", sx.stx_nlink);
    else
        return true;
    errno = EPERM;
    return false;
}

// Opens an existing journal with flags (never through a link) and checks
// it; fills out->generation from its header. -1 with errno.
int open_existing(const FsOps& fs, const char* path, int flags, JournalOpen* out) {
    int fd = fs.open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ELOOP) {
            snprintf(out->refused, sizeof out->refused, "a symbolic link");
            errno = EPERM;
        }
        return -1;
    }
    if (!journal_trusted(fd, out)) {
        int err = errno;
        fs.close(fd);
        errno = err;
        return -1;
    }
    JournalHeader h{};
    if (read_at(fd, reinterpret_cast<uint8_t*>(&h), sizeof h, 0) == sizeof h && header_valid(h))
        out->generation = h.generation;
    return fd;
}

}  // namespace

uint32_t journal_crc(const uint8_t* bytes, size_t n) {
    const auto& t = CRC_TABLES;
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t lo =
            c ^ (static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16) |
                 static_cast<uint32_t>(bytes[i + 3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    for (; i < n; ++i)
        c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int journal_open(const FsOps& fs, const char* path, JournalOpen* out) {
    *out = {};
    for (int tries = 0; tries < 2; ++tries) {
        int fd = open_existing(fs, path, O_RDWR, out);
        if (fd >= 0) {
            if (out->generation != 0)
                return fd;
            // No header: one that never got it (made empty), or a journal
            // with records to apply first.
            JournalScan scan;
            if (read_journal(fd, &scan) && scan.records == 0 && scan.next_seq == 0 &&
                journal_set_generation(fs, fd, 1)) {
                out->generation = 1;
                return fd;
            }
            int err = errno == 0 ? EBADMSG : errno;
            if (scan.records > 0)
                err = EBADMSG;  // records a start has to apply first
            fs.close(fd);
            errno = err;
            return -1;
        }
        if (errno != ENOENT)
            return -1;
        fd = fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, JOURNAL_MODE);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;  // made meanwhile: checked like any other
            return -1;
        }
        out->created = true;
        // The mode is exact whatever the umask (which can only narrow it).
        fchmod(fd, JOURNAL_MODE);
        // The header first; empty slots after it written out now, so that a
        // record later overwrites blocks the file already has and its
        // barrier flushes data alone. The slots are only a help: where they
        // do not fit (a file-size limit, a full disk), records extend the
        // file as they come.
        JournalHeader h{JOURNAL_HEADER_MAGIC, 0, JOURNAL_VERSION, 0, 1};
        h.crc = header_crc(h);
        std::array<uint8_t, JOURNAL_HEADER_AREA> sector{};
        memcpy(sector.data(), &h, sizeof h);
        if (!write_at(fs, fd, sector.data(), sector.size(), 0)) {
            int err = errno;
            fs.close(fd);
            errno = err;
            return -1;
        }
        write_at(fs, fd, EMPTY_JOURNAL.data(), JOURNAL_SIZE - JOURNAL_HEADER_AREA,
                 JOURNAL_HEADER_AREA);
        if (!sync_file(fs, fd)) {
            int err = errno;
            fs.close(fd);
            errno = err;
            return -1;
        }
        out->generation = 1;
        return fd;
    }
    return -1;
}

int journal_open_existing(const FsOps& fs, const char* path, bool writable, JournalOpen* out) {
    *out = {};
    return open_existing(fs, path, writable ? O_RDWR : O_RDONLY, out);
}

bool journal_scan(int jfd, JournalScan* scan) { return read_journal(jfd, scan); }

bool journal_set_generation(const FsOps& fs, int jfd, uint64_t generation) {
    JournalHeader h{JOURNAL_HEADER_MAGIC, 0, JOURNAL_VERSION, 0, generation};
    h.crc = header_crc(h);
    // The whole sector: the header is all that lies in it, and a write of
    // one sector reaches the disk whole or not at all.
    std::array<uint8_t, JOURNAL_HEADER_AREA> sector{};
    memcpy(sector.data(), &h, sizeof h);
    return write_at(fs, jfd, sector.data(), sector.size(), 0) && sync_file(fs, jfd, true);
}

bool journal_append(const FsOps& fs, int jfd, uint64_t generation, uint64_t seq, uint8_t kind,
                    uint64_t size, uint32_t offset, const uint8_t* data, uint16_t length) {
    JournalRecord r{};
    r.magic = JOURNAL_RECORD_MAGIC;
    r.generation = generation;
    r.seq = seq;
    r.size = size;
    r.offset = offset;
    r.length = length;
    r.kind = kind;
    memcpy(r.data, data, length);
    r.crc = record_crc(r);
    int64_t at =
        static_cast<int64_t>(JOURNAL_HEADER_AREA + (seq % JOURNAL_SLOTS) * JOURNAL_SLOT_SIZE);
    if (write_at(fs, jfd, reinterpret_cast<const uint8_t*>(&r), JOURNAL_RECORD_HEAD + length, at) &&
        sync_file(fs, jfd, true))
        return true;
    // Whatever of the record reached the disk must not count: the slot is
    // emptied and that made durable (a failed barrier may have dropped what
    // was written before it, so only a new write and barrier can be trusted).
    int err = errno;
    if (write_at(fs, jfd, EMPTY_JOURNAL.data(), JOURNAL_SLOT_SIZE, at))
        sync_file(fs, jfd, true);
    errno = err;
    return false;
}

int journal_replay(const FsOps& fs, int jfd, int fd, bool regular, JournalScan* scan) {
    if (!read_journal(jfd, scan))
        return -1;
    // A record read here may still be in the page cache alone (a run killed
    // between its write and its barrier). Applied so, a crash during the
    // replay could leave the flash file torn with no record left to mend
    // it: the records are made durable before the first is applied.
    if (scan->records > 0 && !sync_file(fs, jfd, true))
        return -1;
    for (size_t i = 0; i < scan->records; ++i) {
        const Replayed& r = g_records[i];
        if ((regular && !apply_size(fs, fd, r)) ||
            !write_at(fs, fd, r.data.data(), r.length, r.offset))
            return -1;
    }
    return static_cast<int>(scan->records);
}

bool journal_clear(const FsOps& fs, int jfd, uint64_t* generation) {
    if (!journal_set_generation(fs, jfd, *generation + 1))
        return false;
    ++*generation;
    return true;
}

bool journal_clear_by_zeroing(const FsOps& fs, int jfd) {
    struct stat st {};
    if (file_facts(jfd, &st) != 0)
        return false;
    size_t end = std::min<size_t>(static_cast<size_t>(st.st_size), JOURNAL_SIZE);
    if (end <= JOURNAL_HEADER_AREA)
        return true;
    return write_at(fs, jfd, EMPTY_JOURNAL.data(), end - JOURNAL_HEADER_AREA,
                    JOURNAL_HEADER_AREA) &&
           sync_file(fs, jfd, true);
}
