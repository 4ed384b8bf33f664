// crash_check: proves, for a workload of NVM writes, that the store leaves
// every write all old or all new after a crash at any point, and every
// acknowledged write in place; and that a write refused for an injected
// failure (ENOSPC, EIO, a short write, a failed fsync) at any one of its
// operations leaves the flash file as it was, on disk too, with the next
// run recovering.
//
// The store runs in this process, its file-system seam recording every
// operation (recorder.h). For each crash point, the disk states the model
// allows (model.h) are written to a second directory, the store's start
// (which replays the journal) runs on them, and the flash file it leaves is
// compared with the images the writes acknowledged so far allow.
//
// The recording spans runs: among the writes come stops, firmware
// hang-ups, kills between writes and kills in the middle of a write, each
// followed by the next run's start (its replay and its clear; after half
// the kills in a write, a start on a full disk whose replay fails, and the
// next request's replay), all in the one log that the crash points are
// taken from (--single-run: writes
// only). --old-clear has the store empty its journal by zeroing it, a clear
// that a crash can cut; the checker must find that out.
//
//   crash_check [--in-place] [--writes N] [--seed S] [--recent K]
//               [--samples R] [--inject] [--inject-writes W] [--inject-some]
//               [--single-run] [--old-clear] [--expect-violations] [--quiet]
#include <fcntl.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>

#include "link/messages.h"
#include "model.h"
#include "recorder.h"
#include "service/flash_store.h"
#include "service/fs_ops.h"

namespace {

struct Options {
    bool in_place = false;
    size_t writes = 300;
    uint64_t seed = 1;
    Bounds bounds;
    bool inject = false;
    size_t inject_writes = 70;
    bool inject_some = false;  // only the first writes and the last three
    bool expect_violations = false;
    bool quiet = false;
    bool spans_runs = true;  // stops, hang-ups and kills among the writes
    bool old_clear = false;  // the store empties its journal by zeroing it
};

struct Request {
    uint32_t offset;
    Bytes data;
};

Options g_options;
std::string g_run_dir, g_check_dir;
// The store under check, and its settings: the run directory's flash file
// through the recording seam.
FlashStore g_store;
StoreSettings g_run_settings;
size_t g_states = 0, g_violations = 0, g_runs = 0, g_steps = 0;
int g_saved_stderr = -1;

void die(const char* what) {
    perror(what);
    exit(2);
}

// The store's own lines (refusals are expected here by the thousand) go
// nowhere while it serves; the checker's go to the real standard error.
void quiet_store(bool quiet) {
    fflush(stderr);
    if (quiet) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    } else {
        dup2(g_saved_stderr, STDERR_FILENO);
    }
}

void violation(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void violation(const char* fmt, ...) {
    ++g_violations;
    if (g_violations > 10 || g_options.quiet)
        return;
    quiet_store(false);
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "violation: ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
    quiet_store(true);
}

// Writes of random offsets and lengths (1 to 245 bytes) over a file of a
// few KiB, many across a 512-byte or 4 KiB boundary, some beyond its end.
std::vector<Request> workload(size_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<Request> out;
    uint64_t size = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t length = 1 + static_cast<uint32_t>(random() % NVM_MAX_DATA);
        uint64_t offset;
        uint64_t pick = random() % 10;
        if (pick < 4 || pick == 5) {
            uint64_t boundary =
                pick == 5 ? 4096 * (1 + random() % 3) : SECTOR * (1 + random() % 24);
            uint64_t before = length > 1 ? 1 + random() % (length - 1) : 0;
            offset = boundary - before;
        } else if (pick == 6 || size == 0) {
            offset = size + random() % 700;  // at or beyond the end: the file grows
        } else {
            offset = random() % (size + 1);
        }
        if (offset > 16000)
            offset = random() % 12000;
        Request r{static_cast<uint32_t>(offset), Bytes(length)};
        for (uint8_t& b : r.data)
            b = static_cast<uint8_t>(random());
        size = std::max<uint64_t>(size, offset + length);
        out.push_back(r);
    }
    return out;
}

