// The flash-file store: serves the firmware's NVM reads and writes from and
// into the flash file named on the command line. The file is opened and
// closed within every request. Writes go through a write-ahead journal
// (journal.h) beside the file, so that a power loss leaves each write
// either wholly applied or not at all; the journal stays open between
// writes while it keeps its name.
//
// The store is a value: its settings are fixed at its start and hold until
// the next start. It answers each request with a reply or a status and
// never speaks to the firmware itself: its caller (the service) sends.
#pragma once

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "link/messages.h"
#include "service/fs_ops.h"

constexpr size_t FLASH_PATH_SIZE = 100;  // 99 characters and the terminating zero

struct StoreSettings {
    // Flash file path; empty when no file was named (no NVM is served).
    std::array<char, FLASH_PATH_SIZE> flash_path{};
    // --journal: the journal of a device flash file; empty when none was
    // named (a regular flash file's journal is then the one beside it).
    std::array<char, PATH_MAX> journal_path{};
    // Writes straight into the flash file, without the journal: what a
    // device flash file without --journal gets. Set only by tests that
    // show what the journal protects against.
    bool store_in_place = false;
    // Empties the journal by zeroing its slots in place of starting a new
    // generation: a clear that a crash can cut. Set only by the crash
    // checker, to show that it catches such a clear.
    bool clear_by_zeroing = false;
    // Every call that changes the files goes through this table.
    FsOps fs = SYSTEM_FS_OPS;
};

// The store of one service run: its settings and the journal's progress.
// Only the service thread touches it between flash_store_start and
// flash_store_stop.
struct FlashStore {
    StoreSettings settings;
    // The journal's generation (journal.h) and the next record's sequence
    // number, above every record on disk. Records below checkpoint_seq are
    // durable in the flash file itself, so their slots may be reused.
    uint64_t journal_generation = 0;
    uint64_t journal_seq = 0;
    int64_t checkpoint_seq = 0;
    // Records of the current generation may be in the journal: a stop, or
    // another flash file in the path, empties it first.
    bool journal_live = false;
    // The journal has records that could not be applied: nothing is read
    // or written until a replay succeeds (tried again on every request).
    bool replay_pending = false;
    // Why the journal was refused at the last attempt to open it; empty
    // when it was not.
    std::array<char, 96> journal_refused{};
    // The directory entries of the flash file and the journal were made
    // durable in this run: a run before this one may have created them and
    // been stopped before it did.
    bool entries_synced = false;
    // A barrier on the flash file failed: the system may have dropped what
    // was written to it, so the journal's records are written into it again
    // before the next barrier is trusted.
    bool flash_suspect = false;
    // The flash file the journal's records were made on in this run.
    ino_t flash_ino = 0;
    dev_t flash_dev = 0;
    // The process's file-size limit, as found at the start of the run.
    uint64_t file_size_limit = UINT64_MAX;
    // The journal stays open from one write to the next: three system
    // calls fewer on every write. -1 when none is open.
    int journal_fd = -1;
};

// True when the flash file opens for reading as the store opens it: at
// once, whatever lies at the path, and only a file that can hold the NVM.
bool flash_file_opens(const StoreSettings& settings);

// True when the flash file is a device and no journal was named for it:
// its writes are then made in place, and are not atomic.
bool flash_file_unjournaled_device(const StoreSettings& settings);

// Fixes the store's settings and brings the flash file up to date at the
// start of a service run: applies the journal's records again, makes the
// file durable and empties the journal. Called before the service thread
// exists. When the replay fails, the journal is left as it is, one line
// says so, and every request tries it again before it is served.
void flash_store_start(FlashStore* store, const StoreSettings& settings);

// Ends a service run: makes the flash file durable and empties the journal
// when this run wrote to it. Prints what fails (the journal then keeps its
// records for the next start). Called by the service thread as it ends.
void flash_store_stop(FlashStore* store);

// Builds the read reply in place over the request, which carries at least
// its 15-byte header. The reply's size, or 0 when the request is to be
// refused.
uint32_t nvm_handle_read(FlashStore* store, NvmMsg* msg);

// Stores the request's data. received is the size of the request as it
// arrived. True when it is stored (the firmware is told done), false when
// it is to be refused (its line printed where a file operation failed).
bool nvm_handle_write(FlashStore* store, const NvmMsg* msg, int32_t received);
