// The flash file and its journal, looked at before the program serves: a
// run whose firmware's writes would all be refused is better refused at
// once, with the reason, than started and found out write by write.
#pragma once

#include "service/flash_store.h"

// False, with one error line, when the flash file (or where it is to be
// created) or its journal (the one --journal names, else the one beside a
// flash file that is or will be a regular file) cannot be used by this
// process: a directory, FIFO or socket where the file goes, a directory
// that is missing or not one, no permission to read and write the file or
// to create it. True when no flash file is named.
bool store_paths_usable(const StoreSettings& store);
