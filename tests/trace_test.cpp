// The message trace (-t): its lines against hex dumps written here, how the
// file is created, appended to and shared by two threads, a file cut short
// under a running trace, refusals at start, and a healthy screen that stays
// byte for byte the same with and without a trace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_firmware.h"
#include "link/endpoint.h"
#include "link/messages.h"
#include "link/trace.h"
#include "served_run.h"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The lines of a trace that are neither comments nor blank, each without
// its time column (which must be a number).
std::vector<std::string> traced_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find(' ');
        EXPECT_TRUE(blank != std::string::npos && blank > 0 &&
                    line.find_first_not_of("0123456789") == blank)
            << "no time in microseconds first: " << line;
        lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return lines;
}

// The link layer with a trace open, against fake endpoints 13 and 14.
struct TraceFixture : ::testing::Test {
    SimDir dir;
    Link link;  // local endpoints numbered from 1030, as in a fresh run
    std::string path = dir.file("trace.txt");
    void SetUp() override {
        setenv("RPMSG_SIM_DIR", dir.path().c_str(), 1);
        ASSERT_EQ(rpmsg_char_init(nullptr), 0);
        ASSERT_EQ(trace_open(path.c_str(), "9.9.9"), 0);
    }
    void TearDown() override { trace_close(); }
};

TEST_F(TraceFixture, MessagesAreTracedAsHexWithAShortDecoding) {
    FakeEndpoint pd(dir, 13), service(dir, 14);
    EptHandle* pd_handle = nullptr;
    EptHandle* service_handle = nullptr;
    ASSERT_EQ(ept_open(&link, &service_handle, 14), 0);
    ASSERT_EQ(ept_open(&link, &pd_handle, 13), 0);
    ASSERT_TRUE(pd.accept());
    ASSERT_TRUE(service.accept());

    struct Case {
        int ept;
        bool sent;  // by the program
        Bytes bytes;
        std::string line;
    };
    const Case cases[] = {
        {13, true, cat({hex("64000000 00000000 01000000"), Bytes(28, 0), hex("d4c3b2a1")}),
         "ep13 tx 44 64000000 00000000 01000000 00*28 d4c3b2a1 # pd request"},
        {13, false, cat({hex("65000000 07000000"), Bytes(32, 0), hex("ffffffff 04eeeeee")}),
         "ep13 rx 48 65000000 07000000 00*32 ffffffff 04eeeeee # pd reply SafeOP"},
        {13, false, cat({hex("65000000"), Bytes(40, 0x11), hex("10000000")}),
         "ep13 rx 48 65000000 11*40 10000000 # pd reply state 16"},
        {13, false, cat({hex("65000000"), Bytes(40, 0), hex("ff000000")}),
         "ep13 rx 48 65000000 00*40 ff000000 # pd reply N/A"},
        {14, true, cat({hex("58020000 0300"), Bytes(52, 0)}),
         "ep14 tx 58 58020000 03000000 00*48 0000 # handshake"},
        {14, false, hex("91010000 005aa510 00000004 000000"),
         "ep14 rx 15 91010000 005aa510 00000004 000000 # nvm read off 16 len 4"},
        {14, true, hex("91010000 015aa510 00000004 000000 deadbeef"),
         "ep14 tx 19 91010000 015aa510 00000004 000000de adbeef # nvm read-reply off 16 len 4"},
        // Seven equal bytes stay as they are: a run is written only for
        // whole groups of four, two groups at least.
        {14, false, cat({hex("91010000 0200002c 01000008 000000"), Bytes(8, 0xab)}),
         "ep14 rx 23 91010000 0200002c 01000008 000000ab abababab ababab "
         "# nvm write off 300 len 8"},
        {14, false, hex("91010000 07000000 00000000 000000"),
         "ep14 rx 15 91010000 07000000 00000000 000000 # nvm op 7 off 0 len 0"},
        {14, false, hex("f5010000 00000000"), "ep14 rx 8 f5010000 00000000 # mac request"},
        {14, true, hex("f4010000 02000000 0001"),
         "ep14 tx 10 f4010000 02000000 0001 # mac reply 02:00:00:00:00:01"},
        {14, true, hex("00000000"), "ep14 tx 4 00000000 # status done"},
        {14, true, hex("01000000"), "ep14 tx 4 01000000 # status refused"},
        {14, false, hex("010203"), "ep14 rx 3 010203 # short"},
        {14, false, Bytes{}, "ep14 rx 0 # empty"},
        {14, false, hex("d2040000 00000000"), "ep14 rx 8 d2040000 00000000 # cmd 1234"},
        // Longer than any message: the program reads 260 bytes of it.
        {14, false, Bytes(300, 0x42), "ep14 rx 260 42*260 # cmd 1111638594"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EptHandle* handle = c.ept == 13 ? pd_handle : service_handle;
        FakeEndpoint& peer = c.ept == 13 ? pd : service;
        if (c.sent) {
            ASSERT_EQ(ept_send(handle, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0);
            ASSERT_EQ(peer.recv(), c.bytes);
        } else {
            ASSERT_TRUE(peer.send(c.bytes));
            std::array<uint8_t, IPC_MAX_MSG> buffer{};
            ASSERT_GE(ept_recv(handle, buffer.data(), IPC_MAX_MSG), 0);
        }
        expected.push_back(c.line);
    }
    std::vector<std::string> lines = traced_lines(path);
    ASSERT_EQ(lines.size(), expected.size() + 2);
    EXPECT_EQ(lines[0], "ep14 open # local 1030");
    EXPECT_EQ(lines[1], "ep13 open # local 1031");
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i + 2], expected[i]);
    ept_close(pd_handle);
    ept_close(service_handle);
}

