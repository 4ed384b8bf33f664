// The flash-file store: serves the firmware's NVM reads and writes from and
// into the flash file named on the command line. The file is opened and
// closed within every request. Writes go through a write-ahead journal
// (journal.h) beside the file, so that a power loss leaves each write
// either wholly applied or not at all; the journal stays open between
// writes while it keeps its name.
#pragma once

#include <cstdint>

#include "link/messages.h"

// Writes straight into the flash file, without the journal: what a device
// flash file without --journal gets. Set only by tests that show what the
// journal protects against; written before the service starts.
extern bool g_store_in_place;

// True when the flash file opens for reading as the store opens it: at
// once, whatever lies at the path, and only a file that can hold the NVM.
bool flash_file_opens();

// True when the flash file is a device and no journal was named for it:
// its writes are then made in place, and are not atomic.
bool flash_file_unjournaled_device();

// Brings the flash file up to date at the start of a service run: applies
// the journal's records again, makes the file durable and empties the
// journal. Called before the service thread exists; prints what fails.
void flash_store_start();

// Ends a service run: makes the flash file durable and empties the journal
// when this run wrote to it. Prints what fails (the journal then keeps its
// records for the next start). Called by the service thread as it ends.
void flash_store_stop();

// Builds the read reply in place over the request and sends it (or a
// refusal). The request carries at least its 15-byte header.
void nvm_handle_read(NvmMsg* msg);

// Stores the request's data and sends a StatusMsg. received is the size of
// the request as it arrived.
void nvm_handle_write(NvmMsg* msg, int32_t received);
