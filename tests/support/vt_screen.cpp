#include "vt_screen.h"

#include <algorithm>
#include <cstdlib>

VtScreen::VtScreen(int cols, int rows)
    : cols_(cols),
      rows_(rows),
      chars_(rows, std::string(cols, ' ')),
      attrs_(rows, std::string(cols, '.')) {}

void VtScreen::feed(const std::string& bytes) {
    for (char byte : bytes)
        feed(byte);
}

void VtScreen::feed(char byte) {
    auto b = static_cast<unsigned char>(byte);
    if (state_ != State::ground && b == 0x1b) {  // an escape cuts a sequence short
        unknown_.push_back(seq_);
        state_ = State::escape;
        seq_.assign(1, '\x1b');
        return;
    }
    switch (state_) {
        case State::ground:
            if (b == 0x1b) {
                state_ = State::escape;
                seq_.assign(1, '\x1b');
            } else if (b == '\r') {
                col_ = 0;
                wrap_pending_ = false;
            } else if (b == '\n') {
                line_feed();
                wrap_pending_ = false;
            } else if (b == '\b') {
                if (col_ > 0)
                    --col_;
                wrap_pending_ = false;
            } else if (b == '\t') {
                col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8);
            } else if (b == 0x07 || b == 0) {
            } else if (b < 0x20 || b == 0x7f) {
                unknown_.push_back(std::string(1, byte));
            } else {
                put(byte);
            }
            return;
        case State::escape:
            seq_ += byte;
            if (byte == '[') {
                state_ = State::csi;
            } else {
                unknown_.push_back(seq_);
                state_ = State::ground;
            }
            return;
        case State::csi:
            seq_ += byte;
            if (b >= 0x40 && b <= 0x7e) {
                state_ = State::ground;
                csi(byte);
            }
            return;
    }
}

void VtScreen::put(char ch) {
    if (wrap_pending_) {
        col_ = 0;
        line_feed();
        wrap_pending_ = false;
    }
    chars_[row_][col_] = ch;
    attrs_[row_][col_] = reverse_ ? 'R' : '.';
    if (col_ == cols_ - 1)
        wrap_pending_ = true;
    else
        ++col_;
}

void VtScreen::line_feed() {
    if (row_ < rows_ - 1) {
        ++row_;
        return;
    }
    chars_.erase(chars_.begin());
    attrs_.erase(attrs_.begin());
    chars_.push_back(std::string(cols_, ' '));
    attrs_.push_back(std::string(cols_, '.'));
}

int VtScreen::param(size_t i, int fallback) const {
    // seq_ is ESC [ params final.
    std::string params = seq_.substr(2, seq_.size() - 3);
    if (!params.empty() && params[0] == '?')
        params = params.substr(1);
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) {
        start = params.find(';', start);
        if (start == std::string::npos)
            return fallback;
        ++start;
    }
    std::string field = params.substr(start, params.find(';', start) - start);
    if (field.empty())
        return fallback;
    return std::atoi(field.c_str());
}

void VtScreen::erase(int row, int from, int to) {
    for (int c = from; c < to; ++c) {
        chars_[row][c] = ' ';
        attrs_[row][c] = '.';
    }
}

void VtScreen::csi(char final_byte) {
    bool is_private = seq_.size() > 2 && seq_[2] == '?';
    int n = std::max(1, param(0, 1));
    bool moves = true;
    if (is_private) {
        if (seq_ == "\x1b[?25l")
            cursor_visible_ = false;
        else if (seq_ == "\x1b[?25h")
            cursor_visible_ = true;
        else
            unknown_.push_back(seq_);
        return;
    }
    switch (final_byte) {
        case 'A':
            row_ = std::max(0, row_ - n);
            break;
        case 'B':
            row_ = std::min(rows_ - 1, row_ + n);
            break;
        case 'C':
            col_ = std::min(cols_ - 1, col_ + n);
            break;
        case 'D':
            col_ = std::max(0, col_ - n);
            break;
        case 'G':
            col_ = std::clamp(n - 1, 0, cols_ - 1);
            break;
        case 'H':
        case 'f':
            row_ = std::clamp(std::max(1, param(0, 1)) - 1, 0, rows_ - 1);
            col_ = std::clamp(std::max(1, param(1, 1)) - 1, 0, cols_ - 1);
            break;
        case 'J': {
            int mode = param(0, 0);
            moves = false;
            if (mode == 0) {
                erase(row_, col_, cols_);
                for (int r = row_ + 1; r < rows_; ++r)
                    erase(r, 0, cols_);
            } else if (mode == 1) {
                for (int r = 0; r < row_; ++r)
                    erase(r, 0, cols_);
                erase(row_, 0, col_ + 1);
            } else {
                for (int r = 0; r < rows_; ++r)
                    erase(r, 0, cols_);
            }
            break;
        }
        case 'K': {
            int mode = param(0, 0);
            moves = false;
            if (mode == 0)
                erase(row_, col_, cols_);
            else if (mode == 1)
                erase(row_, 0, col_ + 1);
            else
                erase(row_, 0, cols_);
            break;
        }
        case 'm': {
            moves = false;
            std::string params = seq_.substr(2, seq_.size() - 3);
            for (size_t i = 0;; ++i) {
                int p = param(i, params.empty() && i == 0 ? 0 : -1);
                if (p < 0)
                    break;
                if (p == 0 || p == 27)
                    reverse_ = false;
                else if (p == 7)
                    reverse_ = true;
                else
                    unknown_.push_back(seq_);
            }
            break;
        }
        default:
            moves = false;
            unknown_.push_back(seq_);
    }
    if (moves)
        wrap_pending_ = false;
}

std::string VtScreen::row(int r) const { return chars_[r]; }
std::string VtScreen::row_attrs(int r) const { return attrs_[r]; }

std::string VtScreen::dump() const {
    std::string text;
    for (int r = 0; r < rows_; ++r) {
        std::string attrs = attrs_[r];
        bool plain = attrs.find('R') == std::string::npos;
        text += "|" + chars_[r] + "|" + (plain ? "" : " " + attrs) + "\n";
    }
    text += "cursor " + std::to_string(row_) + "," + std::to_string(col_) +
            (cursor_visible_ ? " shown" : " hidden") + (reverse_ ? " reverse" : "") + "\n";
    return text;
}