TEST_F(TraceFixture, FailuresOpensAndClosesAreTraced) {
    EptHandle* handle = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ept_open(&link, &handle, 15), -1);  // nobody listens there
    FakeEndpoint peer(dir, 13);
    ASSERT_EQ(ept_open(&link, &handle, 13), 0);
    ASSERT_TRUE(peer.accept());
    peer.shutdown_reading();
    Bytes request = cat({hex("64000000"), Bytes(40, 0)});
    EXPECT_EQ(ept_send(handle, request.data(), 44), -1);
    EXPECT_EQ(errno, EPIPE);  // the trace keeps the error for the caller
    // A read that fails: a write-only descriptor in the endpoint's place.
    int write_only = open("/dev/null", O_WRONLY);
    ASSERT_GE(dup2(write_only, handle->fd), 0);
    close(write_only);
    std::array<uint8_t, 8> buffer{};
    EXPECT_EQ(ept_recv(handle, buffer.data(), 8), -1);
    EXPECT_EQ(errno, EBADF);
    ept_close(handle);

    // A short write (see the endpoint tests): 10 of 44 bytes below a file
    // size limit, on a descriptor that no open made (endpoint 0).
    char name[] = "/tmp/ecat-trace-short-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = 1000;
    ASSERT_EQ(lseek(fd, 990, SEEK_SET), 990);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    EptHandle plain{fd, 0};
    EXPECT_EQ(ept_send(&plain, request.data(), 44), -1);
    setrlimit(RLIMIT_FSIZE, &old);
    close(fd);

    // A firmware that hangs up: its end reads as nothing, which is not an
    // empty message (that one is traced as "rx 0" above).
    FakeEndpoint service(dir, 14);
    ASSERT_EQ(ept_open(&link, &handle, 14), 0);
    ASSERT_TRUE(service.accept());
    service.disconnect();
    EXPECT_EQ(ept_recv(handle, buffer.data(), 8), 0);
    ept_close(handle);
    ::testing::internal::GetCapturedStderr();

    std::vector<std::string> lines = traced_lines(path);
    const std::vector<std::string> expected = {
        "ep15 open-failed # No such file or directory",
        "ep13 open # local 1030",
        "ep13 tx-failed 44 64000000 00*40 # pd request, failed: Broken pipe",
        "ep13 rx-failed # Bad file descriptor",
        "ep13 close",
        "ep0 tx-failed 44 64000000 00*40 # pd request, 10 bytes written",
        "ep14 open # local 1031",
        "ep14 hang-up # the firmware hung up",
        "ep14 close",
    };
    EXPECT_EQ(lines, expected);
}

