// A watch on the directory where the firmware's endpoints appear (the
// stand-in's socket directory; on the board /dev, where the RPMsg control
// and endpoint devices are made), so that a firmware that comes back is
// tried at once instead of at the next retry. The retry stays for whatever
// the watch cannot see (a directory that does not exist yet, a watch that
// cannot be made, events lost to an overflow).
#pragma once

// Starts watching, unless it watches already: the watch joins every wait of
// the main thread (loop/wait.h) and ends the wait when an entry appears in
// the directory or changes its attributes. False when it cannot watch (the
// directory is missing, no inotify); then simply call it again later.
bool device_watch_start();

// Stops watching; nothing happens when it does not watch. Cheap: the
// instance behind the watch stays for the next start.
void device_watch_stop();

// True once for every time the directory changed since the last call: the
// firmware may be there now.
bool device_watch_take();
