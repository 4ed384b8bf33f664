// The flash file's journal, end to end on the real binary: its header and
// records as bytes on disk, what a run finds in it after a crash (whole
// records of the header's generation applied, torn ones, older
// generations' and random bytes ignored; a journal of the earlier layout
// applied once), a write that survives the program's kill, a replay that
// fails and is tried again, its bounded size, and the notice for a device
// flash file without one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "exec_target.h"
#include "service_fixture.h"

namespace {

constexpr size_t JOURNAL_BYTES = 65 * 512;  // the header's sector, then 64 slots of one sector each
constexpr size_t LEGACY_BYTES = 64 * 512;   // the earlier layout: 64 slots, no header

const std::string DEVICE_NOTICE =
    "WARNING: Flash file is a device without --journal, writes to it are not atomic\n";

// Headers: "JRDH", CRC-32 of what follows it, version 2, reserved, and
// the generation (1, 2, 3).
const Bytes HEADER_1 =
    hex("4a 52 44 48 a8 6e b1 a7 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
const Bytes HEADER_2 =
    hex("4a 52 44 48 4b 69 3e 29 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
const Bytes HEADER_3 =
    hex("4a 52 44 48 d5 69 94 e5 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00");
// A write record: "JRC2", CRC-32 of what follows it, generation 1, seq 0,
// size 10, offset 4, length 3, kind 1 (write), then the bytes a1 a2 a3.
const Bytes RECORD_A =
    hex("4a 52 43 32 4a 00 76 0c 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "0a 00 00 00 00 00 00 00 04 00 00 00 03 00 01 00 a1 a2 a3");
// Generation 1, seq 1, size 12, offset 8, length 4: b1 b2 b3 b4.
const Bytes RECORD_B =
    hex("4a 52 43 32 78 84 af 04 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
        "0c 00 00 00 00 00 00 00 08 00 00 00 04 00 01 00 b1 b2 b3 b4");
// The same two writes in the earlier layout: "JRNL", CRC-32, seq, size,
// offset, length, kind, no generation.
const Bytes LEGACY_A =
    hex("4a 52 4e 4c 06 12 6a d0 00 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00"
        "04 00 00 00 03 00 01 00 a1 a2 a3");
const Bytes LEGACY_B =
    hex("4a 52 4e 4c d1 95 19 7b 01 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00"
        "08 00 00 00 04 00 01 00 b1 b2 b3 b4");

Bytes read_reply(uint32_t offset, uint32_t length, const Bytes& data) {
    return cat({hex("91 01 00 00 01 00 00"), le32(offset), le32(length), data});
}

// A journal: the header in its sector, then the given slot contents from
// slot 0 on.
Bytes journal_of(const Bytes& header, std::initializer_list<Bytes> slots) {
    Bytes out(JOURNAL_BYTES, 0);
    std::copy(header.begin(), header.end(), out.begin());
    size_t at = 512;
    for (const Bytes& slot : slots) {
        std::copy(slot.begin(), slot.end(), out.begin() + static_cast<long>(at));
        at += 512;
    }
    return out;
}

// A journal of the earlier layout: 64 slots from offset 0, no header.
Bytes legacy_of(std::initializer_list<Bytes> slots) {
    Bytes out(LEGACY_BYTES, 0);
    size_t at = 0;
    for (const Bytes& slot : slots) {
        std::copy(slot.begin(), slot.end(), out.begin() + static_cast<long>(at));
        at += 512;
    }
    return out;
}

// The first n bytes (fewer when there are not so many).
Bytes first(const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

// bytes with the first sector's start replaced by header.
Bytes with_header(Bytes bytes, const Bytes& header) {
    std::fill(bytes.begin(), bytes.begin() + 512, 0);
    std::copy(header.begin(), header.end(), bytes.begin());
    return bytes;
}

// A journal as the program leaves one: this user's, mode 0600.
void set_journal(const std::string& path, const Bytes& content) {
    set_file(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// The file's size, -1 when there is none.
long long size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Starts the run on a 10-byte flash file and writes a1 a2 a3 at offset 4,
// the write that RECORD_A records.
void start_and_write_a(ServedRun& s) {
    set_file(s.flash_path, counting(10, 0x10));
    s.start();
    ASSERT_TRUE(s.handshake());
    std::optional<Bytes> reply = s.ask(nvm(2, 4, 3, hex("a1 a2 a3")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
}

// A write is recorded in the journal beside the flash file before it is
// acknowledged: 0600, a header of generation 1 and 64 empty slots written
// out, the record in slot 0; a clean end empties it again by its header
// alone: generation 2, under which the record left in its slot never
// counts.
TEST(Journal, WriteIsRecordedBesideTheFlashFile) {
    ServedRun s;
    const std::string journal = s.flash_path + ".journal";
    ASSERT_NO_FATAL_FAILURE(start_and_write_a(s));
    struct stat st {};
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Bytes bytes = file_bytes(journal);
    ASSERT_EQ(bytes.size(), JOURNAL_BYTES);
    EXPECT_EQ(to_hex(first(bytes, 1024)), to_hex(first(journal_of(HEADER_1, {RECORD_A}), 1024)));
    EXPECT_TRUE(bytes == journal_of(HEADER_1, {RECORD_A})) << "bytes beyond the first record";
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "10 11 12 13 a1 a2 a3 17 18 19");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    // At the end of the run the flash file holds it all: the journal is
    // emptied, so that it replays nothing over what is done to the file
    // before the next run.
    EXPECT_EQ(to_hex(first(file_bytes(journal), 32)), to_hex(cat({HEADER_2, Bytes(8, 0)})));
    EXPECT_TRUE(file_bytes(journal) == journal_of(HEADER_2, {RECORD_A}))
        << "more than the header changed";
}

// Killed at once after the acknowledgement, the program leaves the write
// where the next run finds it.
TEST(Journal, WriteSurvivesAKillAfterItsAcknowledgement) {
    ServedRun s;
    set_file(s.flash_path, counting(600, 0));
    s.start();
    ASSERT_TRUE(s.handshake());
    const Bytes DATA = counting(245, 0x40);  // across the sector boundary at 512
    std::optional<Bytes> reply = s.ask(nvm(2, 400, 245, DATA));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    ASSERT_EQ(kill(s.run->pid(), SIGKILL), 0);
    EXPECT_EQ(s.run->wait_exit(), 128 + SIGKILL);

    ServedRun next;
    next.start({"-m", "00:11:22:33:44:55", "-f", s.flash_path});
    ASSERT_TRUE(next.handshake());
    reply = next.ask(nvm(0, 400, 245));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(read_reply(400, 245, DATA)));
    EXPECT_EQ(next.quit(), 0);
    EXPECT_EQ(next.run->err(), "");
    EXPECT_EQ(size_of(s.flash_path), 645);
}

// After a crash the journal holds a whole record and one torn in the
// middle (its last data bytes never reached the disk): the run applies the
// first before it serves anything, ignores the second, and empties the
// journal with the next generation's header. Records of an older
// generation are never applied. A journal of the earlier layout (no
// header) is applied the same way at its first start and gets a header.
TEST(Journal, WholeRecordsAreAppliedAtStartAndTornOnesIgnored) {
    struct Case {
        const char* name;
        Bytes journal;
        std::string image;
        Bytes after;  // the journal the run leaves
    };
    Bytes torn(RECORD_B.begin(), RECORD_B.end() - 2);
    torn.insert(torn.end(), 2, 0);
    Bytes legacy_torn(LEGACY_B.begin(), LEGACY_B.end() - 2);
    legacy_torn.insert(legacy_torn.end(), 2, 0);
    const std::string A = "10 11 12 13 a1 a2 a3 17 18 19";
    const std::string BOTH = "10 11 12 13 a1 a2 a3 17 b1 b2 b3 b4";
    const std::string NONE = "10 11 12 13 14 15 16 17 18 19";
    const Case cases[] = {
        {"whole, then torn", journal_of(HEADER_1, {RECORD_A, torn}), A,
         journal_of(HEADER_2, {RECORD_A, torn})},
        {"torn, then whole", journal_of(HEADER_1, {torn, RECORD_A}), A,
         journal_of(HEADER_2, {torn, RECORD_A})},
        // Both whole, written in the other order of slots: applied by
        // their sequence numbers (b grows the file to 12 bytes).
        {"both whole", journal_of(HEADER_1, {RECORD_B, Bytes{}, RECORD_A}), BOTH,
         journal_of(HEADER_2, {RECORD_B, Bytes{}, RECORD_A})},
        // A clear made these records stale: the header moved on.
        {"records of an older generation", journal_of(HEADER_3, {RECORD_A, RECORD_B}), NONE,
         journal_of(HEADER_3, {RECORD_A, RECORD_B})},
        {"a record cut short by the file's end",
         first(journal_of(HEADER_1, {RECORD_A}), 512 + RECORD_A.size() - 1), NONE,
         first(journal_of(HEADER_1, {RECORD_A}), 512 + RECORD_A.size() - 1)},
        {"the earlier layout, whole then torn", legacy_of({LEGACY_A, legacy_torn}), A,
         with_header(legacy_of({LEGACY_A, legacy_torn}), HEADER_1)},
        {"the earlier layout, both whole", legacy_of({LEGACY_B, Bytes{}, LEGACY_A}), BOTH,
         with_header(legacy_of({LEGACY_B, Bytes{}, LEGACY_A}), HEADER_1)},
        {"the earlier layout, a record cut short", Bytes(LEGACY_B.begin(), LEGACY_B.end() - 1),
         NONE, Bytes(LEGACY_B.begin(), LEGACY_B.end() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun s;
        set_file(s.flash_path, counting(10, 0x10));
        ASSERT_NO_FATAL_FAILURE(set_journal(s.flash_path + ".journal", c.journal));
        s.start();
        ASSERT_TRUE(s.handshake());
        std::optional<Bytes> reply = s.ask(nvm(0, 0, 12));
        ASSERT_TRUE(reply);
        Bytes image = hex(c.image);
        Bytes expected = image;
        expected.resize(12, 0);
        EXPECT_EQ(to_hex(*reply), to_hex(read_reply(0, 12, expected)));
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(to_hex(file_bytes(s.flash_path)), c.image);
        // A 10-byte file read for 12: the short read's own line.
        EXPECT_EQ(s.run->err(),
                  image.size() < 12
                      ? "Error reading file: 12 bytes at offset 0 reach past its end (" +
                            std::to_string(image.size()) + " bytes)\n"
                      : "");
        Bytes journal = file_bytes(s.flash_path + ".journal");
        EXPECT_EQ(to_hex(first(journal, 32)), to_hex(first(c.after, 32)));
        EXPECT_TRUE(journal == c.after) << "the journal left is not the one expected";
    }
}

// A replay that fails at start (the record beyond the file-size limit the
// program was started with) leaves the journal as it is, says so once, and
// refuses every read and write until a replay succeeds: once the limit is
// raised, the next request replays, and is served. The new record numbers
// on above every record the journal held.
TEST(Journal, AReplayThatFailsHoldsEveryRequestUntilItSucceeds) {
    // Generation 1, seq 1, size 5004, offset 5000, length 4: c1 c2 c3 c4.
    const Bytes RECORD_C =
        hex("4a 52 43 32 db 74 6d c8 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
            "8c 13 00 00 00 00 00 00 88 13 00 00 04 00 01 00 c1 c2 c3 c4");
    ServedRun s;
    set_file(s.flash_path, counting(10, 0x10));
    const std::string journal = s.flash_path + ".journal";
    const Bytes JOURNAL = journal_of(HEADER_1, {RECORD_A, RECORD_C});
    ASSERT_NO_FATAL_FAILURE(set_journal(journal, JOURNAL));
    std::vector<std::string> args = {"--fsize=4096:unlimited"};
    for (const std::string& word : target_command(ECAT_COMPANION_BIN))
        args.push_back(word);
    for (const char* word : {"-m", "00:11:22:33:44:55", "-f"})
        args.push_back(word);
    args.push_back(s.flash_path);
    launch(s, "/usr/bin/prlimit", args);
    ASSERT_TRUE(s.handshake());
    const std::string FAILED =
        "Error replaying journal: File too large; NVM reads and writes are refused until it is "
        "replayed\n";
    ASSERT_TRUE(s.run->wait_for_err(FAILED)) << s.run->err();
    for (const Bytes& request : {nvm(0, 4, 3), nvm(2, 0, 2, hex("ee ee")), nvm(0, 0, 1)}) {
        std::optional<Bytes> reply = s.ask(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
    }
    EXPECT_TRUE(file_bytes(journal) == JOURNAL) << "the journal changed while its replay failed";
    // Applied as far as the first record: applying it again is harmless,
    // and the journal still holds both.
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "10 11 12 13 a1 a2 a3 17 18 19");

    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(s.run->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    std::optional<Bytes> reply = s.ask(nvm(0, 4, 3));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(read_reply(4, 3, hex("a1 a2 a3"))));
    reply = s.ask(nvm(2, 0, 2, hex("ee ee")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    // Generation 2 (the replay's clear), seq 2, in slot 2.
    Bytes bytes = file_bytes(journal);
    ASSERT_GE(bytes.size(), 512u * 4);
    EXPECT_EQ(to_hex(Bytes(bytes.begin() + 512 * 3, bytes.begin() + 512 * 3 + 24)),
              "4a 52 43 32 " +
                  to_hex(Bytes(bytes.begin() + 512 * 3 + 4, bytes.begin() + 512 * 3 + 8)) +
                  " 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(program_stderr(s.run->err()),
              FAILED + "Journal replayed: NVM reads and writes are served again\n");
    Bytes image = counting(10, 0x10);
    image.resize(5004, 0);
    for (auto [at, b] : {std::pair{0, 0xee},
                         {1, 0xee},
                         {4, 0xa1},
                         {5, 0xa2},
                         {6, 0xa3},
                         {5000, 0xc1},
                         {5001, 0xc2},
                         {5002, 0xc3},
                         {5003, 0xc4}})
        image[static_cast<size_t>(at)] = static_cast<uint8_t>(b);
    EXPECT_TRUE(file_bytes(s.flash_path) == image)
        << "the flash file is not the journal's writes and the new one";
}

// The same on a full disk: a small memory file system of the program's own
// (a mount namespace, root only), filled up before it starts, so that the
// replay finds no room for the record beyond the flash file's end. Once
// space comes back, the next request replays, and nothing is lost.
TEST(Journal, AReplayOnAFullDiskWaitsForSpace) {
    if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0) {
        printf("[  SKIPPED ] a full disk: needs root and a mount namespace\n");
        return;
    }
    const Bytes RECORD_C =
        hex("4a 52 43 32 db 74 6d c8 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
            "8c 13 00 00 00 00 00 00 88 13 00 00 04 00 01 00 c1 c2 c3 c4");
    ServedRun s;
    const std::string disk = s.dir.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    set_file(s.dir.file("seed.bin"), counting(10, 0x10));
    const Bytes JOURNAL = journal_of(HEADER_1, {RECORD_A, RECORD_C});
    set_file(s.dir.file("seed.journal"), JOURNAL);
    // Mounted, seeded, filled; then the program in its place.
    const std::string script =
        "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" && cp \"$2/seed.bin\" \"$1/flash.bin\" "
        "&& "
        "cp \"$2/seed.journal\" \"$1/flash.bin.journal\" && chmod 600 \"$1/flash.bin.journal\" && "
        "{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; shift 2; exec \"$@\"; }";
    std::vector<std::string> args = {"-m", "--propagation", "private", "sh", "-c", script, "sh",
                                     disk, s.dir.path()};
    for (const std::string& word : target_command(ECAT_COMPANION_BIN))
        args.push_back(word);
    for (const char* word : {"-m", "00:11:22:33:44:55", "-f"})
        args.push_back(word);
    args.push_back(disk + "/flash.bin");
    launch(s, "/usr/bin/unshare", args);
    ASSERT_TRUE(s.handshake()) << s.run->err();
    const std::string FAILED =
        "Error replaying journal: No space left on device; NVM reads and writes are refused until "
        "it is replayed\n";
    ASSERT_TRUE(s.run->wait_for_err(FAILED)) << s.run->err();
    for (const Bytes& request : {nvm(0, 4, 3), nvm(2, 0, 2, hex("ee ee"))}) {
        std::optional<Bytes> reply = s.ask(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
    }
    // The program's file system, as the program sees it.
    const std::string inside = "/proc/" + std::to_string(s.run->pid()) + "/root" + disk;
    EXPECT_TRUE(file_bytes(inside + "/flash.bin.journal") == JOURNAL) << "the journal changed";
    ASSERT_EQ(unlink((inside + "/filler").c_str()), 0);
    std::optional<Bytes> reply = s.ask(nvm(0, 4, 3));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(read_reply(4, 3, hex("a1 a2 a3"))));
    reply = s.ask(nvm(2, 0, 2, hex("ee ee")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    Bytes image = counting(10, 0x10);
    image.resize(5004, 0);
    for (auto [at, b] : {std::pair{0, 0xee},
                         {1, 0xee},
                         {4, 0xa1},
                         {5, 0xa2},
                         {6, 0xa3},
                         {5000, 0xc1},
                         {5001, 0xc2},
                         {5002, 0xc3},
                         {5003, 0xc4}})
        image[static_cast<size_t>(at)] = static_cast<uint8_t>(b);
    EXPECT_TRUE(file_bytes(inside + "/flash.bin") == image)
        << "the flash file is not the journal's writes and the new one";
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(program_stderr(s.run->err()),
              FAILED + "Journal replayed: NVM reads and writes are served again\n");
}

// A journal put beside the flash file while the program runs, by another
// user or as a link: the next write is refused with one line naming why,
// nothing is written through it, and its record is never applied.
TEST(Journal, AJournalThatIsNotThisUsersOwnIsNeverUsed) {
    struct Case {
        const char* name;
        const char* why;
        bool needs_root;
    };
    const Case cases[] = {
        {"another user's, open to all", "owned by user 65534, not by this program's user 0", true},
        {"a link to a file of this user's", "a symbolic link", false},
        {"a link to nothing", "a symbolic link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            printf("[  SKIPPED ] %s: only root can give a file to another user\n", c.name);
            continue;
        }
        ServedRun s;
        set_file(s.flash_path, counting(10, 0x10));
        s.start();
        ASSERT_TRUE(s.handshake());
        const std::string journal = s.flash_path + ".journal";
        const std::string target = s.dir.file("target");
        const Bytes CRAFTED = journal_of(HEADER_1, {RECORD_A});
        if (c.needs_root) {
            set_file(journal, CRAFTED);
            ASSERT_EQ(chmod(journal.c_str(), 0666), 0);
            ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
        } else {
            if (std::string(c.name).find("nothing") == std::string::npos) {
                ASSERT_NO_FATAL_FAILURE(set_journal(target, CRAFTED));
            }
            ASSERT_EQ(symlink(target.c_str(), journal.c_str()), 0);
        }
        std::optional<Bytes> reply = s.ask(nvm(2, 0, 2, hex("ee ee")));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
        reply = s.ask(nvm(0, 4, 3));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(read_reply(4, 3, hex("14 15 16"))));
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(),
                  std::string("Error writing to file: its journal is refused (") + c.why + ")\n");
        EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "10 11 12 13 14 15 16 17 18 19");
        if (c.needs_root) {
            EXPECT_TRUE(file_bytes(journal) == CRAFTED) << "the other user's file was written";
        } else if (access(target.c_str(), F_OK) == 0) {
            EXPECT_TRUE(file_bytes(target) == CRAFTED) << "written through the link";
        } else {
            EXPECT_EQ(errno, ENOENT) << "the link's target was made";
        }
    }
}

// A journal of random bytes holds no record: the flash file stays as it is.
TEST(Journal, RandomBytesNeverChangeTheFlashFile) {
    std::mt19937 random(17);
    for (size_t size : {size_t{100}, JOURNAL_BYTES, JOURNAL_BYTES + 300}) {
        SCOPED_TRACE(size);
        ServedRun s;
        const Bytes IMAGE = counting(3000, 0x21);
        set_file(s.flash_path, IMAGE);
        Bytes junk(size);
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(random());
        // Even where a header's, a record's or an earlier record's mark
        // and kind stand, the checks must fail.
        std::copy(HEADER_1.begin(), HEADER_1.begin() + 12, junk.begin());
        for (size_t at : {size_t{512}, size_t{1024}}) {
            if (at + 40 > size)
                continue;
            const Bytes& mark = at == 512 ? RECORD_A : LEGACY_A;
            std::copy(mark.begin(), mark.begin() + 4, junk.begin() + static_cast<long>(at));
            size_t kind = at + (at == 512 ? 38 : 30);
            junk[kind] = 1;
            junk[kind + 1] = 0;
        }
        ASSERT_NO_FATAL_FAILURE(set_journal(s.flash_path + ".journal", junk));
        s.start();
        ASSERT_TRUE(s.handshake());
        std::optional<Bytes> reply = s.ask(nvm(0, 0, 16));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply),
                  to_hex(read_reply(0, 16, Bytes(IMAGE.begin(), IMAGE.begin() + 16))));
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), "");
        EXPECT_TRUE(file_bytes(s.flash_path) == IMAGE) << "the flash file changed";
    }
}

// The journal is taken away while the program runs, removed or replaced
// by another file renamed over it: the next write is recorded in the file
// the path names now, where the next start looks for it, not in the one
// that is gone.
TEST(Journal, AJournalRemovedOrReplacedWhileRunningIsNotWrittenBlind) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        ServedRun s;
        const std::string journal = s.flash_path + ".journal";
        ASSERT_NO_FATAL_FAILURE(start_and_write_a(s));
        if (replaced) {
            ASSERT_NO_FATAL_FAILURE(set_journal(journal + ".new", Bytes(JOURNAL_BYTES, 0)));
            ASSERT_EQ(rename((journal + ".new").c_str(), journal.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(journal.c_str()), 0);
        }
        std::optional<Bytes> reply = s.ask(nvm(2, 8, 4, hex("b1 b2 b3 b4")));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(DONE));
        // The second record (seq 1, the file then 12 bytes long) in its
        // slot of the journal at the path, under a header of its own.
        Bytes bytes = file_bytes(journal);
        EXPECT_EQ(to_hex(first(bytes, 32)), to_hex(first(journal_of(HEADER_1, {}), 32)));
        EXPECT_TRUE(bytes == journal_of(HEADER_1, {Bytes{}, RECORD_B}))
            << "not the record alone in slot 1";
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.run->err(), "");
        EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "10 11 12 13 a1 a2 a3 17 b1 b2 b3 b4");
    }
}

// However many writes, the journal keeps its 64 slots: records are written
// over once the flash file itself holds them.
TEST(Journal, SizeStaysBoundedOverTenThousandWrites) {
    // A memory file system where there is one: 10,000 barriers on a disk
    // take long, and the bound is the same.
    ServedRun s;
    std::string flash = s.flash_path;
    std::string shm_dir;
    if (access("/dev/shm", W_OK) == 0) {
        shm_dir = "/dev/shm/ecat-journal-XXXXXX";
        ASSERT_NE(mkdtemp(shm_dir.data()), nullptr);
        flash = shm_dir + "/flash.bin";
    }
    set_file(flash, Bytes(8192, 0));
    s.start({"-m", "00:11:22:33:44:55", "-f", flash});
    ASSERT_TRUE(s.handshake());
    Bytes image(8192, 0);
    std::mt19937 random(5);
    long long largest = 0;
    for (int i = 0; i < 10000; ++i) {
        uint32_t length = 1 + static_cast<uint32_t>(random() % 245);
        uint32_t offset = static_cast<uint32_t>(random() % (8192 - length));
        Bytes data(length);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(random());
        std::optional<Bytes> reply = s.ask(nvm(2, offset, length, data));
        ASSERT_TRUE(reply) << "write " << i;
        ASSERT_EQ(to_hex(*reply), to_hex(DONE)) << "write " << i;
        std::copy(data.begin(), data.end(), image.begin() + offset);
        if (i % 97 == 0)
            largest = std::max(largest, size_of(flash + ".journal"));
    }
    largest = std::max(largest, size_of(flash + ".journal"));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    EXPECT_EQ(largest, static_cast<long long>(JOURNAL_BYTES));
    EXPECT_TRUE(file_bytes(flash) == image) << "the flash file is not the image of the writes";
    if (!shm_dir.empty()) {
        unlink(flash.c_str());
        unlink((flash + ".journal").c_str());
        rmdir(shm_dir.c_str());
    }
}

// A device as the flash file: without --journal its writes go in place and
// the program says so once at start; with one, it says nothing and the
// journal named takes the records.
TEST(Journal, DeviceFlashFileWithoutJournalGivesTheNotice) {
    if (access("/dev/null", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/null here";
    struct Case {
        const char* name;
        bool journal;
    };
    for (const Case& c : {Case{"without --journal", false}, Case{"with --journal", true}}) {
        SCOPED_TRACE(c.name);
        ServedRun s;
        std::vector<std::string> args = {"-m", "00:11:22:33:44:55", "-f", "/dev/null"};
        std::string journal = s.dir.file("null.journal");
        if (c.journal)
            args.insert(args.end(), {"--journal", journal});
        launch(s, ECAT_COMPANION_BIN, args);
        ASSERT_TRUE(s.handshake());
        // /dev/null ends at 0: a write of no bytes there is all it can take.
        std::optional<Bytes> reply = s.ask(nvm(2, 0, 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(DONE));
        EXPECT_EQ(s.quit(), 0);
        std::string out = s.run->out();
        size_t at = out.find(DEVICE_NOTICE);
        if (c.journal) {
            EXPECT_EQ(at, std::string::npos) << out;
            EXPECT_EQ(size_of(journal), static_cast<long long>(JOURNAL_BYTES));
            EXPECT_EQ(s.run->sleep_log(), "");
        } else {
            EXPECT_EQ(out.find("Version: 1.2.0\n" + DEVICE_NOTICE), 0u) << out;
            EXPECT_EQ(out.find(DEVICE_NOTICE, at + 1), std::string::npos) << "printed twice";
            EXPECT_EQ(size_of(journal), -1);
            EXPECT_EQ(s.run->sleep_log(), "sleep 2\n");
        }
        EXPECT_EQ(s.run->err(), "");
    }
}

}  // namespace