// Every line of both threads, whole and in each thread's order, across
// several growths of the file.
TEST_F(TraceFixture, LinesOfTwoThreadsNeverMix) {
    constexpr uint32_t COUNT = 1500;
    FakeEndpoint pd(dir, 13), service(dir, 14);
    EptHandle* pd_handle = nullptr;
    EptHandle* service_handle = nullptr;
    ASSERT_EQ(ept_open(&link, &service_handle, 14), 0);
    ASSERT_EQ(ept_open(&link, &pd_handle, 13), 0);
    ASSERT_TRUE(pd.accept());
    ASSERT_TRUE(service.accept());
    std::thread pd_drain([&] {
        for (uint32_t i = 0; i < COUNT; ++i)
            pd.recv();
    });
    std::thread service_drain([&] {
        for (uint32_t i = 0; i < COUNT; ++i)
            service.recv();
    });
    std::thread pd_sender([&] {
        PdRequest request{IPC_CMD_PD_REQUEST, {}};
        for (uint32_t i = 1; i <= COUNT; ++i) {
            request.linux_in[3] = i;
            ept_send(pd_handle, &request, sizeof request);
        }
    });
    MacReply reply{IPC_CMD_MAC_REPLY, {}};
    for (uint32_t i = 0; i < COUNT; ++i) {
        memcpy(reply.mac, &i, sizeof i);
        ept_send(service_handle, &reply, sizeof reply);
    }
    pd_sender.join();
    pd_drain.join();
    service_drain.join();

    const std::regex pd_line("ep13 tx 44 64000000 00\\*12 ([0-9a-f]{8}) 00\\*24 # pd request");
    const std::regex mac_line("ep14 tx 10 f4010000 ([0-9a-f]{8}) 0000 # mac reply [0-9a-f:]{17}");
    uint32_t pd_next = 1, mac_next = 0;
    for (const std::string& line : traced_lines(path)) {
        std::smatch match;
        auto number = [&] {
            uint32_t le = static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 16));
            return __builtin_bswap32(le);
        };
        if (std::regex_match(line, match, pd_line)) {
            ASSERT_EQ(number(), pd_next) << line;
            ++pd_next;
        } else if (std::regex_match(line, match, mac_line)) {
            ASSERT_EQ(number(), mac_next) << line;
            ++mac_next;
        } else if (line.find(" open # ") == std::string::npos) {
            FAIL() << "not a whole line: " << line;
        }
    }
    EXPECT_EQ(pd_next, COUNT + 1);
    EXPECT_EQ(mac_next, COUNT);
    // The times rise with the lines' places, across both threads.
    uint64_t last_time = 0;
    size_t line_number = 0;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        if (line.empty() || line[0] == '#')
            continue;
        uint64_t time = std::stoull(line.substr(0, line.find(' ')));
        ASSERT_GE(time, last_time) << "line " << line_number << ": " << line;
        last_time = time;
    }
    ept_close(pd_handle);
    ept_close(service_handle);
}

TEST(Trace, TheFileIsAppendedToAfterItsLastLine) {
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        mode_t mode;       // of an existing file
        std::string kept;  // what precedes the run's header
    };
    const Case cases[] = {
        {"missing", false, "", 0, ""},
        {"empty", true, "", 0644, ""},
        {"an earlier run", true, "# ecat-companion 1.2.0 trace\n1 ep13 close\n", 0640,
         "# ecat-companion 1.2.0 trace\n1 ep13 close\n"},
        {"the blank tail of a killed run", true, "1 ep13 close\n\n\n\n\n", 0600, "1 ep13 close\n"},
        {"no line end", true, "a note", 0644, "a note\n"},
    };
    mode_t old_umask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        std::string path = dir.file("trace.txt");
        if (c.exists) {
            write_text(path, c.before);
            chmod(path.c_str(), c.mode);
        }
        ASSERT_EQ(trace_open(path.c_str(), "9.9.9"), 0);
        trace_opened(7, 13, 1031);
        // The line is in the file at once; a blank tail follows while the
        // trace is open.
        std::string during = read_text(path);
        std::string line_end = " ep13 open # local 1031\n";
        size_t at = during.find(line_end);
        ASSERT_NE(at, std::string::npos) << during;
        EXPECT_EQ(during.find_first_not_of('\n', at + line_end.size()), std::string::npos);
        trace_forget(7);
        trace_close();

        std::string after = read_text(path);
        ASSERT_EQ(after.compare(0, c.kept.size(), c.kept), 0) << after;
        std::string rest = after.substr(c.kept.size());
        EXPECT_TRUE(std::regex_match(
            rest, std::regex("# ecat-companion 9\\.9\\.9 trace, pid [0-9]+, started "
                             "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n"
                             "# microseconds endpoint tx\\|rx\\|hang-up bytes hex # what\n"
                             "[0-9]+ ep13 open # local 1031\n")))
            << rest;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.exists ? c.mode : 0600);
    }
    umask(old_umask);
}

