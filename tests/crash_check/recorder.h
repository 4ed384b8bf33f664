// The crash checker's seam (FsOps of the store): every operation the store
// makes on the flash file, its journal and their directory is carried out
// and recorded in a log; one of them can be made to fail instead.
#pragma once

#include "service/fs_ops.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

enum class FileId : uint8_t { FLASH, JOURNAL, DIR, OTHER };
constexpr int MODEL_FILES = 2;  // FLASH and JOURNAL hold bytes

enum class OpKind : uint8_t {
    WRITE,        // data at offset
    RESIZE,       // the file's size becomes size
    CREATE,       // a directory entry for target
    SYNC,         // a barrier that succeeded
    SYNC_FAILED,  // a barrier that failed: what came before it cannot be trusted
};

struct Op {
    FileId file;
    OpKind kind;
    int64_t offset = 0;
    Bytes data;
    int64_t size = 0;
    FileId target = FileId::OTHER;
    int request = -1;  // the request during which it happened (-1: before the first)
};

inline Op make_op(FileId file, OpKind kind) {
    Op op;
    op.file = file;
    op.kind = kind;
    return op;
}

// How an injected failure fails. KILLED: the process dies before the
// op-th call; that call and every later one change nothing and are not
// logged (a close still closes).
enum class Failure : uint8_t { NONE, NO_SPACE, IO_ERROR, SHORT_WRITE, FAILED_SYNC, KILLED };

struct Recorder {
    std::string dir, flash, journal;  // resolved paths
    std::vector<Op> log;
    int request = -1;
    // Injection: the op-th seam call (counted from arm()) fails as failure.
    Failure failure = Failure::NONE;
    int fail_at = -1;
    int calls = 0;
    bool injected = false;    // the failure was made
    bool unmodelled = false;  // an operation the model does not know was made
    // While false the seam is the system's own: nothing is logged, counted
    // or failed.
    bool recording = false;
};

extern Recorder g_rec;

// The seam to give the store: the recorder's calls, which log into g_rec
// while it records.
FsOps recorder_ops();

// Starts recording, with no descriptor known yet.
void recorder_install();

// Stops recording: the seam passes every call to the system as it is.
void recorder_pause();

// Arms the failure for the next request's op-th seam call (from 0).
void recorder_arm(Failure failure, int op);

const char* failure_name(Failure f);
