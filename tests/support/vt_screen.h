// A small VT100/ANSI terminal for tests: fed the bytes a program wrote, it
// keeps the screen they leave (characters, reverse video, the cursor), as
// a terminal of the given size would show it. It knows what the dashboard
// writes: text, CR, LF, BS, cursor movements (CUU CUD CUF CUB CHA CUP),
// erase in display and line, SGR 0/7/27, cursor shown/hidden; it wraps at
// the right margin as terminals do (the wrap deferred until the next
// character) and scrolls at the bottom. One byte is one cell. Any other
// sequence is noted in unknown() and otherwise ignored.
#pragma once

#include <string>
#include <vector>

class VtScreen {
public:
    explicit VtScreen(int cols = 80, int rows = 24);

    void feed(const std::string& bytes);
    void feed(char byte);

    // Row r as its characters, cols of them (blanks included).
    std::string row(int r) const;
    // Row r's attributes: '.' normal, 'R' reverse, one per cell.
    std::string row_attrs(int r) const;

    int cursor_row() const { return row_; }
    int cursor_col() const { return col_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool reverse() const { return reverse_; }
    // Between sequences (not inside an escape sequence).
    bool idle() const { return state_ == State::ground; }

    // The whole screen as text for comparing and for failure messages:
    // every row with its attributes, then the cursor.
    std::string dump() const;

    const std::vector<std::string>& unknown() const { return unknown_; }

private:
    enum class State { ground, escape, csi };
    void put(char ch);
    void line_feed();
    void csi(char final_byte);
    void erase(int row, int from, int to);
    int param(size_t i, int fallback) const;

    int cols_;
    int rows_;
    std::vector<std::string> chars_;
    std::vector<std::string> attrs_;
    int row_ = 0;
    int col_ = 0;
    bool wrap_pending_ = false;
    bool reverse_ = false;
    bool cursor_visible_ = true;
    State state_ = State::ground;
    std::string seq_;
    std::vector<std::string> unknown_;
};
