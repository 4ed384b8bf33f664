#include "service/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    return journal_crc(bytes + offsetof(JournalRecord, seq),
                       JOURNAL_HEADER_SIZE - offsetof(JournalRecord, seq) + r.length);
}

bool record_valid(const JournalRecord& r) {
    return r.magic == JOURNAL_MAGIC && (r.kind == RECORD_WRITE || r.kind == RECORD_RESTORE) &&
           r.reserved == 0 && r.length <= NVM_MAX_DATA && r.crc == record_crc(r);
}

// Brings the file to size bytes (a regular file only): exactly for a
// restore, at least for a write.
bool apply_size(const FsOps& fs, int fd, const JournalRecord& r) {
    struct stat st {};
    if (file_facts(fd, &st) != 0)
        return false;
    uint64_t now = static_cast<uint64_t>(st.st_size);
    if (now == r.size || (r.kind == RECORD_WRITE && now > r.size))
        return true;
    return fs.ftruncate(fd, static_cast<off_t>(r.size)) == 0;
}

}  // namespace

uint32_t journal_crc(const uint8_t* bytes, size_t n) {
    const auto& t = CRC_TABLES;
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t lo = c ^ (static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16) |
                           static_cast<uint32_t>(bytes[i + 3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    for (; i < n; ++i)
        c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int journal_open(const FsOps& fs, const char* path, bool* created) {
    *created = false;
    int fd = fs.open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, JOURNAL_MODE);
        if (fd < 0)
            return -1;
        *created = true;
        // Empty slots written out now, so that a record later overwrites
        // blocks the file already has and its barrier flushes data alone.
        // Only a help: where they do not fit (a file-size limit, a full
        // disk), records extend the file as they come.
        // The mode is exact whatever the umask (which can only narrow it).
        fchmod(fd, JOURNAL_MODE);
        write_at(fs, fd, EMPTY_JOURNAL.data(), EMPTY_JOURNAL.size(), 0);
        return fd;
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    int err = 0;
    if (file_facts(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;  // only a plain file can hold records
    if (err != 0) {
        fs.close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool journal_append(const FsOps& fs, int jfd, uint64_t seq, uint8_t kind, uint64_t size, uint32_t offset,
                    const uint8_t* data, uint16_t length) {
    JournalRecord r{};
    r.magic = JOURNAL_MAGIC;
    r.seq = seq;
    r.size = size;
    r.offset = offset;
    r.length = length;
    r.kind = kind;
    memcpy(r.data, data, length);
    r.crc = record_crc(r);
    int64_t at = static_cast<int64_t>((seq % JOURNAL_SLOTS) * JOURNAL_SLOT_SIZE);
    if (write_at(fs, jfd, reinterpret_cast<const uint8_t*>(&r), JOURNAL_HEADER_SIZE + length, at) &&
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

int journal_replay(const FsOps& fs, int jfd, int fd, bool regular, uint64_t* last_seq) {
    static std::array<uint8_t, JOURNAL_SIZE> slots;
    static std::array<JournalRecord, JOURNAL_SLOTS> records;
    slots.fill(0);
    size_t got = read_at(jfd, slots.data(), slots.size(), 0);
    size_t found = 0;
    for (size_t at = 0; at + JOURNAL_HEADER_SIZE <= got; at += JOURNAL_SLOT_SIZE) {
        JournalRecord r;
        memcpy(&r, &slots[at], sizeof r);
        if (!record_valid(r))
            continue;
        // Kept in order of their sequence numbers.
        size_t i = found++;
        while (i > 0 && records[i - 1].seq > r.seq) {
            records[i] = records[i - 1];
            --i;
        }
        records[i] = r;
    }
    for (size_t i = 0; i < found; ++i) {
        const JournalRecord& r = records[i];
        if ((regular && !apply_size(fs, fd, r)) || !write_at(fs, fd, r.data, r.length, r.offset))
            return -1;
        *last_seq = r.seq;
    }
    return static_cast<int>(found);
}

bool journal_clear(const FsOps& fs, int jfd) {
    // Records lie only within the file: that much is emptied, never more.
    struct stat st {};
    if (file_facts(jfd, &st) != 0)
        return false;
    size_t n = std::min<size_t>(static_cast<size_t>(st.st_size), EMPTY_JOURNAL.size());
    return write_at(fs, jfd, EMPTY_JOURNAL.data(), n, 0) && sync_file(fs, jfd, true);
}