// The file's size in bytes.
off_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Where the file's lines end (its blank tail not counted).
size_t end_of_lines(const std::string& path) {
    std::string text = read_text(path);
    size_t last = text.find_last_not_of('\n');
    return last == std::string::npos ? 0 : last + 2;
}

std::string vm_size_line() {
    std::istringstream in(read_text("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return line;
    return "";
}

long vm_size_kib() {
    std::string line = vm_size_line();
    return line.empty() ? -1 : std::stol(line.substr(7));
}

// Someone cuts the file under the running trace: to nothing, inside its
// last line, at the end of its lines, or a little past them just before the
// file's next growth. The next line written notices (the one that cannot
// land, or the growth that would leave a hole behind the cut): tracing stops
// with one message, and the file stays as the cut left it.
TEST(Trace, AFileCutShortUnderTheTraceStopsItWithoutHarm) {
    struct Case {
        const char* name;
        long from_lines_end;  // where the cut lies, from the end of the lines
        bool to_nothing;
        bool before_growth;  // lines written up to just before a growth
    };
    const Case cases[] = {
        {"to nothing", 0, true, false},
        {"inside the last line", -5, false, false},
        {"at the end of the lines", 0, false, false},
        {"inside the last line, before a growth", -5, false, true},
        {"past the lines, just before a growth", 200, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDir dir;
        std::string path = dir.file("trace.txt");
        ASSERT_EQ(trace_open(path.c_str(), "9.9.9"), 0);
        trace_opened(7, 13, 1030);
        int32_t local = 1031;
        if (c.before_growth) {
            // A growth comes once the lines reach within 16 KiB of the
            // file's end; stop a little before that (each line is at most
            // 40 bytes).
            const off_t size = size_of(path);
            while (static_cast<off_t>(end_of_lines(path)) + 16 * 1024 + 1000 < size)
                for (int i = 0; i < 20; ++i)
                    trace_opened(7, 13, local++);
            ASSERT_EQ(size_of(path), size) << "no growth yet";
        }
        off_t cut = c.to_nothing ? 0 : static_cast<off_t>(end_of_lines(path)) + c.from_lines_end;
        ASSERT_EQ(truncate(path.c_str(), cut), 0);
        std::string kept = read_text(path);
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 10; ++i)
            trace_opened(7, 13, local++);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Trace file was cut short by another program, tracing stopped\n");
        EXPECT_FALSE(trace_on());
        trace_forget(7);
        trace_close();
        // Not grown again, no hole: the lines the cut left, then at most
        // the lines that still landed inside it.
        std::string after = read_text(path);
        EXPECT_LE(static_cast<off_t>(after.size()), cut);
        EXPECT_EQ(after.find('\0'), std::string::npos) << "a hole at " << after.find('\0');
        std::string kept_lines = kept.substr(0, kept.find_last_not_of('\n') + 1);
        EXPECT_TRUE(after.starts_with(kept_lines))
            << after.size() << " bytes left of " << kept.size();
    }
}

// The lines go on whole across the file's growths and the mapping's
// segments, and the address space taken grows with the file, not with a
// window reserved at the start.
TEST(Trace, TheMappingGrowsWithTheFile) {
    SimDir dir;
    std::string path = dir.file("trace.txt");
    const long before = vm_size_kib();
    ASSERT_GT(before, 0);
    ASSERT_EQ(trace_open(path.c_str(), "9.9.9"), 0);
    EXPECT_LT(vm_size_kib() - before, 64 * 1024) << vm_size_line();
    constexpr int32_t LINES = 100000;  // past the first mapped MiB
    for (int32_t i = 0; i < LINES; ++i)
        trace_opened(7, 13, i);
    EXPECT_LT(vm_size_kib() - before, 64 * 1024) << vm_size_line();
    EXPECT_TRUE(trace_on());
    trace_forget(7);
    trace_close();
    std::vector<std::string> lines = traced_lines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(LINES));
    for (int32_t i = 0; i < LINES; ++i)
        ASSERT_EQ(lines[static_cast<size_t>(i)], "ep13 open # local " + std::to_string(i));
    EXPECT_GT(size_of(path), 1 << 20);
}

// Bytes of `path` mapped into this process now (/proc/self/maps).
uint64_t mapped_bytes_of(const std::string& path) {
    std::istringstream maps(read_text("/proc/self/maps"));
    uint64_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        if (!line.ends_with(" " + path))
            continue;
        size_t dash = line.find('-');
        size_t blank = line.find(' ');
        total += std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16) -
                 std::stoull(line.substr(0, dash), nullptr, 16);
    }
    return total;
}

