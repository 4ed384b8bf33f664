// The flash file's journal, end to end on the real binary: its records as
// bytes on disk, what a run finds in it after a crash (whole records
// applied, torn or random bytes ignored), a write that survives the
// program's kill, its bounded size, and the notice for a device flash file
// without one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "service_fixture.h"

namespace {

constexpr size_t JOURNAL_BYTES = 64 * 512;  // 64 slots of one sector each

const std::string DEVICE_NOTICE =
    "WARNING: Flash file is a device without --journal, writes to it are not atomic\n";

// A write record: "JRNL", CRC-32 of what follows it, seq 0, size 10,
// offset 4, length 3, kind 1 (write), then the bytes a1 a2 a3.
const Bytes RECORD_A = hex(
    "4a 52 4e 4c 06 12 6a d0 00 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00"
    "04 00 00 00 03 00 01 00 a1 a2 a3");
// seq 1, size 12, offset 8, length 4: b1 b2 b3 b4.
const Bytes RECORD_B = hex(
    "4a 52 4e 4c d1 95 19 7b 01 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00"
    "08 00 00 00 04 00 01 00 b1 b2 b3 b4");

Bytes read_reply(uint32_t offset, uint32_t length, const Bytes& data) {
    return cat({hex("91 01 00 00 01 00 00"), le32(offset), le32(length), data});
}

// A journal of 64 slots holding the given slot contents from slot 0 on.
Bytes journal_of(std::initializer_list<Bytes> slots) {
    Bytes out(JOURNAL_BYTES, 0);
    size_t at = 0;
    for (const Bytes& slot : slots) {
        std::copy(slot.begin(), slot.end(), out.begin() + static_cast<long>(at));
        at += 512;
    }
    return out;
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
// acknowledged: 0600, its 64 empty slots written out, the record in slot 0;
// a clean end empties it again.
TEST(Journal, WriteIsRecordedBesideTheFlashFile) {
    ServedRun s;
    const std::string journal = s.flash_path + ".journal";
    ASSERT_NO_FATAL_FAILURE(start_and_write_a(s));
    struct stat st {};
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Bytes bytes = file_bytes(journal);
    ASSERT_EQ(bytes.size(), JOURNAL_BYTES);
    EXPECT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 512)),
              to_hex(cat({RECORD_A, Bytes(512 - RECORD_A.size(), 0)})));
    EXPECT_EQ(Bytes(bytes.begin() + 512, bytes.end()), Bytes(JOURNAL_BYTES - 512, 0));
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "10 11 12 13 a1 a2 a3 17 18 19");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    // At the end of the run the flash file holds it all: the journal is
    // emptied, so that it replays nothing over what is done to the file
    // before the next run.
    EXPECT_TRUE(file_bytes(journal) == Bytes(JOURNAL_BYTES, 0)) << "records left after the run";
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
// journal.
TEST(Journal, WholeRecordsAreAppliedAtStartAndTornOnesIgnored) {
    struct Case {
        const char* name;
        Bytes journal;
        std::string image;
        bool applied;  // a record was applied: the journal is then emptied
    };
    Bytes torn(RECORD_B.begin(), RECORD_B.end() - 2);
    torn.insert(torn.end(), 2, 0);
    const Case cases[] = {
        {"whole, then torn", journal_of({RECORD_A, torn}), "10 11 12 13 a1 a2 a3 17 18 19", true},
        {"torn, then whole", journal_of({torn, RECORD_A}), "10 11 12 13 a1 a2 a3 17 18 19", true},
        // Both whole, written in the other order of slots: applied by
        // their sequence numbers (b grows the file to 12 bytes).
        {"both whole", journal_of({RECORD_B, Bytes{}, RECORD_A}),
         "10 11 12 13 a1 a2 a3 17 b1 b2 b3 b4", true},
        {"a record cut short by the file's end", Bytes(RECORD_B.begin(), RECORD_B.end() - 1),
         "10 11 12 13 14 15 16 17 18 19", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRun s;
        set_file(s.flash_path, counting(10, 0x10));
        set_file(s.flash_path + ".journal", c.journal);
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
                  image.size() < 12 ? "Error reading file: 12 bytes at offset 0 reach past its end (" +
                                          std::to_string(image.size()) + " bytes)\n"
                                    : "");
        Bytes journal = file_bytes(s.flash_path + ".journal");
        if (c.applied)
            EXPECT_TRUE(journal == Bytes(JOURNAL_BYTES, 0)) << "records left in the journal";
        else
            EXPECT_TRUE(journal == c.journal) << "a journal without records was changed";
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
        // Even where a record's mark and kind stand, the check must fail.
        std::copy(RECORD_A.begin(), RECORD_A.begin() + 4, junk.begin());
        junk[30] = 1;
        junk[31] = 0;
        set_file(s.flash_path + ".journal", junk);
        s.start();
        ASSERT_TRUE(s.handshake());
        std::optional<Bytes> reply = s.ask(nvm(0, 0, 16));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(read_reply(0, 16, Bytes(IMAGE.begin(), IMAGE.begin() + 16))));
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
            set_file(journal + ".new", Bytes(JOURNAL_BYTES, 0));
            ASSERT_EQ(rename((journal + ".new").c_str(), journal.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(journal.c_str()), 0);
        }
        std::optional<Bytes> reply = s.ask(nvm(2, 8, 4, hex("b1 b2 b3 b4")));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(DONE));
        // The second record (seq 1, the file then 12 bytes long) in its
        // slot of the journal at the path.
        Bytes bytes = file_bytes(journal);
        ASSERT_EQ(bytes.size(), JOURNAL_BYTES);
        EXPECT_EQ(to_hex(Bytes(bytes.begin() + 512, bytes.begin() + 512 + RECORD_B.size())),
                  to_hex(RECORD_B));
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
