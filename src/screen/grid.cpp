#include "screen/grid.h"

void grid_clear(Grid* grid) { grid->cells.fill(Cell{' ', ATTR_NONE}); }

void grid_put(Grid* grid, int row, int col, const char* text, size_t len, uint8_t attr) {
    if (row < 0 || row >= SCREEN_ROWS || col < 0)
        return;
    for (size_t i = 0; i < len && col + static_cast<int>(i) < SCREEN_COLS; ++i)
        grid_at(grid, row, col + static_cast<int>(i)) = Cell{text[i], attr};
}

void grid_fill_row(Grid* grid, int row, int col, uint8_t attr) {
    if (row < 0 || row >= SCREEN_ROWS)
        return;
    for (int c = col < 0 ? 0 : col; c < SCREEN_COLS; ++c)
        grid_at(grid, row, c) = Cell{' ', attr};
}