// However long the trace grows, only a window of it stays mapped: pieces
// whose every line is stored are given back, also while two threads write
// lines that cross the pieces' borders; every line stays whole.
TEST(Trace, ALongTraceKeepsOnlyAWindowMapped) {
    SimDir dir;
    std::string path = dir.file("trace.txt");
    ASSERT_EQ(trace_open(path.c_str(), "9.9.9"), 0);
    constexpr uint32_t LINES = 12000;  // per thread, about 600 bytes each: 14 MB
    constexpr uint64_t WINDOW_MAX = 4 << 20;
    constexpr int NO_SUCH_FD = 12345;  // an endpoint the trace does not know: "ep0"
    std::atomic<uint64_t> most_mapped{0};
    auto write_lines = [&](uint8_t mark) {
        std::array<uint8_t, 260> message;
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<uint8_t>(i * 7 + mark);  // no runs to shorten
        for (uint32_t i = 0; i < LINES; ++i) {
            memcpy(message.data(), &i, sizeof i);
            trace_sent(NO_SUCH_FD, message.data(), message.size(), message.size(), 0);
            if (mark == 0 && i % 500 == 0) {
                uint64_t now = mapped_bytes_of(path);
                if (now > most_mapped.load())
                    most_mapped.store(now);
            }
        }
    };
    std::thread other(write_lines, 1);
    write_lines(0);
    other.join();
    EXPECT_LE(most_mapped.load(), WINDOW_MAX);
    EXPECT_LE(mapped_bytes_of(path), uint64_t{2} << 20);
    EXPECT_TRUE(trace_on());
    trace_close();
    EXPECT_EQ(mapped_bytes_of(path), 0u);
    EXPECT_GT(size_of(path), 12 << 20);
    std::array<uint32_t, 2> next{0, 0};
    for (const std::string& line : traced_lines(path)) {
        ASSERT_TRUE(line.starts_with("ep0 tx 260 ")) << line;
        uint32_t le = static_cast<uint32_t>(std::stoul(line.substr(11, 8), nullptr, 16));
        uint32_t number = __builtin_bswap32(le);
        uint8_t mark = static_cast<uint8_t>(std::stoul(line.substr(20, 2), nullptr, 16) - 4 * 7);
        ASSERT_LT(mark, 2u) << line;
        ASSERT_EQ(number, next[mark]) << line;
        ++next[mark];
    }
    EXPECT_EQ(next[0], LINES);
    EXPECT_EQ(next[1], LINES);
}

// The program's own run: a trace cut under it stops with its one line,
// which ends in "\r\n" while the terminal is raw; the dashboard runs on.
TEST(Trace, TheProgramSaysOnceThatItsTraceWasCut) {
    ServedRun s;
    std::string trace = s.dir.file("trace.txt");
    s.start({"-m", "00:11:22:33:44:55", "-f", s.flash_path, "-t", trace});
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.pd->wait_requests(2));
    ASSERT_EQ(truncate(trace.c_str(), 0), 0);
    const size_t asked = s.pd->requests().size();
    ASSERT_TRUE(s.pd->wait_requests(asked + 3));
    ASSERT_TRUE(s.run->wait_for_err("tracing stopped")) << s.run->err();
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.run->err(), "Trace file was cut short by another program, tracing stopped\r\n");
    EXPECT_EQ(size_of(trace), 0);
}