void apply(Bytes& image, const Request& r) {
    if (image.size() < r.offset + r.data.size())
        image.resize(r.offset + r.data.size(), 0);
    std::copy(r.data.begin(), r.data.end(), image.begin() + r.offset);
}

Bytes read_file(const std::string& path) {
    Bytes out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;  // a file that is not there reads as empty
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    close(fd);
    return out;
}

void put_file(const std::string& path, bool exists, const Bytes& content) {
    unlink(path.c_str());
    if (!exists)
        return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (!content.empty() && write(fd, content.data(), content.size()) !=
                                           static_cast<ssize_t>(content.size())))
        die("writing a crash state");
    close(fd);
}

void set_flash_path(StoreSettings* settings, const std::string& dir) {
    std::string path = dir + "/flash.bin";
    settings->flash_path.fill('\0');
    memcpy(settings->flash_path.data(), path.c_str(), path.size());
}

// Barriers cost nothing on a state that is thrown away after the check.
int no_sync(int) { return 0; }

uint64_t hash_bytes(const Bytes& bytes, uint64_t h = 1469598103934665603ull) {
    for (uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    return (h ^ bytes.size()) * 1099511628211ull;
}

uint64_t hash_disk(const Disk& disk) {
    uint64_t h = 1469598103934665603ull;
    for (int f = 0; f < MODEL_FILES; ++f)
        h = hash_bytes(disk.content[f], (h ^ (disk.exists[f] ? 2 : 1)) * 1099511628211ull);
    return h;
}

// The store's start on a crash state; gives the flash file it leaves.
Bytes recover(const Disk& disk);

// The flash file that recovery leaves on a crash state, by its hash: a
// state met before (the model often reaches the same bytes by other
// choices) is not recovered again.
std::unordered_map<uint64_t, uint64_t> g_recovered;
size_t g_distinct = 0;

uint64_t recovered_hash(const Disk& disk) {
    uint64_t key = hash_disk(disk);
    auto found = g_recovered.find(key);
    if (found != g_recovered.end())
        return found->second;
    ++g_distinct;
    uint64_t result = hash_bytes(recover(disk));
    g_recovered.emplace(key, result);
    return result;
}

Bytes recover(const Disk& disk) {
    put_file(g_check_dir + "/flash.bin", disk.exists[0], disk.content[0]);
    put_file(g_check_dir + "/flash.bin.journal", disk.exists[1], disk.content[1]);
    // A store of its own, as the next run's would be.
    StoreSettings settings = g_run_settings;
    settings.fs = SYSTEM_FS_OPS;
    settings.fs.fsync = no_sync;
    settings.fs.fdatasync = no_sync;
    set_flash_path(&settings, g_check_dir);
    FlashStore store;
    flash_store_start(&store, settings);
    return read_file(g_check_dir + "/flash.bin");
}

std::string first_difference(const Bytes& got, const Bytes& want) {
    char text[128];
    if (got.size() != want.size()) {
        snprintf(text, sizeof text, "%zu bytes, expected %zu", got.size(), want.size());
    } else {
        size_t i = 0;
        while (got[i] == want[i])
            ++i;
        snprintf(text, sizeof text, "byte %zu is %02x, expected %02x", i, got[i], want[i]);
    }
    return text;
}

// Serves one write request; true when it was acknowledged.
bool serve(const Request& r) {
    NvmMsg msg{};
    msg.cmd = IPC_CMD_NVM;
    msg.op = NVM_OP_WRITE;
    msg.offset = r.offset;
    msg.length = static_cast<uint32_t>(r.data.size());
    memcpy(msg.data, r.data.data(), r.data.size());
    return nvm_handle_write(&g_store, &msg, static_cast<int32_t>(NVM_HEADER_SIZE + r.data.size()));
}

// A fresh run directory holding an empty flash file and (for the journaled
// store) an empty journal whose directory entries are not yet durable: a
// run before this one created them and was stopped before it made the
// entries durable. The log starts with those entries.
void fresh_run() {
    unlink((g_run_dir + "/flash.bin").c_str());
    unlink((g_run_dir + "/flash.bin.journal").c_str());
    recorder_pause();
    g_rec.log.clear();
    g_rec.request = -1;
    put_file(g_run_dir + "/flash.bin", true, {});
    Op created = make_op(FileId::DIR, OpKind::CREATE);
    created.target = FileId::FLASH;
    g_rec.log.push_back(created);
    if (!g_options.in_place) {
        put_file(g_run_dir + "/flash.bin.journal", true, {});
        created.target = FileId::JOURNAL;
        g_rec.log.push_back(created);
    }
    recorder_arm(Failure::NONE, -1);
    flash_store_start(&g_store, g_run_settings);
    recorder_install();
}

const Disk INITIAL{};  // nothing durable: not even the flash file's entry

// What happens between writes of a recording that spans runs. A stop ends
// the process after the store's stop (the next process starts with a
// store of its own); a firmware hang-up stops the store and starts it again
// in the same process; a kill ends the process with no stop at all, between
// two writes or in the middle of one (at one of its file-system calls).
// Each is followed by the next run's start, with its replay and its clear.
enum class Event : uint8_t { NONE, STOP, HANG_UP, KILL, KILL_IN_WRITE };

const char* event_name(Event e) {
    switch (e) {
        case Event::STOP:
            return "stop";
        case Event::HANG_UP:
            return "hang-up";
        case Event::KILL:
            return "kill";
        case Event::KILL_IN_WRITE:
            return "kill in a write";
        default:
            return "write";
    }
}

struct Step {
    Event event = Event::NONE;
    size_t request = 0;  // the write (for NONE and KILL_IN_WRITE)
    int kill_at = 0;     // KILL_IN_WRITE: the write's file-system call the kill comes before
    // KILL_IN_WRITE: the next start's call that finds the disk full (its
    // replay then fails, and the next request tries it again); -1: none.
    int full_at = -1;
};

// The workload's writes, and after some of them (one in twelve, drawn) an
// event, the kinds in turn.
std::vector<Step> schedule(size_t writes, bool spans_runs, uint64_t seed) {
    std::mt19937_64 random(seed ^ 0x5eedu);
    std::vector<Step> steps;
    size_t turn = 0, kills_in_writes = 0;
    for (size_t i = 0; i < writes; ++i) {
        bool event = spans_runs && i > 0 && random() % 12 == 0;
        Event kind = event ? static_cast<Event>(1 + turn++ % 4) : Event::NONE;
        if (kind == Event::KILL_IN_WRITE) {
            int kill_at = static_cast<int>(random() % 10);
            int full_at = kills_in_writes++ % 2 == 0 ? static_cast<int>(random() % 8) : -1;
            steps.push_back(Step{kind, i, kill_at, full_at});
            continue;
        }
        steps.push_back(Step{Event::NONE, i, 0, -1});
        if (kind != Event::NONE)
            steps.push_back(Step{kind, i, 0, -1});
    }
    return steps;
}

// The next run's start; counts the starts whose replay wrote to the flash
// file.
size_t g_replays = 0, g_failed_starts = 0;
void next_start() {
    size_t from = g_rec.log.size();
    flash_store_start(&g_store, g_run_settings);
    for (size_t k = from; k < g_rec.log.size(); ++k) {
        if (g_rec.log[k].file == FileId::FLASH && g_rec.log[k].kind == OpKind::WRITE) {
            ++g_replays;
            break;
        }
    }
    ++g_runs;
}

// The process ends: its journal descriptor goes with it, and the next
// process's store starts from nothing.
void end_process() {
    if (g_store.journal_fd >= 0)
        close(g_store.journal_fd);
    g_store = FlashStore{};
}

// The workload served, with stops, hang-ups and kills among the writes,
// then a crash at every point of the log.
void check_crash_points(const std::vector<Request>& requests) {
    fresh_run();
    std::vector<Step> steps = schedule(requests.size(), g_options.spans_runs, g_options.seed);
    // Before step s: images[s]; after it: images[s + 1]. A crash within
    // step s may leave either (the one write in flight, if any, all old or
    // all new); outside it, only the image.
    std::vector<Bytes> images{Bytes{}};
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        g_rec.request = static_cast<int>(s);
        images.push_back(images.back());
        switch (step.event) {
            case Event::NONE:
                if (serve(requests[step.request]))
                    apply(images.back(), requests[step.request]);
                else
                    violation("request %zu refused with no failure injected", step.request);
                break;
            case Event::STOP:
                flash_store_stop(&g_store);
                end_process();
                next_start();
                break;
            case Event::HANG_UP:
                flash_store_stop(&g_store);
                next_start();
                break;
            case Event::KILL:
                end_process();
                next_start();
                break;
            case Event::KILL_IN_WRITE: {
                recorder_arm(Failure::KILLED, step.kill_at);
                serve(requests[step.request]);  // its answer never reaches the firmware
                recorder_arm(Failure::NONE, -1);
                end_process();
                if (step.full_at >= 0)
                    recorder_arm(Failure::NO_SPACE, step.full_at);
                next_start();
                recorder_arm(Failure::NONE, -1);
                if (g_store.replay_pending) {
                    // Space is back: the next request replays first, and is served.
                    ++g_failed_starts;
                    NvmMsg read{};
                    read.cmd = IPC_CMD_NVM;
                    read.op = NVM_OP_READ;
                    read.length = 1;
                    if (nvm_handle_read(&g_store, &read) == 0 || g_store.replay_pending)
                        violation("step %zu: the request after a failed replay did not replay", s);
                }
                // The next run finds the write all old or all new, and goes on from there.
                Bytes now = images.back();
                apply(now, requests[step.request]);
                Bytes found = read_file(g_run_dir + "/flash.bin");
                if (found == now)
                    images.back() = now;
                else if (found != images.back())
                    violation("write %zu killed at its call %d: the next run finds %s",
                              step.request, step.kill_at, first_difference(found, now).c_str());
                break;
            }
        }
        if (step.event != Event::NONE && step.event != Event::KILL_IN_WRITE) {
            Bytes found = read_file(g_run_dir + "/flash.bin");
            if (found != images.back())
                violation("after the %s at step %zu the flash file has %s", event_name(step.event),
                          s, first_difference(found, images.back()).c_str());
        }
    }
    recorder_pause();
    g_steps = steps.size();
    if (read_file(g_run_dir + "/flash.bin") != images.back())
        violation("the flash file after the run is not the image of the writes");
    std::mt19937_64 random(g_options.seed);
    model_start(INITIAL);
    for (size_t p = 0; p <= g_rec.log.size(); ++p) {
        int r = p == 0 ? -1 : g_rec.log[p - 1].request;
        // Before step r, and after it: a killed write's new image counts too,
        // whichever the next run found.
        size_t at = r < 0 ? 0 : static_cast<size_t>(r);
        const Bytes& before = images[at];
        Bytes after = r < 0 ? before : images[at + 1];
        if (r >= 0 && steps[at].event == Event::KILL_IN_WRITE) {
            after = before;
            apply(after, requests[steps[at].request]);
        }
        uint64_t want_before = hash_bytes(before);
        uint64_t want_after = hash_bytes(after);
        uint64_t want_found = r < 0 ? want_before : hash_bytes(images[at + 1]);
        g_states += model_states(p, g_options.bounds, random, [&](const Disk& disk) {
            uint64_t got = recovered_hash(disk);
            if (got == want_before || got == want_after || got == want_found)
                return;
            Bytes image = recover(disk);
            violation(
                "crash after operation %zu of %zu (step %d, %s): the flash file is neither the old "
                "nor "
                "the new image; against the new one: %s",
                p, g_rec.log.size(), r, r < 0 ? "start" : event_name(steps[at].event),
                first_difference(image, after).c_str());
        });
    }
}

