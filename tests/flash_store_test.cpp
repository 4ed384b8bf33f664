// The flash-file store, end to end on the real binary: NVM reads and writes,
// each checked in the reply's bytes and in the flash file's bytes, and the
// requests that must leave the file alone.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "exec_target.h"
#include "service_fixture.h"

namespace {

// The 15-byte header of a read reply for offset and length, reserved 00 00.
Bytes read_reply(uint32_t offset, uint32_t length, const Bytes& data) {
    return cat({hex("91 01 00 00 01 00 00"), le32(offset), le32(length), data});
}

struct Exchange {
    const char* name;
    std::optional<Bytes> file;  // content before the request; nullopt: no file
    Bytes request;
    Bytes reply;
    std::optional<Bytes> file_after;  // nullopt: no file afterwards
    std::string err;                  // what the request adds to standard error
};

// One run serves every exchange in turn; the file is set up anew before
// each request, which the store must see since it keeps nothing open.
void serve_all(const Exchange* begin, const Exchange* end) {
    ServedRun s;
    s.start();
    ASSERT_TRUE(s.handshake());
    std::string err;
    for (const Exchange* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        unlink(s.flash_path.c_str());
        if (c->file)
            set_file(s.flash_path, *c->file);
        std::optional<Bytes> reply = s.ask(c->request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(c->reply));
        struct stat st {};
        bool exists = stat(s.flash_path.c_str(), &st) == 0;
        EXPECT_EQ(exists, c->file_after.has_value());
        if (c->file_after) {
            EXPECT_EQ(to_hex(file_bytes(s.flash_path)), to_hex(*c->file_after));
        }
        err += c->err;
        EXPECT_TRUE(s.run->wait_for_err(err, 2000)) << s.run->err();
        EXPECT_EQ(s.run->err(), err);
    }
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), err);
}

// A read that reaches past the end says so (the system has no error to
// tell of an end of file).
std::string read_short(uint32_t length, uint32_t offset, size_t size) {
    return "Error reading file: " + std::to_string(length) + " bytes at offset " +
           std::to_string(offset) + " reach past its end (" + std::to_string(size) + " bytes)\n";
}
const std::string READ_EMPTY = "Error reading file: the flash file is still empty\n";

TEST(FlashStore, Reads) {
    const Bytes TEN = counting(10, 0xa0);
    const Bytes LONG = counting(300);
    const Exchange cases[] = {
        {"whole range", TEN, nvm(0, 2, 5), read_reply(2, 5, hex("a2 a3 a4 a5 a6")), TEN, ""},
        {"reserved bytes carried back", counting(20), nvm(0, 16, 4, {}, hex("a5 5a")),
         hex("91 01 00 00 01 a5 5a 10 00 00 00 04 00 00 00 10 11 12 13"), counting(20), ""},
        {"past the end", TEN, nvm(0, 0, 16), read_reply(0, 16, cat({TEN, Bytes(6, 0)})), TEN,
         read_short(16, 0, 10)},
        {"at the end", TEN, nvm(0, 10, 4), read_reply(10, 4, Bytes(4, 0)), TEN,
         read_short(4, 10, 10)},
        {"beyond the end", TEN, nvm(0, 11, 4), read_reply(11, 4, Bytes(4, 0)), TEN, ""},
        {"offset ffffffff", TEN, nvm(0, 0xffffffff, 3), read_reply(0xffffffff, 3, Bytes(3, 0)), TEN,
         ""},
        {"length 0", TEN, nvm(0, 0, 0), read_reply(0, 0, {}), TEN, ""},
        {"length 0 at the end", TEN, nvm(0, 10, 0), read_reply(10, 0, {}), TEN, ""},
        {"length 245, the longest reply", LONG, nvm(0, 1, 245),
         read_reply(1, 245, Bytes(LONG.begin() + 1, LONG.begin() + 246)), LONG, ""},
        {"length 246", LONG, nvm(0, 0, 246), REFUSED, LONG, ""},
        {"length ffffffff", LONG, nvm(0, 0, 0xffffffff), REFUSED, LONG, ""},
        {"no file", std::nullopt, nvm(0, 0, 8), read_reply(0, 8, Bytes(8, 0)), std::nullopt, ""},
        {"no file, length 0", std::nullopt, nvm(0, 4, 0), read_reply(4, 0, {}), std::nullopt, ""},
        {"empty file", Bytes{}, nvm(0, 0, 2), read_reply(0, 2, hex("00 00")), Bytes{}, READ_EMPTY},
    };
    serve_all(std::begin(cases), std::end(cases));
}