// A file that cannot take the trace's first growth is refused, the reason
// named, and left as it was, byte for byte.
TEST(Trace, AFileThatCannotGrowIsRefusedAndLeftAsItWas) {
    SimDir dir;
    std::string path = dir.file("trace.txt");
    const std::string before = "# an earlier run\n1 ep13 close\n\n\n";
    write_text(path, before);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = 20000;  // room for some line feeds, not for a growth
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    errno = 0;
    int opened = trace_open(path.c_str(), "9.9.9");
    int err = errno;
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(opened, TRACE_OPEN_FAILED);
    EXPECT_EQ(err, EFBIG) << strerror(err);
    EXPECT_FALSE(trace_on());
    EXPECT_EQ(read_text(path), before);
}

// A trace file already at the file-size limit: the write fails and says
// so, as any refused trace file does (the limit's signal ends nothing).
TEST(Trace, ATraceFileAtTheSizeLimitIsRefusedWithStatus1) {
    SimDir dir;
    const std::string path = dir.file("full.txt");
    {
        std::ofstream full(path);
        full << std::string(100, 'x');
    }
    RunOptions options;
    options.args = {"-m", "02:00:00:00:00:01", "-t", path};
    options.env["RPMSG_SIM_DIR"] = dir.file("missing");
    options.spy_sleep = true;
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight{100, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);  // inherited by the program
    PtyRun run(ECAT_COMPANION_BIN, options);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(run.wait_exit(), 1);
    run.wait_for_err("\n");
    EXPECT_EQ(run.err(), "Error: Cannot open trace file " + path + " (File too large).\n");
    EXPECT_TRUE(same_settings(run.terminal_settings(), run.settings_at_start()));
}

