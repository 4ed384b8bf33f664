// Fuzz target: the service's request path. Each input is a sequence of
// steps; most are firmware messages handed to service_handle_message (the
// service loop's own step) with the service endpoint on one end of a message
// socket pair, whose other end this target reads the replies from. The
// other steps change the flash file behind the service's back, or make the
// firmware stop reading its replies.
//
// Oracle, after every step: exactly one reply per message, of the kind,
// size and bytes the message calls for; the flash file equal to a shadow
// copy kept here (an acknowledged write's bytes are in the file, a refused
// write and every read change nothing); a read reply carries the file's
// bytes and zeros beyond its end; standard error holds what the step may
// print and nothing else. A reply that cannot be sent is reported twice (by
// the channel, then by the service) and nothing else changes. With a
// directory at the path, reads answer zeros and writes are refused.
//
// The store's file-system seam makes one operation of the next write fail
// when a step asks for it (ENOSPC, EIO, a short write, a failed barrier):
// a write refused so leaves the file as the shadow has it, and so does a
// new run's start (which replays the journal) after it, unless the file was
// changed behind the store's back since the input began.
//
// Input steps (fields little-endian; a short input reads as zeros):
//   tag < 0xE7   message: u16 size (taken modulo 261), then its bytes
//   0xE7         a new run whose writes go in place, without the journal /
//                through it again
//   0xE8..0xEF   the next write's u8-th store operation fails: ENOSPC, EIO,
//                a short write, a failed barrier (tag & 3)
//   0xF0..0xF2   set the file's size: u32 size
//   0xF3         put a directory at the path
//   0xF4..0xF7   remove what is at the path
//   0xF8..0xFB   a new run that forgets the file name (as when no -f was
//                given) / names it again
//   0xFC..0xFD   the firmware stops reading replies: every send fails
//   0xFE..0xFF   a fresh endpoint that the firmware reads again
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "link/messages.h"
#include "service/flash_store.h"
#include "service/fs_ops.h"
#include "service/service.h"

using fuzz::Bytes;

namespace {

// Offsets and sizes take their whole 32-bit range: a file extended to 4 GiB
// is a hole (on /dev/shm as on disk), so the shadow below is sparse too, and
// the file check reads only what it must.

// The whole file is compared byte for byte up to this size; beyond it only
// the size and the pages the shadow holds.
constexpr uint64_t FULL_CHECK_LIMIT = 1 << 20;

constexpr size_t PAGE = 4096;

// Storage a large file may take beyond its written pages (file systems keep
// some blocks of their own).
constexpr uint64_t SLACK_PAGES = 16;

// What the flash file must hold: its size and the pages with bytes written
// into them; every other byte below the size is zero.
struct Shadow {
    bool is_dir = false;  // a directory at the path, not a file
    bool exists = false;
    uint64_t size = 0;
    std::map<uint64_t, std::array<uint8_t, PAGE>> pages;