// Each failure at each operation of each of the first writes, one at a time.
void check_injected_failures(const std::vector<Request>& requests) {
    std::mt19937_64 random(g_options.seed);
    size_t writes = std::min(g_options.inject_writes, requests.size());
    for (size_t i = 0; i < writes; ++i) {
        if (g_options.inject_some && i >= 6 && i + 3 < writes)
            continue;
        for (Failure failure :
             {Failure::NO_SPACE, Failure::IO_ERROR, Failure::SHORT_WRITE, Failure::FAILED_SYNC}) {
            for (int op = 0;; ++op) {
                fresh_run();
                Bytes old;
                for (size_t k = 0; k < i; ++k) {
                    g_rec.request = static_cast<int>(k);
                    if (!serve(requests[k]))
                        violation("request %zu refused with no failure injected", k);
                    apply(old, requests[k]);
                }
                g_rec.request = static_cast<int>(i);
                recorder_arm(failure, op);
                bool acked = serve(requests[i]);
                bool injected = g_rec.injected;
                int calls = g_rec.calls;
                recorder_arm(Failure::NONE, -1);
                if (!injected) {
                    if (op >= calls)
                        break;  // the write had no operation this far
                    continue;   // not an operation this failure can hit
                }
                ++g_runs;
                Bytes now = old;
                if (acked)
                    apply(now, requests[i]);
                const char* what = failure_name(failure);
                recorder_pause();
                Bytes in_file = read_file(g_run_dir + "/flash.bin");
                if (in_file != now)
                    violation("write %zu, %s at operation %d, %s: the flash file then has %s", i,
                              what, op, acked ? "acknowledged" : "refused",
                              first_difference(in_file, now).c_str());
                // A crash right after the refusal.
                model_start(INITIAL);
                g_recovered.clear();
                uint64_t want = hash_bytes(now);
                g_states +=
                    model_states(g_rec.log.size(), g_options.bounds, random, [&](const Disk& disk) {
                        if (recovered_hash(disk) == want)
                            return;
                        Bytes got = recover(disk);
                        violation(
                            "write %zu, %s at operation %d, then a crash: the flash file has %s", i,
                            what, op, first_difference(got, now).c_str());
                    });
                // The next run starts from the files as they are, and serves.
                flash_store_start(&g_store, g_run_settings);
                in_file = read_file(g_run_dir + "/flash.bin");
                if (in_file != now)
                    violation("write %zu, %s at operation %d: the next run finds %s", i, what, op,
                              first_difference(in_file, now).c_str());
                recorder_install();
                if (!serve(requests[i]))
                    violation("write %zu, %s at operation %d: the next run refuses it", i, what,
                              op);
                apply(now, requests[i]);
                recorder_pause();
                in_file = read_file(g_run_dir + "/flash.bin");
                if (in_file != now)
                    violation("write %zu, %s at operation %d: written again, the flash file has %s",
                              i, what, op, first_difference(in_file, now).c_str());
            }
        }
    }
}

