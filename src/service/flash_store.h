// The flash-file store: serves the firmware's NVM reads and writes from and
// into the flash file named on the command line. The file is opened and
// closed within every request.
#pragma once

#include <cstdint>

#include "link/messages.h"

// True when the flash file opens for reading as the store opens it: at
// once, whatever lies at the path, and only a file that can hold the NVM.
bool flash_file_opens();

// Builds the read reply in place over the request and sends it (or a
// refusal). The request carries at least its 15-byte header.
void nvm_handle_read(NvmMsg* msg);

// Stores the request's data and sends a StatusMsg. received is the size of
// the request as it arrived.
void nvm_handle_write(NvmMsg* msg, int32_t received);
