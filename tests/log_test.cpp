// Log lines: the journal recognised by the device and inode of standard
// error, the priority prefixes, the line endings, events folded to one
// line a second.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/library_lines.h"
#include "log/log.h"

namespace {

// A temporary file, removed at the end.
struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        char name[] = "/tmp/ecat-log-test-XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~TempFile() {
        close(fd);
        unlink(path.c_str());
    }
    std::string stream() const {
        struct stat st {};
        fstat(fd, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
};

TEST(LogJournal, TheStreamIsTheJournalOnlyWhenDeviceAndInodeMatch) {
    TempFile file, other;
    const std::string right = file.stream();
    const std::string device = right.substr(0, right.find(':'));
    struct Case {
        std::string value;
        bool journal;
    } cases[] = {
        {right, true},
        {other.stream(), false},
        {device, false},
        {device + ":", false},
        {":" + right.substr(right.find(':') + 1), false},
        {right + "x", false},
        {right + ":1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(log_is_journal_stream(c.value.c_str(), file.fd), c.journal);
    }
    EXPECT_FALSE(log_is_journal_stream(nullptr, file.fd));
}

// Standard error into a file for the test's span; what was written.
class CapturedStderr {
public:
    CapturedStderr() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(file_.fd, STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        std::string text;
        char buffer[1024];
        lseek(file_.fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(file_.fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    TempFile file_;
    int saved_ = -1;
};

TEST(LogLines, PrefixesOnlyWhenAskedAndOneNewlineEach) {
    for (bool prefixed : {true, false}) {
        SCOPED_TRACE(prefixed ? "prefixed" : "plain");
        log_configure(LogSettings{prefixed, true});
        CapturedStderr captured;
        log_line(LogLevel::error, "Bad message length (%d) from RPMsg server", 2);
        log_service_line("Sending message to RPMsg server failed ret=%d (%s)", -1, "Broken pipe");
        errno = ENOENT;
        log_system_error("Unable to open file");
        log_event(LogLevel::warning, "Firmware lost (%s)", "endpoint 13: hung up");
        log_event(LogLevel::event, "Firmware found on core %d", 2);
        log_configure(LogSettings{prefixed, false});
        log_event(LogLevel::event, "not logged while events are off");
        const std::string e = prefixed ? "<3>" : "", w = prefixed ? "<4>" : "",
                          i = prefixed ? "<6>" : "";
        // The terminal is not raw here: the service's line ends in "\n".
        EXPECT_EQ(captured.text(),
                  e + "Bad message length (2) from RPMsg server\n" + e +
                      "Sending message to RPMsg server failed ret=-1 (Broken pipe)\n" + e +
                      "Unable to open file: No such file or directory\n" + w +
                      "Firmware lost (endpoint 13: hung up)\n" + i + "Firmware found on core 2\n");
    }
    log_reset();
}

// A burst: its first line at once, the rest counted on one line once the
// second is over; another kind keeps its own second.
TEST(LogLines, BurstsFoldToOneLineASecondPerKind) {
    log_reset();
    log_configure(LogSettings{false, true});
    CapturedStderr captured;
    EXPECT_EQ(log_fold_wait_ms(), -1);
    for (unsigned offset = 0; offset < 5; ++offset)
        log_folded(LogKind::nvm_write, "NVM write: offset %u, length %u", offset * 4, 4u);
    log_folded(LogKind::mac_served, "MAC address served: %s", "00:11:22:33:44:55");
    int wait_ms = log_fold_wait_ms();
    EXPECT_GT(wait_ms, 0);
    EXPECT_LE(wait_ms, 1000);
    log_fold_flush(false);  // not due yet: nothing
    log_fold_flush(true);
    EXPECT_EQ(log_fold_wait_ms(), -1);
    log_reset();
    EXPECT_EQ(captured.text(),
              "NVM write: offset 0, length 4\n"
              "MAC address served: 00:11:22:33:44:55\n"
              "NVM write: 4 more in the last second\n");
}

// The platform library's lines on standard error, taken while it runs: the
// program's own line meanwhile still reaches standard error at once, and
// the library's are told afterwards, folded by their text (a burst of one
// text is one line, its count told by the flush).
TEST(LogLines, LibraryLinesAreTakenAndFoldedByText) {
    log_reset();
    CapturedStderr captured;
    bool taken = library_lines_begin();
    ASSERT_TRUE(taken);
    for (int i = 0; i < 50; ++i) {
        const char line[] = "could not find the matching control device\n";
        ASSERT_EQ(write(STDERR_FILENO, line, sizeof line - 1),
                  static_cast<ssize_t>(sizeof line - 1));
    }
    log_line(LogLevel::error, "the program's own line");
    fputs("another text\r\nunended", stderr);
    library_lines_end(taken);
    log_library_flush();
    log_library_flush();  // nothing left to tell
    log_reset();
    EXPECT_EQ(
        captured.text(),
        "the program's own line\n"
        "rpmsg_char: could not find the matching control device\n"
        "rpmsg_char: another text\n"
        "rpmsg_char: unended\n"
        "rpmsg_char: could not find the matching control device (49 more in the last second)\n");
}

}  // namespace
