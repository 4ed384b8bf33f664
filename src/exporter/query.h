// The companions of one scrape: which control sockets there are (found
// afresh every time), and what each of them answers to `status` and `get`
// within a time limit. All of them are asked at once, so that the slowest
// one bounds the scrape, not their sum; one that is gone, refuses, or does
// not answer in time is down for this scrape and holds nothing up.
#pragma once

#include <sys/un.h>

#include <array>
#include <cstddef>

#include "exporter/reading.h"

// More than any board has cores; the scrape's buffers are sized for it.
constexpr size_t MAX_TARGETS = 32;
constexpr size_t TARGET_PATH_SIZE = sizeof(sockaddr_un::sun_path);

struct Target {
    std::array<char, TARGET_PATH_SIZE> path;
    // The `core` label: the N of a socket named core<N>.sock, else the path.
    std::array<char, TARGET_PATH_SIZE> label;
    int core;  // -1 when the label is the path
};

struct TargetList {
    std::array<Target, MAX_TARGETS> targets;
    size_t count;
    size_t left_out;      // sockets found beyond MAX_TARGETS
    int directory_errno;  // 0, or why the directory could not be read (ENOENT: not there)
};

// The core N of a file name core<N>.sock (N 0..255, no leading zeros), or -1.
int core_of_socket_name(const char* name);

// The directory to look in: `configured` when given, else the first that
// exists of $RUNTIME_DIRECTORY (its first entry), $XDG_RUNTIME_DIR/ecat-companion
// and /run/ecat-companion; the last of these when none does.
void choose_socket_directory(const char* configured, char* out, size_t size);

// Every core<N>.sock socket in `directory`, then each of `extra` in turn.
// A path that is already there is listed once; an extra whose label is
// taken is labelled with its path.
void find_targets(const char* directory, const char* const* extra, size_t extra_count,
                  TargetList* list);

// Adds a target with the path and core given (-1: labelled with its path),
// or with its path as the label when the core's is taken. One the list has
// no room for, or whose path does not fit a socket address, is counted as
// left out.
void add_target(TargetList* list, const char* path, int core);

// True when a target of the list has this label.
bool target_listed(const TargetList& list, const char* label);

// Orders the targets for the text: by core, then those labelled with a
// path, in the order they came.
void sort_targets(TargetList* list);

// Asks every target for its status and its last exchange, all at once,
// and waits at most timeout_ms for all of them together.
void query_targets(const TargetList& list, int timeout_ms, CoreReading* readings);