std::string make_dir(const std::string& parent) {
    std::string pattern = parent + "/ecat-crash-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    char resolved[PATH_MAX];
    if (realpath(pattern.c_str(), resolved) == nullptr)
        return "";
    return resolved;
}

void remove_dir(const std::string& dir) {
    for (const char* name : {"/flash.bin", "/flash.bin.journal"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

bool parse(int argc, char** argv) {
    enum {
        WRITES = 256,
        SEED,
        RECENT,
        SAMPLES,
        INJECT,
        INJECT_WRITES,
        INJECT_SOME,
        IN_PLACE,
        EXPECT,
        QUIET,
        SINGLE_RUN,
        OLD_CLEAR
    };
    const option options[] = {
        {"writes", required_argument, nullptr, WRITES},
        {"seed", required_argument, nullptr, SEED},
        {"recent", required_argument, nullptr, RECENT},
        {"samples", required_argument, nullptr, SAMPLES},
        {"inject", no_argument, nullptr, INJECT},
        {"inject-writes", required_argument, nullptr, INJECT_WRITES},
        {"inject-some", no_argument, nullptr, INJECT_SOME},
        {"in-place", no_argument, nullptr, IN_PLACE},
        {"expect-violations", no_argument, nullptr, EXPECT},
        {"quiet", no_argument, nullptr, QUIET},
        {"single-run", no_argument, nullptr, SINGLE_RUN},
        {"old-clear", no_argument, nullptr, OLD_CLEAR},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
            case WRITES:
                g_options.writes = strtoul(optarg, nullptr, 10);
                break;
            case SEED:
                g_options.seed = strtoull(optarg, nullptr, 10);
                break;
            case RECENT:
                g_options.bounds.recent = strtoul(optarg, nullptr, 10);
                break;
            case SAMPLES:
                g_options.bounds.samples = strtoul(optarg, nullptr, 10);
                break;
            case INJECT:
                g_options.inject = true;
                break;
            case INJECT_WRITES:
                g_options.inject_writes = strtoul(optarg, nullptr, 10);
                break;
            case INJECT_SOME:
                g_options.inject_some = true;
                break;
            case IN_PLACE:
                g_options.in_place = true;
                break;
            case EXPECT:
                g_options.expect_violations = true;
                break;
            case QUIET:
                g_options.quiet = true;
                break;
            case SINGLE_RUN:
                g_options.spans_runs = false;
                break;
            case OLD_CLEAR:
                g_options.old_clear = true;
                break;
            default:
                return false;
        }
    }
    return optind == argc && g_options.writes > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        fprintf(
            stderr,
            "usage: %s [--in-place] [--writes N] [--seed S] [--recent K] [--samples R] [--inject]\n"
            "          [--inject-writes W] [--inject-some] [--single-run] [--old-clear]\n"
            "          [--expect-violations] [--quiet]\n",
            argv[0]);
        return 2;
    }
    // Barriers are the model's business, not the disk's: a memory file
    // system keeps the run fast.
    std::string parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_run_dir = make_dir(parent);
    g_check_dir = make_dir(parent);
    if (g_run_dir.empty() || g_check_dir.empty() || g_run_dir.size() + 20 >= FLASH_PATH_SIZE)
        die("making the checker's directories");
    g_rec.dir = g_run_dir;
    g_rec.flash = g_run_dir + "/flash.bin";
    g_rec.journal = g_run_dir + "/flash.bin.journal";
    g_run_settings.store_in_place = g_options.in_place;
    g_run_settings.clear_by_zeroing = g_options.old_clear;
    g_run_settings.fs = recorder_ops();
    set_flash_path(&g_run_settings, g_run_dir);

    g_saved_stderr = dup(STDERR_FILENO);
    quiet_store(true);
    std::vector<Request> requests = workload(g_options.writes, g_options.seed);
    if (g_options.inject)
        check_injected_failures(requests);
    else
        check_crash_points(requests);
    quiet_store(false);
    recorder_pause();
    remove_dir(g_run_dir);
    remove_dir(g_check_dir);

    const char* path = g_options.in_place    ? "in-place"
                       : g_options.old_clear ? "journaled (clear by zeroing)"
                                             : "journaled";
    if (g_options.inject)
        printf(
            "%s store, %zu writes, failures injected in %zu runs: %zu crash states checked (%zu "
            "distinct, "
            "each recovered), %zu violations\n",
            path, std::min(g_options.inject_writes, requests.size()), g_runs, g_states, g_distinct,
            g_violations);
    else
        printf(
            "%s store, %zu writes and %zu stops, hang-ups and kills (%zu starts replaying records, "
            "%zu of them failing on a full disk; %zu steps), %zu operations: %zu crash "
            "states checked (%zu distinct, each recovered), %zu violations\n",
            path, requests.size(), g_runs, g_replays, g_failed_starts, g_steps, g_rec.log.size(),
            g_states, g_distinct, g_violations);
    if (g_rec.unmodelled) {
        printf("the store made an operation the model does not know\n");
        return 1;
    }
    return (g_violations > 0) == g_options.expect_violations ? 0 : 1;
}
