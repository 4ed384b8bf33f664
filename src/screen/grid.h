// The picture on an 80x24 terminal as a grid of cells: a character and its
// attributes each. The dashboard renders its frame into one; the screen
// writer compares it with the one on the terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr int SCREEN_COLS = 80;
constexpr int SCREEN_ROWS = 24;

// Attributes of a cell.
constexpr uint8_t ATTR_NONE = 0;
constexpr uint8_t ATTR_REVERSE = 1;

struct Cell {
    char ch;
    uint8_t attr;
};
static_assert(sizeof(Cell) == 2 && offsetof(Cell, ch) == 0 && offsetof(Cell, attr) == 1);

struct Grid {
    std::array<Cell, SCREEN_COLS * SCREEN_ROWS> cells;
};
static_assert(sizeof(Grid) == 2 * SCREEN_COLS * SCREEN_ROWS);

inline size_t grid_index(int row, int col) { return static_cast<size_t>(row * SCREEN_COLS + col); }
inline Cell& grid_at(Grid* grid, int row, int col) { return grid->cells[grid_index(row, col)]; }
inline const Cell& grid_at(const Grid& grid, int row, int col) {
    return grid.cells[grid_index(row, col)];
}

// Blanks without attributes everywhere.
void grid_clear(Grid* grid);

// Puts len bytes of text on row from col on, with attr; what goes past the
// row's end is cut off (the terminal would wrap it onto the next row).
void grid_put(Grid* grid, int row, int col, const char* text, size_t len, uint8_t attr);

// Blanks with attr from col to the row's end.
void grid_fill_row(Grid* grid, int row, int col, uint8_t attr);