TEST(FlashStore, Writes) {
    const Bytes TEN = counting(10, 0xa0);
    const Exchange cases[] = {
        {"inside", TEN, nvm(2, 3, 2, hex("11 22")), DONE, hex("a0 a1 a2 11 22 a5 a6 a7 a8 a9"), ""},
        {"across the end", TEN, nvm(2, 8, 4, hex("11 22 33 44")), DONE,
         hex("a0 a1 a2 a3 a4 a5 a6 a7 11 22 33 44"), ""},
        {"at the end", TEN, nvm(2, 10, 3, hex("11 22 33")), DONE, cat({TEN, hex("11 22 33")}), ""},
        {"beyond the end: zeros up to the offset", TEN, nvm(2, 100, 4, hex("11 22 33 44")), DONE,
         cat({TEN, Bytes(90, 0), hex("11 22 33 44")}), ""},
        {"length 0 beyond the end", TEN, nvm(2, 20, 0), DONE, cat({TEN, Bytes(10, 0)}), ""},
        {"length 0 inside", TEN, nvm(2, 4, 0), DONE, TEN, ""},
        {"length 245, the longest request", TEN, nvm(2, 5, 245, counting(245, 7)), DONE,
         cat({Bytes(TEN.begin(), TEN.begin() + 5), counting(245, 7)}), ""},
        {"no file: created", std::nullopt, nvm(2, 3, 2, hex("11 22")), DONE, hex("00 00 00 11 22"),
         ""},
        {"length 246", TEN, cat({nvm(2, 0, 246), counting(245)}), REFUSED, TEN, ""},
        {"length ffffffff", TEN, cat({nvm(2, 0, 0xffffffff), counting(20)}), REFUSED, TEN, ""},
        // The message must carry all its data; what is missing must not be
        // made up from an earlier message.
        {"one data byte missing", TEN, nvm(2, 0, 4, hex("11 22 33")), REFUSED, TEN, ""},
        {"all data missing", TEN, nvm(2, 0, 4), REFUSED, TEN, ""},
        {"the last of 245 missing", TEN, nvm(2, 0, 245, counting(244)), REFUSED, TEN, ""},
        {"no file, data missing", std::nullopt, nvm(2, 0, 2, hex("11")), REFUSED, std::nullopt, ""},
        // Shorter than the header: offset and length did not arrive.
        {"14 bytes", TEN, hex("91 01 00 00 02 00 00 00 00 00 00 00 00 00"), REFUSED, TEN, ""},
        {"8 bytes", TEN, hex("91 01 00 00 02 00 00 00"), REFUSED, TEN, ""},
        {"read after the refusals", TEN, nvm(0, 0, 10), read_reply(0, 10, TEN), TEN, ""},
    };
    serve_all(std::begin(cases), std::end(cases));
}

// A write, then reads of what it stored, with nothing done to the file in
// between: the store neither loses nor caches anything.
TEST(FlashStore, WrittenDataIsReadBack) {
    ServedRun s;
    unlink(s.flash_path.c_str());
    launch(s, ECAT_COMPANION_BIN, {"-m", "00:11:22:33:44:55", "-f", s.flash_path});
    ASSERT_TRUE(s.handshake());
    std::optional<Bytes> reply = s.ask(nvm(2, 4, 3, hex("c1 c2 c3")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    reply = s.ask(nvm(0, 2, 6, {}, hex("77 88")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), "91 01 00 00 01 77 88 02 00 00 00 06 00 00 00 00 00 c1 c2 c3 00");
    reply = s.ask(nvm(2, 0, 2, hex("d1 d2")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    reply = s.ask(nvm(0, 0, 7));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), "91 01 00 00 01 00 00 00 00 00 00 07 00 00 00 d1 d2 00 00 c1 c2 c3");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), read_short(6, 2, 7));
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), "d1 d2 00 00 c1 c2 c3");
}

