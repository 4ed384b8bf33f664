// The write-ahead journal of the flash file: each NVM write is first
// recorded here and made durable, then applied to the flash file in place.
// After a power loss the records still in the journal are applied again, in
// order, so that every write is either wholly in the flash file or not at
// all. Every change goes through the file-system seam the caller hands in.
//
// The file is a header sector and a ring of fixed slots, one record per
// slot. The header carries the journal's generation; every record carries
// the generation it was written in, and only records of the header's
// generation count. Emptying the journal is one sector: a header with the
// next generation, made durable. A crash anywhere in it leaves either the
// old header (every record of the generation intact, so that applying them
// again ends where the flash file already is) or the new one (none of them
// counts); no mix of older and newer records can ever be applied. A record
// that did not reach the disk whole fails its check and is ignored.
//
// A journal of the earlier layout (no header, records from offset 0 in the
// LegacyRecord form) is read at the first start: its records are applied
// in order, the flash file made durable, and a header written over its
// first slot turns it into an empty journal of this layout.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "link/messages.h"
#include "service/fs_ops.h"

constexpr size_t JOURNAL_SLOT_SIZE = 512;  // one disk sector: a record is never torn apart
constexpr uint32_t JOURNAL_SLOTS = 64;
constexpr size_t JOURNAL_HEADER_AREA = JOURNAL_SLOT_SIZE;  // the header's own sector
constexpr size_t JOURNAL_SIZE = JOURNAL_HEADER_AREA + JOURNAL_SLOT_SIZE * JOURNAL_SLOTS;
constexpr mode_t JOURNAL_MODE = 0600;
constexpr const char* JOURNAL_SUFFIX = ".journal";     // beside a regular flash file
constexpr uint32_t JOURNAL_HEADER_MAGIC = 0x4844524a;  // "JRDH"
constexpr uint32_t JOURNAL_RECORD_MAGIC = 0x3243524a;  // "JRC2"
constexpr uint32_t JOURNAL_LEGACY_MAGIC = 0x4c4e524a;  // "JRNL", the earlier layout's records
constexpr uint32_t JOURNAL_VERSION = 2;

enum : uint8_t {
    RECORD_WRITE = 1,    // the bytes of an NVM write; the file at least size long
    RECORD_RESTORE = 2,  // the bytes a refused write covered, and the file's size before it
};

// The header, at offset 0. Little-endian; crc is the CRC-32 of the bytes
// from version to the end of the record.
struct __attribute__((packed)) JournalHeader {
    uint32_t magic;
    uint32_t crc;
    uint32_t version;
    uint32_t reserved;
    uint64_t generation;
};
static_assert(sizeof(JournalHeader) == 24);
static_assert(offsetof(JournalHeader, version) == 8);
static_assert(offsetof(JournalHeader, generation) == 16);

// One record, at the start of its slot (at JOURNAL_HEADER_AREA +
// (seq % JOURNAL_SLOTS) * JOURNAL_SLOT_SIZE). Little-endian; crc is the
// CRC-32 of the bytes from generation to the end of data.
struct __attribute__((packed)) JournalRecord {
    uint32_t magic;
    uint32_t crc;
    uint64_t generation;
    uint64_t seq;
    uint64_t size;
    uint32_t offset;
    uint16_t length;
    uint8_t kind;
    uint8_t reserved;
    uint8_t data[NVM_MAX_DATA];
};
static_assert(sizeof(JournalRecord) == 40 + NVM_MAX_DATA);
static_assert(offsetof(JournalRecord, crc) == 4);
static_assert(offsetof(JournalRecord, generation) == 8);
static_assert(offsetof(JournalRecord, seq) == 16);
static_assert(offsetof(JournalRecord, size) == 24);
static_assert(offsetof(JournalRecord, offset) == 32);
static_assert(offsetof(JournalRecord, length) == 36);
static_assert(offsetof(JournalRecord, kind) == 38);
static_assert(offsetof(JournalRecord, data) == 40);
static_assert(sizeof(JournalRecord) <= JOURNAL_SLOT_SIZE);