// The program refuses a trace file before it touches anything.
TEST(Trace, AnUnusableTraceFileIsRefusedAtStart) {
    SimDir dir;
    std::string held = dir.file("held.txt");
    int holder = open(held.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;  // exact, or a fragment when help is expected
        bool help;
    };
    // Links are never followed, and a file that another user owns or may
    // write is not traced into: the trace holds every byte of the link.
    const std::string target = dir.file("target.txt");
    write_text(target, "root's\n");
    chmod(target.c_str(), 0600);
    const std::string link_to_file = dir.file("link.txt"),
                      link_to_nothing = dir.file("dangling.txt");
    ASSERT_EQ(symlink(target.c_str(), link_to_file.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("never.txt").c_str(), link_to_nothing.c_str()), 0);
    const std::string open_to_all = dir.file("open.txt"), of_nobody = dir.file("nobody.txt");
    write_text(open_to_all, "");
    chmod(open_to_all.c_str(), 0666);
    write_text(of_nobody, "");
    chmod(of_nobody.c_str(), 0600);
    const bool root = geteuid() == 0;
    if (root)
        ASSERT_EQ(chown(of_nobody.c_str(), 65534, 65534), 0);
    else
        printf("[  SKIPPED ] a trace file of another user: only root can give a file to one\n");
    std::vector<Case> cases = {
        {{"-t", link_to_file},
         "Error: Trace file " + link_to_file + " is a symbolic link; name the file itself.\n",
         false},
        {{"-t", link_to_nothing},
         "Error: Trace file " + link_to_nothing + " is a symbolic link; name the file itself.\n",
         false},
        {{"-t", open_to_all},
         "Error: Trace file " + open_to_all + " can be written by other users (mode 0666).\n",
         false},
        {{"-t", dir.path()},
         "Error: Cannot open trace file " + dir.path() + " (Is a directory).\n",
         false},
        {{"-t", dir.file("no/trace.txt")},
         "Error: Cannot open trace file " + dir.file("no/trace.txt") +
             " (No such file or directory).\n",
         false},
        {{"-t", "/dev/null"}, "Error: Trace file /dev/null is not a regular file.\n", false},
        {{"-t", held}, "Error: Trace file " + held + " is in use by another program.\n", false},
        {{"-t"}, "option requires an argument -- 't'", true},
        // A refused command line opens no trace file.
        {{"-t", dir.file("not-made.txt"), "-h"}, "", true},
    };
    if (root)
        cases.push_back({{"-t", of_nobody},
                         "Error: Trace file " + of_nobody +
                             " belongs to user 65534, not to this program's user 0.\n",
                         false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunOptions options;
        options.args = c.args;
        options.args.insert(options.args.begin(), {"-m", "02:00:00:00:00:01"});
        options.env["RPMSG_SIM_DIR"] = dir.file("missing");  // init would fail with 255
        options.spy_sleep = true;
        PtyRun run(ECAT_COMPANION_BIN, options);
        EXPECT_EQ(run.wait_exit(), 1);
        // What the program wrote last may still be on its way to us.
        run.wait_for_out(c.help ? "Show this help message and exit\n" : "Version: 1.2.0\n");
        if (!c.err.empty())
            run.wait_for_err(c.err);
        if (c.help) {
            EXPECT_EQ(run.out().find("Version: 1.2.0\nUsage: "), 0u) << run.out();
            EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
        } else {
            EXPECT_EQ(run.out(), "Version: 1.2.0\n");
            EXPECT_EQ(run.err(), c.err);
        }
        EXPECT_EQ(run.sleep_log(), "");
        EXPECT_TRUE(same_settings(run.terminal_settings(), run.settings_at_start()));
    }
    EXPECT_NE(access(dir.file("not-made.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("never.txt").c_str(), F_OK), 0) << "a link's target was made";
    EXPECT_EQ(read_text(target), "root's\n") << "written through a link";
    EXPECT_EQ(read_text(open_to_all), "");
    EXPECT_EQ(read_text(of_nobody), "");
    close(holder);
}

// Six exchanges, the identity known before the first, x typed while the
// sixth reply is awaited (it never comes, so x and that reply cannot race):
// the same screen on every run.
struct FixedRun {
    std::atomic<bool> identity_known{false};
    std::atomic<bool> exit_typed{false};
    ServedRun served{
        true, [this](const Bytes&, int n) -> std::optional<Bytes> {
            auto wait_for = [](std::atomic<bool>& flag) {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!flag && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            };
            wait_for(identity_known);
            if (n == 6) {
                wait_for(exit_typed);
                return std::nullopt;
            }
            return PdResponder::reply_bytes(
                {static_cast<uint32_t>(n), 0xDEADBEEF, 0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF},
                n < 3 ? 4 : 8);
        }};

    int run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-m", "00:11:22:33:44:55", "-f", served.flash_path};
        args.insert(args.end(), extra.begin(), extra.end());
        served.start(args);
        EXPECT_TRUE(served.handshake("Fixed device", "7.7"));
        // The MAC reply comes from the request loop, so the identity is in place.
        EXPECT_EQ(served.ask(hex("f5010000 00000000")), hex("f4010000 00112233 4455"));
        identity_known = true;
        EXPECT_TRUE(served.pd->wait_requests(6));
        served.run->type("x");
        exit_typed = true;
        int status = served.run->wait_exit();
        // The screen's last bytes (cursor shown again) may still be on their way.
        EXPECT_TRUE(served.run->wait_for_out("\x1b[0m\x1b[?25h\r\n"));
        return status;
    }
};

TEST(Trace, TheHealthyScreenIsTheSameWithATrace) {
    FixedRun plain;
    EXPECT_EQ(plain.run({}), 0);
    FixedRun traced;
    std::string trace = traced.served.dir.file("trace.txt");
    EXPECT_EQ(traced.run({"-t", trace}), 0);

    EXPECT_EQ(plain.served.run->out(), traced.served.run->out());
    EXPECT_EQ(plain.served.run->err(), "");
    EXPECT_EQ(traced.served.run->err(), "");
    EXPECT_NE(plain.served.run->out().find("Device Type: Fixed device, Device Version: 7.7\r\n"),
              std::string::npos);
    // And the trace holds the run: six exchanges, the handshake, the MAC.
    std::vector<std::string> lines = traced_lines(trace);
    size_t requests = 0;
    for (const std::string& line : lines)
        requests += line.find("ep13 tx 44 ") == 0;
    EXPECT_EQ(requests, 6u);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ep14 tx 10 f4010000 00112233 4455 # mac reply 00:11:22:33:44:55"),
              lines.end());
}

}  // namespace