// Every write to a full device must be refused, whether the data would go
// straight in or after zero bytes that extend the file.
TEST(FlashStore, WritesThatCannotBeStoredAreRefused) {
    if (access("/dev/full", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    ServedRun s;
    s.start({"-m", "00:11:22:33:44:55", "-f", "/dev/full"});
    ASSERT_TRUE(s.handshake());
    const Bytes requests[] = {
        nvm(2, 0, 4, hex("11 22 33 44")), nvm(2, 0, 245, counting(245)),
        nvm(2, 100, 1, hex("11")),        nvm(2, 100, 0),
        nvm(2, 100000, 1, hex("11")),  // more zero bytes than a stream buffer holds
    };
    std::string err;
    for (const Bytes& request : requests) {
        SCOPED_TRACE(to_hex(Bytes(request.begin(), request.begin() + 15)));
        std::optional<Bytes> reply = s.ask(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
        err += "Error writing to file: No space left on device\n";
        EXPECT_TRUE(s.run->wait_for_err(err, 2000)) << s.run->err();
    }
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), err);
}

// A flash file that comes to be one that may only be written (mode 0200)
// while the program runs cannot be opened for reading and writing.
// Creating it anew would wipe it, so the write is refused and the file
// keeps its bytes. (At start such a file is refused with its line: the
// command line's tests.) As root, permission bits bind only once the
// capabilities that override them are dropped; setpriv does that for the
// program alone.
TEST(FlashStore, ExistingFileThatCannotBeOpenedIsLeftUntouched) {
    ServedRun s;
    const Bytes PRECIOUS = counting(16, 0x50);
    set_file(s.flash_path, PRECIOUS);
    ASSERT_EQ(chmod(s.flash_path.c_str(), 0200), 0);
    const std::vector<std::string> args = {"-m", "00:11:22:33:44:55", "-f", s.flash_path};
    int probe = open(s.flash_path.c_str(), O_RDWR);
    ASSERT_EQ(chmod(s.flash_path.c_str(), 0600), 0);
    if (probe < 0) {
        launch(s, ECAT_COMPANION_BIN, args);
    } else {
        close(probe);
        const std::string SETPRIV = "/usr/bin/setpriv";
        const std::string DROP = "--bounding-set=-dac_override,-dac_read_search";
        if (access(SETPRIV.c_str(), X_OK) != 0 ||
            system((SETPRIV + " " + DROP + " -- /bin/true").c_str()) != 0)
            GTEST_SKIP() << "permission bits do not bind here and cannot be made to";
        std::vector<std::string> wrapped = {DROP, "--"};
        for (const std::string& word : target_command(ECAT_COMPANION_BIN))
            wrapped.push_back(word);
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        // No sleep spy here: preloaded into setpriv as well, a spy built for a
        // sanitizer runtime can break it. The notice's pause is only slow.
        launch(s, SETPRIV, wrapped, false);
    }
    ASSERT_TRUE(s.handshake());
    ASSERT_EQ(chmod(s.flash_path.c_str(), 0200), 0);
    std::optional<Bytes> reply = s.ask(nvm(2, 0, 2, hex("11 22")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
    // A read cannot open it either: zeros, no message.
    reply = s.ask(nvm(0, 0, 3));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), "91 01 00 00 01 00 00 00 00 00 00 03 00 00 00 00 00 00");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "Unable to open file: Permission denied\n");
    struct stat st {};
    ASSERT_EQ(stat(s.flash_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
    ASSERT_EQ(chmod(s.flash_path.c_str(), 0600), 0);
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)), to_hex(PRECIOUS));
}