constexpr size_t JOURNAL_RECORD_HEAD = offsetof(JournalRecord, data);

// A record of the earlier layout: slot i at offset i * JOURNAL_SLOT_SIZE, no
// header, no generation; crc over the bytes from seq to the end of data.
struct __attribute__((packed)) LegacyRecord {
    uint32_t magic;
    uint32_t crc;
    uint64_t seq;
    uint64_t size;
    uint32_t offset;
    uint16_t length;
    uint8_t kind;
    uint8_t reserved;
    uint8_t data[NVM_MAX_DATA];
};
static_assert(sizeof(LegacyRecord) == 32 + NVM_MAX_DATA);
static_assert(offsetof(LegacyRecord, seq) == 8);
static_assert(offsetof(LegacyRecord, data) == 32);

// CRC-32 (the zlib one) of n bytes.
uint32_t journal_crc(const uint8_t* bytes, size_t n);

// What opening a journal found.
struct JournalOpen {
    bool created = false;
    // The header's generation; 0 when the file has no valid header (a
    // journal of the earlier layout, or one that never got its header).
    uint64_t generation = 0;
    // Why an existing journal was refused (errno EPERM): "a symbolic
    // link", "owned by user 1000", ... Empty otherwise.
    char refused[96] = {};
};

// Opens the journal at path for reading and writing. It is never followed
// through a link, and an existing one must be a regular file of this
// process's user, mode 0600, with one link: a journal that someone else
// could have written or can read is refused (-1, errno EPERM, the reason in
// out->refused), never replayed. A missing one is created (O_EXCL, mode
// 0600) with a header of generation 1 and its slots empty, made durable.
// -1 with errno.
int journal_open(const FsOps& fs, const char* path, JournalOpen* out);

// Opens an existing journal with the same checks, creating none; for
// reading only when writable is false (a journal on a file system that is
// read-only). out->generation is the header's, 0 without one. -1 with
// errno (ENOENT when there is none).
int journal_open_existing(const FsOps& fs, const char* path, bool writable, JournalOpen* out);

// What the journal holds: the records that count (those of the header's
// generation, or the earlier layout's when there is no header) and the
// sequence number above every valid record in the file.
struct JournalScan {
    uint64_t generation = 0;  // 0: no valid header
    bool legacy = false;      // the records are the earlier layout's
    size_t records = 0;       // records that count
    uint64_t next_seq = 0;    // above every valid record of any generation
};

// Reads the journal. false with errno when it cannot be read.
bool journal_scan(int jfd, JournalScan* scan);

// Writes the header of generation and makes it durable: the one step that
// empties the journal (or gives a header to one that has none). false with
// errno.
bool journal_set_generation(const FsOps& fs, int jfd, uint64_t generation);

// Writes the record into its slot and makes it durable (one barrier). On
// failure the slot is emptied again, so that the record can never be
// applied, and false is given with errno.
bool journal_append(const FsOps& fs, int jfd, uint64_t generation, uint64_t seq, uint8_t kind,
                    uint64_t size, uint32_t offset, const uint8_t* data, uint16_t length);

// Applies every record that counts to the flash file fd, in the order they
// were written. regular: the flash file can change its size. The number of
// records applied, -1 with errno when the journal could not be read or
// applying failed. *scan gets what the journal holds.
int journal_replay(const FsOps& fs, int jfd, int fd, bool regular, JournalScan* scan);

// Empties the journal: the header of the next generation, made durable.
// *generation is advanced on success. false with errno.
bool journal_clear(const FsOps& fs, int jfd, uint64_t* generation);

// Empties the journal by zeroing its slots, generation unchanged: a clear
// that a crash can cut so that an older record outlives a newer one that
// covered the same bytes. Only for the crash checker, to show that it
// catches such a clear. false with errno.
bool journal_clear_by_zeroing(const FsOps& fs, int jfd);
