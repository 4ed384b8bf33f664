// Figures measured against their floors in many short blocks, each block in
// ABBA order (project, floor, floor, project), so that a change in the
// machine's load falls on both sides of a block alike. A figure's result is
// the median of its per-block ratios with their spread (the middle half of
// the blocks); a spread wider than a figure's effects is said to be too
// wide to tell. Benchmark files register figures; `make bench` runs them
// all and prints one table.
#pragma once

#include <functional>
#include <string>
#include <vector>

// One side's operation; false when it failed (the figure is then reported
// as failed, not timed).
using Operation = std::function<bool()>;

struct Figure {
    std::string name;
    // Operations of each side in one quarter of a block: enough that a
    // quarter lasts a few milliseconds.
    int ops_per_quarter = 1;
    // Operations that one call of a side does (a run of exchanges): the
    // times in the table are per operation.
    int ops_per_call = 1;
    // Prepares both sides; "" when they are ready, else why not.
    std::function<std::string()> start;
    Operation project;
    Operation floor;
    // Ends what start made (also after a failed start).
    std::function<void()> stop;
};

// Adds a figure to the run, in registration order. Call from a static
// initialiser of the benchmark's own file.
bool register_figure(Figure figure);

// The outcome of one figure's blocks.
struct FigureResult {
    std::string name;
    std::string failure;    // non-empty: not measured, this is why
    double project_us = 0;  // median time of one operation, per side
    double floor_us = 0;
    double ratio = 0;          // median of the per-block ratios
    double low = 0, high = 0;  // the middle half of the per-block ratios
    size_t blocks = 0;         // 0: one measurement of each side, no spread
    std::string unit = "us";   // of project and floor (a figure in bytes says "B")
};

// Per-block figures to a result: each block's project and floor time per
// operation (same length).
FigureResult summarise(const std::string& name, const std::vector<double>& project_us,
                       const std::vector<double>& floor_us);

// A spread (high - low) wider than this, as a share of the floor, is too
// wide to tell the figure from its floor or from its goal.
constexpr double SPREAD_TOO_WIDE = 0.10;

// Runs every registered figure whose name contains filter (all when it is
// empty) in `blocks` blocks each.
std::vector<FigureResult> run_figures(int blocks, const std::string& filter);

// The table: a heading, then one row per result.
void print_table(const std::vector<FigureResult>& results);

// A result as one line for another program's table (a benchmark that runs
// as a program of its own prints its results so, with --rows), and that
// line read back; false when the line is not such a row.
void print_row(const FigureResult& r);
bool read_row(const char* line, FigureResult* r);
