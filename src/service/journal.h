// The write-ahead journal of the flash file: each NVM write is first
// recorded here and made durable, then applied to the flash file in place.
// After a power loss the records still in the journal are applied again, in
// order, so that every write is either wholly in the flash file or not at
// all. Every change goes through the file-system seam the caller hands
// in. The journal is a ring of fixed slots, one record per slot; a record
// that did not reach the disk whole fails its check and is ignored.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "link/messages.h"
#include "service/fs_ops.h"

constexpr size_t JOURNAL_SLOT_SIZE = 512;  // one disk sector: a record is never torn apart
constexpr uint32_t JOURNAL_SLOTS = 64;
constexpr size_t JOURNAL_SIZE = JOURNAL_SLOT_SIZE * JOURNAL_SLOTS;
constexpr mode_t JOURNAL_MODE = 0600;
constexpr const char* JOURNAL_SUFFIX = ".journal";  // beside a regular flash file
constexpr uint32_t JOURNAL_MAGIC = 0x4c4e524a;  // "JRNL"

enum : uint8_t {
    RECORD_WRITE = 1,    // the bytes of an NVM write; the file at least size long
    RECORD_RESTORE = 2,  // the bytes a refused write covered, and the file's size before it
};

// One record, at the start of its slot (slot = seq % JOURNAL_SLOTS).
// Little-endian; crc is the CRC-32 of the bytes from seq to the end of data.
struct __attribute__((packed)) JournalRecord {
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
static_assert(sizeof(JournalRecord) == 32 + NVM_MAX_DATA);
static_assert(offsetof(JournalRecord, crc) == 4);
static_assert(offsetof(JournalRecord, seq) == 8);
static_assert(offsetof(JournalRecord, size) == 16);
static_assert(offsetof(JournalRecord, offset) == 24);
static_assert(offsetof(JournalRecord, length) == 28);
static_assert(offsetof(JournalRecord, kind) == 30);
static_assert(offsetof(JournalRecord, data) == 32);
static_assert(sizeof(JournalRecord) <= JOURNAL_SLOT_SIZE);

constexpr size_t JOURNAL_HEADER_SIZE = offsetof(JournalRecord, data);

// CRC-32 (the zlib one) of n bytes.
uint32_t journal_crc(const uint8_t* bytes, size_t n);

// Opens the journal at path for reading and writing; a missing one is
// created (mode 0600) with all its slots empty and made durable, and
// *created set. -1 with errno.
int journal_open(const FsOps& fs, const char* path, bool* created);

// Writes the record into its slot and makes it durable (one barrier). On
// failure the slot is emptied again, so that the record can never be
// applied, and false is given with errno.
bool journal_append(const FsOps& fs, int jfd, uint64_t seq, uint8_t kind, uint64_t size, uint32_t offset,
                    const uint8_t* data, uint16_t length);

// Applies every valid record of the journal to the flash file fd, in the
// order they were written. regular: the flash file can change its size.
// The number of records applied (0 for an empty or unreadable journal),
// -1 with errno when applying failed. *last_seq gets the highest sequence
// number applied.
int journal_replay(const FsOps& fs, int jfd, int fd, bool regular, uint64_t* last_seq);

// Empties every slot and makes that durable. false with errno.
bool journal_clear(const FsOps& fs, int jfd);