    uint8_t at(uint64_t pos) const {
        if (!exists || pos >= size)
            return 0;
        auto page = pages.find(pos / PAGE);
        return page == pages.end() ? 0 : page->second[pos % PAGE];
    }
    void put(uint64_t pos, uint8_t value) {
        auto [page, added] = pages.try_emplace(pos / PAGE);
        if (added)
            page->second.fill(0);
        page->second[pos % PAGE] = value;
        if (pos >= size)
            size = pos + 1;
    }
    void resize(uint64_t new_size) {
        // Bytes cut off read as zeros if the file grows again.
        for (auto page = pages.lower_bound(new_size / PAGE); page != pages.end();) {
            uint64_t first = page->first * PAGE;
            if (first >= new_size) {
                page = pages.erase(page);
                continue;
            }
            std::fill(page->second.begin() + static_cast<long>(new_size - first),
                      page->second.end(), 0);
            ++page;
        }
        size = new_size;
    }
    void remove() {
        is_dir = false;
        exists = false;
        size = 0;
        pages.clear();
    }
};

int g_firmware_fd = -1;  // the firmware's end of the service endpoint
EptHandle g_endpoint{};
Service g_service;  // its thread never runs: each message is handed to it here
std::string g_dir;
std::string g_path;
Shadow g_shadow;
bool g_named = true;  // the store's settings name g_path (else no file)
bool g_deaf = false;  // the firmware has stopped reading replies
fuzz::ErrCapture g_err;
size_t g_step = 0;

// The failure armed for the next write: which seam call (from 0) and how.
enum class Failure : uint8_t { NO_SPACE, IO_ERROR, SHORT_WRITE, FAILED_SYNC };
bool g_armed = false;
bool g_injecting = false;  // a write with the failure armed is being served
bool g_injected = false;   // and the failure was made
Failure g_failure = Failure::NO_SPACE;
int g_fail_at = 0;
int g_calls = 0;
int g_refuse_fd = -1;           // a short write's next write on it finds no room
bool g_changed_behind = false;  // the file was changed behind the store's back in this input

bool fails_now(bool is_write, bool is_sync) {
    if (!g_injecting || g_injected || g_calls++ != g_fail_at)
        return false;
    if ((g_failure == Failure::SHORT_WRITE && !is_write) ||
        (g_failure == Failure::FAILED_SYNC && !is_sync))
        return false;
    g_injected = true;
    errno = g_failure == Failure::NO_SPACE ? ENOSPC : EIO;
    return true;
}

int fz_open(const char* path, int flags, mode_t mode) {
    return fails_now(false, false) ? -1 : SYSTEM_FS_OPS.open(path, flags, mode);
}
int fz_close(int fd) {
    bool fail = fails_now(false, false);
    int r = SYSTEM_FS_OPS.close(fd);
    return fail ? -1 : r;
}
ssize_t fz_pwrite(int fd, const void* buf, size_t n, off_t offset) {
    if (fd == g_refuse_fd) {
        g_refuse_fd = -1;
        errno = ENOSPC;
        return -1;
    }
    if (!fails_now(true, false))
        return SYSTEM_FS_OPS.pwrite(fd, buf, n, offset);
    if (g_failure != Failure::SHORT_WRITE || n < 2)
        return -1;
    g_refuse_fd = fd;
    return SYSTEM_FS_OPS.pwrite(fd, buf, n / 2, offset);
}
ssize_t fz_write(int fd, const void* buf, size_t n) {
    return fails_now(true, false) ? -1 : SYSTEM_FS_OPS.write(fd, buf, n);
}
int fz_ftruncate(int fd, off_t size) {
    return fails_now(false, false) ? -1 : SYSTEM_FS_OPS.ftruncate(fd, size);
}
int fz_fallocate(int fd, int mode, off_t offset, off_t len) {
    return fails_now(false, false) ? -1 : SYSTEM_FS_OPS.fallocate(fd, mode, offset, len);
}
int fz_rename(const char* from, const char* to) {
    return fails_now(false, false) ? -1 : SYSTEM_FS_OPS.rename(from, to);
}
int fz_unlink(const char* path) {
    return fails_now(false, false) ? -1 : SYSTEM_FS_OPS.unlink(path);
}
int fz_fsync(int fd) { return fails_now(false, true) ? -1 : SYSTEM_FS_OPS.fsync(fd); }
int fz_fdatasync(int fd) { return fails_now(false, true) ? -1 : SYSTEM_FS_OPS.fdatasync(fd); }

const FsOps FUZZ_FS_OPS = {fz_open,      fz_close,  fz_write,  fz_pwrite, fz_ftruncate,
                           fz_fallocate, fz_rename, fz_unlink, fz_fsync,  fz_fdatasync};

// A MAC address that is not the built-in one, so that replies must take it
// from the service's settings.
constexpr std::array<uint8_t, MAC_SIZE> FUZZ_MAC{0x02, 0xA5, 0x5A, 0x00, 0xFF, 0x81};

// The name is a setting of the store's: it takes effect at the next start.
void name_file(bool named) {
    g_named = named;
    std::array<char, FLASH_PATH_SIZE>& path = g_service.settings.store.flash_path;
    path.fill(0);
    if (named)
        memcpy(path.data(), g_path.c_str(), g_path.size());
}

void start_store() { flash_store_start(&g_service.store, g_service.settings.store); }

// Whatever is at the path goes: a file or a directory, and the journal.
void clear_path() {
    if (unlink(g_path.c_str()) != 0 && errno == EISDIR)
        rmdir(g_path.c_str());
    unlink((g_path + ".journal").c_str());
}

void cleanup() {
    clear_path();
    rmdir(g_dir.c_str());
}

// The service endpoint, anew: a socket pair whose firmware end reads.
void connect_endpoint() {
    if (g_firmware_fd >= 0) {
        close(g_firmware_fd);
        close(g_endpoint.fd);
    }
    int fds[2];
    fuzz::message_pair(fds);
    // Non-blocking, as the service start makes its endpoint.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    g_endpoint.fd = fds[0];
    g_service.thread.channel = &g_endpoint;
    g_firmware_fd = fds[1];
    g_deaf = false;
}

// The file's existence and size as they are, compared with the shadow.
// False when there is no file.
bool check_size(const char* after) {
    struct stat st {};
    if (stat(g_path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            fuzz::fail("step %zu (%s): stat: %s", g_step, after, strerror(errno));
        if (g_shadow.exists || g_shadow.is_dir)
            fuzz::fail("step %zu (%s): the flash file is gone", g_step, after);
        return false;
    }
    if (g_shadow.is_dir != S_ISDIR(st.st_mode))
        fuzz::fail("step %zu (%s): a %s at the path, expected a %s", g_step, after,
                   S_ISDIR(st.st_mode) ? "directory" : "file",
                   g_shadow.is_dir ? "directory" : "file");
    if (g_shadow.is_dir)
        return false;
    if (!g_shadow.exists)
        fuzz::fail("step %zu (%s): a flash file appeared (%lld bytes)", g_step, after,
                   static_cast<long long>(st.st_size));
    if (static_cast<uint64_t>(st.st_size) != g_shadow.size)
        fuzz::fail("step %zu (%s): the file has %lld bytes, expected %llu", g_step, after,
                   static_cast<long long>(st.st_size),
                   static_cast<unsigned long long>(g_shadow.size));
    // Zeros before a write far beyond the end must be a hole: the storage a
    // large file takes is about the pages written, whatever its size.
    uint64_t stored = static_cast<uint64_t>(st.st_blocks) * 512;
    if (g_shadow.size > FULL_CHECK_LIMIT && stored > (g_shadow.pages.size() + SLACK_PAGES) * PAGE)
        fuzz::fail(
            "step %zu (%s): a file of %llu bytes takes %llu bytes of storage for %zu pages written",
            g_step, after, static_cast<unsigned long long>(g_shadow.size),
            static_cast<unsigned long long>(stored), g_shadow.pages.size());
    return true;
}

// The file as it is, compared with the shadow.
void check_file(const char* after) {
    if (!check_size(after))
        return;
    int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fuzz::fail("step %zu: open for the check: %s", g_step, strerror(errno));
    static const std::array<uint8_t, PAGE> ZEROS{};
    std::array<uint8_t, PAGE> got;
    auto check_page = [&](uint64_t index) {
        uint64_t first = index * PAGE;
        size_t n = static_cast<size_t>(std::min<uint64_t>(PAGE, g_shadow.size - first));
        ssize_t r = pread(fd, got.data(), n, static_cast<off_t>(first));
        if (r != static_cast<ssize_t>(n))
            fuzz::fail("step %zu: pread for the check gave %zd of %zu", g_step, r, n);
        auto page = g_shadow.pages.find(index);
        const uint8_t* want = page == g_shadow.pages.end() ? ZEROS.data() : page->second.data();
        if (memcmp(got.data(), want, n) == 0)
            return;
        size_t i = 0;
        while (got[i] == want[i])
            ++i;
        fuzz::fail("step %zu (%s): file byte %llu is %02x, expected %02x", g_step, after,
                   static_cast<unsigned long long>(first + i), got[i], want[i]);
    };
    if (g_shadow.size <= FULL_CHECK_LIMIT) {
        for (uint64_t index = 0; index * PAGE < g_shadow.size; ++index)
            check_page(index);
    } else {
        for (const auto& [index, page] : g_shadow.pages)
            if (index * PAGE < g_shadow.size)
                check_page(index);
    }
    close(fd);
}

// What one message must be answered with, and what it must leave on
// standard error.
struct Expected {
    Bytes reply;
    std::string err_prefix;     // the start of the only line printed; empty: nothing
    bool stores = false;        // an acknowledged write: the shadow takes its data
    bool err_optional = false;  // the line may also be missing
};

Bytes status(uint32_t value) {
    Bytes out(4);
    fuzz::put_le32(out.data(), value);
    return out;
}

Expected expect_read(const Bytes& msg) {
    uint32_t offset = fuzz::le32(&msg[7]);
    uint32_t length = fuzz::le32(&msg[11]);
    if (length > NVM_MAX_DATA)
        return {status(IPC_STATUS_REFUSED), ""};
    Bytes reply(msg.begin(), msg.begin() + NVM_HEADER_SIZE);
    reply[4] = NVM_OP_READ_REPLY;
    // Without a name no file is read: zeros.
    for (uint32_t i = 0; i < length; ++i)
        reply.push_back(g_named ? g_shadow.at(uint64_t{offset} + i) : 0);
    // A directory holds no data; whether it counts as a file that cannot
    // be opened or one that cannot be read is the store's choice.
    if (g_named && g_shadow.is_dir)
        return {reply, "Error reading file: ", false, true};
    // The range reaches past the end of a file that is there: reported.
    bool short_read = g_named && g_shadow.exists && length > 0 && offset <= g_shadow.size &&
                      uint64_t{offset} + length > g_shadow.size;
    return {reply, short_read ? "Error reading file: " : ""};
}

Expected expect_write(const Bytes& msg) {
    uint32_t length = fuzz::le32(&msg[11]);
    // A write must carry all its data bytes.
    if (length > NVM_MAX_DATA || msg.size() < NVM_HEADER_SIZE + length)
        return {status(IPC_STATUS_REFUSED), ""};
    if (!g_named)
        return {status(IPC_STATUS_REFUSED), "Unable to open file: No such file or directory\n"};
    if (g_shadow.is_dir)
        return {status(IPC_STATUS_REFUSED), "Unable to open file: "};
    return {status(IPC_STATUS_DONE), "", true};
}

void store(const Bytes& msg) {
    uint32_t offset = fuzz::le32(&msg[7]);
    uint32_t length = fuzz::le32(&msg[11]);
    if (!g_shadow.exists) {
        g_shadow.exists = true;
        g_shadow.size = 0;
    }
    if (offset > g_shadow.size)
        g_shadow.resize(offset);
    for (uint32_t i = 0; i < length; ++i)
        g_shadow.put(uint64_t{offset} + i, msg[NVM_HEADER_SIZE + i]);
}

Expected expect(const Bytes& msg) {
    if (msg.size() < MIN_REQUEST_SIZE)
        return {status(IPC_STATUS_REFUSED), ""};
    switch (fuzz::le32(msg.data())) {
        case IPC_CMD_NVM:
            // Offset and length must have arrived (a choice of this service).
            if (msg.size() < NVM_HEADER_SIZE)
                return {status(IPC_STATUS_REFUSED), ""};
            if (msg[4] == NVM_OP_READ)
                return expect_read(msg);
            if (msg[4] == NVM_OP_WRITE)
                return expect_write(msg);
            return {status(IPC_STATUS_REFUSED), ""};
        case IPC_CMD_MAC_REQUEST: {
            Bytes reply = status(IPC_CMD_MAC_REPLY);
            reply.insert(reply.end(), FUZZ_MAC.begin(), FUZZ_MAC.end());
            return {reply, ""};
        }
        default:
            return {status(IPC_STATUS_REFUSED), ""};
    }
}

void run_message(const Bytes& msg) {
    Expected want = expect(msg);
    // As a read hands it over: in a buffer of its own, never a null pointer.
    std::array<uint8_t, IPC_MAX_MSG> arrived{};
    std::copy(msg.begin(), msg.end(), arrived.begin());
    bool write = msg.size() >= 5 && fuzz::le32(msg.data()) == IPC_CMD_NVM && msg[4] == NVM_OP_WRITE;
    g_injecting = g_armed && write && !g_deaf;
    g_injected = false;
    g_calls = 0;
    g_refuse_fd = -1;
    if (g_injecting)
        g_armed = false;
    g_err.clear();
    service_handle_message(&g_service, arrived.data(), static_cast<int32_t>(msg.size()));
    g_injecting = false;
    std::string err = g_err.text();
    // Formatted only for a report (it costs more than the step's checks).
    auto sent_text = [&] { return fuzz::hex(msg); };
    // Refused for the failure made: nothing stored, one line of its own.
    if (g_injected) {
        std::vector<Bytes> replies = fuzz::drain(g_firmware_fd);
        if (replies.size() != 1)
            fuzz::fail("step %zu: %zu replies to [%s] with a failure injected", g_step,
                       replies.size(), sent_text().c_str());
        if (replies[0] == status(IPC_STATUS_REFUSED)) {
            bool worded = err.rfind("Error writing to file: ", 0) == 0 ||
                          err.rfind("Unable to open file: ", 0) == 0;
            if (!worded || err.find('\n') != err.size() - 1)
                fuzz::fail("step %zu: [%s] refused for an injected failure printed \"%s\"", g_step,
                           sent_text().c_str(), err.c_str());
            // The write's open creates a missing file before anything can
            // fail, as a creating open does: an empty file may stay.
            struct stat st {};
            if (!g_shadow.exists && !g_shadow.is_dir && stat(g_path.c_str(), &st) == 0 &&
                st.st_size == 0) {
                g_shadow.exists = true;
                g_shadow.size = 0;
            }
            check_file("a write refused for an injected failure");
        } else if (replies[0] == want.reply && want.stores) {
            store(msg);  // the failure hit what the store may let pass (a close)
            check_file("a write acknowledged despite an injected failure");
        } else {
            fuzz::fail("step %zu: [%s] answered [%s] with a failure injected", g_step,
                       sent_text().c_str(), fuzz::hex(replies[0]).c_str());
        }
        // A new run starts from the files as they are: the journal's
        // records must leave the file as the shadow has it. (After a change
        // behind the store's back, replaying the writes it recorded before
        // may undo that change, as after any crash: not checked then.)
        if (!g_changed_behind) {
            start_store();
            check_file("a new run's start after an injected failure");
        }
        return;
    }

    if (g_deaf) {
        // Nothing can be read back; the reply's failed send is reported,
        // by the link and by the service (whose line ends in "\r\n" only
        // while a terminal is raw, and none is here).
        static const std::string SEND_FAILED =
            "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n"
            "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n";
        if (err.size() < SEND_FAILED.size() ||
            err.compare(err.size() - SEND_FAILED.size(), SEND_FAILED.size(), SEND_FAILED) != 0)
            fuzz::fail("step %zu: [%s] could not be answered, but it printed \"%s\"", g_step,
                       sent_text().c_str(), err.c_str());
        err.resize(err.size() - SEND_FAILED.size());
    } else {
        std::vector<Bytes> replies = fuzz::drain(g_firmware_fd);
        if (replies.size() != 1)
            fuzz::fail("step %zu: %zu replies to [%s]", g_step, replies.size(),
                       sent_text().c_str());
        if (replies[0] != want.reply) {
            // Say so plainly when a refused write changed the file anyway.
            if (replies[0] == status(IPC_STATUS_REFUSED))
                check_file("a refused message");
            fuzz::fail("step %zu: [%s] answered [%s], expected [%s]; stderr \"%s\"", g_step,
                       sent_text().c_str(), fuzz::hex(replies[0]).c_str(),
                       fuzz::hex(want.reply).c_str(), err.c_str());
        }
    }
    bool err_ok;
    if (want.err_prefix.empty())
        err_ok = err.empty();
    else if (want.err_optional && err.empty())
        err_ok = true;
    else
        err_ok = err.compare(0, want.err_prefix.size(), want.err_prefix) == 0 &&
                 err.find('\n') == err.size() - 1;
    if (!err_ok)
        fuzz::fail("step %zu: [%s] printed \"%s\", expected %s\"%s\"", g_step, sent_text().c_str(),
                   err.c_str(), want.err_prefix.empty() ? "" : "a line starting ",
                   want.err_prefix.c_str());
    if (want.stores)
        store(msg);
    // Only a write request opens the file for writing: after it every byte
    // is compared; after any other NVM message the size shows that nothing
    // was added. Other messages never reach the store.
    bool nvm = msg.size() >= 5 && fuzz::le32(msg.data()) == IPC_CMD_NVM;
    if (nvm && msg[4] == NVM_OP_WRITE)
        check_file("a write request");
    else if (nvm)
        check_size("an NVM message");
}

void set_size(uint32_t size) {
    if (g_shadow.is_dir) {
        clear_path();
        g_shadow.remove();
    }
    int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        fuzz::fail("setting the file's size: %s", strerror(errno));
    close(fd);
    if (!g_shadow.exists) {
        g_shadow.exists = true;
        g_shadow.size = 0;
    }
    g_shadow.resize(size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/dev/shm/ecat-fuzz-XXXXXX";
    char fallback[] = "/tmp/ecat-fuzz-XXXXXX";
    const char* made = mkdtemp(dir);
    if (made == nullptr)
        made = mkdtemp(fallback);
    if (made == nullptr) {
        perror("mkdtemp");
        abort();
    }
    g_dir = made;
    g_path = g_dir + "/flash.bin";
    if (g_path.size() >= FLASH_PATH_SIZE)
        abort();
    atexit(cleanup);

    // A reply to a firmware that stopped reading fails with EPIPE, not a
    // signal: the stand-in sets this up in rpmsg_char_init.
    signal(SIGPIPE, SIG_IGN);
    connect_endpoint();
    g_service.settings.mac_address = FUZZ_MAC;
    g_service.settings.store.fs = FUZZ_FS_OPS;
    g_err.install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input starts with no flash file under its name and a firmware
    // that reads its replies.
    clear_path();
    g_shadow.remove();
    name_file(true);
    if (g_deaf)
        connect_endpoint();
    g_armed = false;
    g_changed_behind = false;
    g_service.settings.store.store_in_place = false;
    start_store();

    fuzz::Input in{data, size};
    for (g_step = 0; !in.empty(); ++g_step) {
        uint8_t tag = in.byte();
        if (tag >= 0xF0 && tag <= 0xF7)
            g_changed_behind = true;
        if (tag == 0xE7) {
            // The way writes are stored is a run's: it changes between runs
            // (a stop that empties the journal, a start), never under
            // records still pending, which writes in place would then
            // contradict at the next start's replay.
            flash_store_stop(&g_service.store);
            bool& in_place = g_service.settings.store.store_in_place;
            in_place = !in_place;
            start_store();
        } else if (tag >= 0xE8 && tag <= 0xEF) {
            g_armed = true;
            g_failure = static_cast<Failure>(tag & 3);
            g_fail_at = in.byte();
        } else if (tag >= 0xF0 && tag <= 0xF2) {
            set_size(in.u32());
            check_file("setting its size");
        } else if (tag == 0xF3) {
            clear_path();
            if (mkdir(g_path.c_str(), 0700) != 0)
                fuzz::fail("mkdir: %s", strerror(errno));
            g_shadow.remove();
            g_shadow.is_dir = true;
        } else if (tag >= 0xF4 && tag <= 0xF7) {
            clear_path();
            g_shadow.remove();
        } else if (tag >= 0xF8 && tag <= 0xFB) {
            // A run of its own, as for the program, whose file is named at
            // its start.
            flash_store_stop(&g_service.store);
            name_file(!g_named);
            start_store();
        } else if (tag >= 0xFC && tag <= 0xFD) {
            shutdown(g_firmware_fd, SHUT_RD);
            g_deaf = true;
        } else if (tag >= 0xFE) {
            connect_endpoint();
        } else {
            size_t len = in.u16() % (IPC_MAX_MSG + 1);
            run_message(in.take(len));
        }
    }
    return 0;
}
