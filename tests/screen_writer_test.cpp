// The screen writer against a terminal emulator: whatever changes between
// two pictures, the bytes written take the terminal from the one to the
// other exactly (characters, reverse video), the cursor back at rest below
// and attributes off; an unchanged picture writes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "screen/grid.h"
#include "screen/screen_writer.h"
#include "vt_screen.h"

namespace {

std::string row_of(const Grid& grid, int row) {
    std::string text;
    for (int col = 0; col < SCREEN_COLS; ++col)
        text += grid_at(grid, row, col).ch;
    return text;
}

std::string attrs_of(const Grid& grid, int row) {
    std::string text;
    for (int col = 0; col < SCREEN_COLS; ++col)
        text += grid_at(grid, row, col).attr == ATTR_REVERSE ? 'R' : '.';
    return text;
}

// Standard output into a pipe for the length of a test: what the writer
// writes, read back afterwards.
struct CapturedOutput {
    int saved = dup(STDOUT_FILENO);
    int pipe_fds[2] = {-1, -1};
    CapturedOutput() {
        fflush(stdout);
        EXPECT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
        fcntl(pipe_fds[1], F_SETFL, 0);  // the writer's end as a terminal's is
        fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
        dup2(pipe_fds[1], STDOUT_FILENO);
    }
    std::string take() {
        std::string bytes;
        char buffer[65536];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }
    ~CapturedOutput() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
};

TEST(ScreenWriter, ChangesTakeTheTerminalToThePictureExactly) {
    std::mt19937 random(2026);
    Grid picture{};
    grid_clear(&picture);
    std::vector<std::string> writes;
    std::vector<Grid> pictures;
    {
        CapturedOutput out;
        screen_forget();
        ASSERT_TRUE(screen_queue_whole("", 0, picture));  // a blank screen, cursor at rest
        ASSERT_TRUE(screen_write_queued());
        out.take();
        const char texts[] = "abcXYZ0123456789 :-=\x80\xc3\xa9";
        for (int step = 0; step < 300; ++step) {
            // From nothing at all to every cell changed, in runs and alone.
            int changes =
                step % 10 == 0 ? 0 : (step % 37 == 0 ? SCREEN_COLS * SCREEN_ROWS : step % 23);
            for (int c = 0; c < changes; ++c) {
                int row =
                    static_cast<int>(random() % (SCREEN_ROWS - 1));  // the rest row stays empty
                int col = static_cast<int>(random() % SCREEN_COLS);
                int length = 1 + static_cast<int>(random() % 8);
                bool wide_ok = step % 3 == 0;  // rows with bytes of 128 and more now and then
                for (int i = 0; i < length && col + i < SCREEN_COLS; ++i) {
                    char ch = texts[random() % (sizeof texts - (wide_ok ? 1 : 4))];
                    uint8_t attr = random() % 5 == 0 ? ATTR_REVERSE : ATTR_NONE;
                    grid_at(&picture, row, col + i) = Cell{ch, attr};
                }
            }
            screen_queue_changes(picture);
            ASSERT_TRUE(screen_known());
            ASSERT_TRUE(screen_write_queued());
            writes.push_back(out.take());
            pictures.push_back(picture);
        }
    }
    VtScreen vt;
    vt.feed("\x1b[24;1H");
    for (size_t step = 0; step < writes.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step % 10 == 0) {
            EXPECT_EQ(writes[step], "") << "nothing changed, yet bytes were written";
        }
        vt.feed(writes[step]);
        for (int row = 0; row < SCREEN_ROWS; ++row) {
            ASSERT_EQ(vt.row(row), row_of(pictures[step], row)) << "row " << row;
            ASSERT_EQ(vt.row_attrs(row), attrs_of(pictures[step], row)) << "row " << row;
        }
        EXPECT_EQ(vt.cursor_row(), SCREEN_REST_ROW);
        EXPECT_EQ(vt.cursor_col(), 0);
        EXPECT_FALSE(vt.reverse());
    }
    EXPECT_EQ(vt.unknown(), std::vector<std::string>{});
}

// One changed character costs its movement there and back, nothing else.
TEST(ScreenWriter, OneChangedCellWritesOnlyItsWay) {
    Grid picture{};
    grid_clear(&picture);
    std::string bytes;
    {
        CapturedOutput out;
        screen_forget();
        ASSERT_TRUE(screen_queue_whole("", 0, picture));
        ASSERT_TRUE(screen_write_queued());
        out.take();
        grid_at(&picture, 11, 25) = Cell{'2', ATTR_NONE};
        screen_queue_changes(picture);
        ASSERT_TRUE(screen_write_queued());
        bytes = out.take();
    }
    EXPECT_EQ(bytes, "\x1b[12A\x1b[26G2\x1b[12B\r");
}

}  // namespace
