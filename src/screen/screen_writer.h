// Everything the dashboard writes to the terminal: whole frames, and later
// only the cells that changed. It never waits for the terminal: when the
// terminal has not taken what was written, the caller skips drawing and the
// changes add up for a later frame.
//
// The picture kept here is the one the terminal shows once every queued
// byte is written. Queued bytes are always written to their end before
// anything else is queued, so a frame cut short by a slow terminal is
// finished before the next change is drawn over it.
#pragma once

#include <cstddef>

#include "screen/grid.h"

// Room for the queued bytes: the banner and a frame with every cell changed.
constexpr size_t SCREEN_QUEUE_SIZE = 16384;

// Where the cursor rests between frames: the first column of the last row,
// attributes off.
constexpr int SCREEN_REST_ROW = SCREEN_ROWS - 1;

// Forgets the picture on the terminal (it was cleared, resized or written
// over): the next frame must be drawn whole.
void screen_forget();

// True while the picture on the terminal is known.
bool screen_known();

// True when the terminal shows `picture` already, with nothing of ours
// queued: a frame that would write nothing (and needs no look at the room).
bool screen_shows(const Grid& picture);

// True when a frame can be drawn now: none of our bytes still queued,
// standard output writable without waiting, and the terminal's output queue
// empty where the terminal reports one.
bool screen_has_room();

// Queues bytes as they are. False, with nothing queued, when they do not fit.
bool screen_queue(const char* bytes, size_t len);

// Queues a whole frame: `bytes`, which leave the terminal showing `picture`
// with the cursor at rest. False, with nothing queued, when they do not fit.
bool screen_queue_whole(const char* bytes, size_t len, const Grid& picture);

// Queues what differs between the picture on the terminal and `picture`:
// cursor moves, attributes and text, the cursor back at rest at the end.
// Nothing at all when they are the same. The picture must be known.
void screen_queue_changes(const Grid& picture);

// Writes what is queued without waiting. True when nothing stays queued.
// A terminal that refuses the bytes for good (hung up) loses them.
bool screen_write_queued();

// Writes what is queued, waiting while the terminal takes it; gives up when
// it takes nothing for wait_ms. For the way out, where nothing may be left.
bool screen_drain(int wait_ms);

// Bytes written to the terminal since start (for measurements).
size_t screen_bytes_written();