// A flash file named through a link to a file not made yet: the notice at
// start promises to create it, and the first write must do so.
TEST(FlashStore, FileNamedThroughALinkIsCreatedAtItsTarget) {
    ServedRun s;
    std::string target = s.dir.file("target.bin");
    std::string link = s.dir.file("link.bin");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    launch(s, ECAT_COMPANION_BIN, {"-m", "00:11:22:33:44:55", "-f", link});
    ASSERT_TRUE(s.handshake());
    std::optional<Bytes> reply = s.ask(nvm(2, 1, 2, hex("11 22")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
    EXPECT_EQ(to_hex(file_bytes(target)), "00 11 22");
}

// A write far beyond the end extends the file by its size alone: answered
// at once, the file 0xFFFFFF04 bytes long, zeros up to the data, and hardly
// any of it on disk.
TEST(FlashStore, FarWriteExtendsTheFileWithoutFillingIt) {
    ServedRun s;
    const Bytes TEN = counting(10, 0xa0);
    set_file(s.flash_path, TEN);
    s.start();
    ASSERT_TRUE(s.handshake());
    std::optional<Bytes> reply = s.ask(nvm(2, 0xFFFFFF00, 4, hex("11 22 33 44")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    struct stat st {};
    ASSERT_EQ(stat(s.flash_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0xFFFFFF04);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "blocks written for the zeros";
    const struct {
        uint32_t offset;
        uint32_t length;
        Bytes data;
    } reads[] = {
        {0, 12, cat({TEN, hex("00 00")})},
        {0x80000000, 8, Bytes(8, 0)},
        {0xFFFFFEFE, 6, hex("00 00 11 22 33 44")},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.offset);
        reply = s.ask(nvm(0, r.offset, r.length));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(read_reply(r.offset, r.length, r.data)));
    }
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "");
}

// Writes refused for lack of room leave the file exactly as it was, size
// and bytes: here the room is a file-size limit of 4096 bytes on the
// program (the program must not be killed by it, either). A write that
// fits is still stored.
TEST(FlashStore, RefusedWriteLeavesTheFileAsItWas) {
    const std::string PRLIMIT = "/usr/bin/prlimit";
    if (access(PRLIMIT.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no prlimit here to set a file-size limit";
    ServedRun s;
    const Bytes FILE = counting(4000, 0x31);
    set_file(s.flash_path, FILE);
    std::vector<std::string> args = {"--fsize=4096", "--"};
    for (const std::string& word : target_command(ECAT_COMPANION_BIN))
        args.push_back(word);
    args.insert(args.end(), {"-m", "00:11:22:33:44:55", "-f", s.flash_path});
    launch(s, PRLIMIT, args, false);
    ASSERT_TRUE(s.handshake());
    const std::string TOO_LARGE = "Error writing to file: File too large\n";
    const struct {
        const char* name;
        Bytes request;
    } refused[] = {
        {"over the end and the limit", nvm(2, 3990, 245, counting(245, 0xc0))},
        {"zeros up to beyond the limit", nvm(2, 5000, 0)},
        {"zeros and data beyond the limit", nvm(2, 4100, 4, hex("11 22 33 44"))},
        {"data just past the limit", nvm(2, 4000, 97, counting(97))},
    };
    std::string err;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::optional<Bytes> reply = s.ask(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
        err += TOO_LARGE;
        EXPECT_TRUE(s.run->wait_for_err(err, 2000)) << s.run->err();
        Bytes now = file_bytes(s.flash_path);
        EXPECT_EQ(now.size(), FILE.size());
        EXPECT_TRUE(now == FILE) << "the file changed";
    }
    std::optional<Bytes> reply = s.ask(nvm(2, 3990, 106, counting(106)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(DONE));
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), err);
    EXPECT_EQ(to_hex(file_bytes(s.flash_path)),
              to_hex(cat({Bytes(FILE.begin(), FILE.begin() + 3990), counting(106)})));
}

// A FIFO, a socket or a directory that takes the flash file's place while
// the program runs holds no NVM, and must not hold up the program either:
// a read answers zeros, a write is refused as a file that cannot be
// opened, and the path is left as it was. (At start such a path is
// refused with its line: the command line's tests.)
TEST(FlashStore, PathThatHoldsNoFileIsRefusedAtOnce) {
    struct Kind {
        const char* name;
        mode_t type;
        const char* error;
    };
    const Kind kinds[] = {
        {"fifo", S_IFIFO, "No such device or address"},
        {"socket", S_IFSOCK, "No such device or address"},
        {"directory", S_IFDIR, "Is a directory"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ServedRun s;
        std::string path = s.dir.file(std::string("flash.") + kind.name);
        launch(s, ECAT_COMPANION_BIN, {"-m", "00:11:22:33:44:55", "-f", path});
        ASSERT_TRUE(s.handshake());
        int listener = -1;
        if (kind.type == S_IFIFO) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (kind.type == S_IFDIR) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(listener, 1), 0);
        }
        std::optional<Bytes> reply = s.ask(nvm(0, 0, 4));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(read_reply(0, 4, Bytes(4, 0))));
        reply = s.ask(nvm(2, 0, 2, hex("11 22")));
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(*reply), to_hex(REFUSED));
        EXPECT_EQ(s.quit(), 0);
        EXPECT_NE(
            s.run->out().find("WARNING: Provided flash file does not exist, it will be created\n"),
            std::string::npos);
        EXPECT_EQ(s.run->err(), std::string("Unable to open file: ") + kind.error + "\n");
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, kind.type);
        if (listener >= 0)
            close(listener);
    }
}

}  // namespace
