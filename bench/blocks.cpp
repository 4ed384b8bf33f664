#include "blocks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

// The value at share q (0..1) of the sorted values, between neighbours.
double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    double at = q * static_cast<double>(v.size() - 1);
    size_t below = static_cast<size_t>(at);
    if (below + 1 >= v.size())
        return v.back();
    double part = at - static_cast<double>(below);
    return v[below] + (v[below + 1] - v[below]) * part;
}

// Time of one operation over n of them, in microseconds; negative when one
// failed.
double quarter_us(const Operation& op, int n) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (!op())
            return -1;
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / n;
}

FigureResult run_one(Figure& figure, int blocks) {
    std::string why = figure.start ? figure.start() : "";
    if (!why.empty()) {
        if (figure.stop)
            figure.stop();
        FigureResult failed;
        failed.name = figure.name;
        failed.failure = why;
        return failed;
    }
    int n = std::max(1, figure.ops_per_quarter);
    double per_call = std::max(1, figure.ops_per_call);
    // One quarter of each side first, untimed: connections, caches and the
    // file's pages warm before the first block.
    quarter_us(figure.project, n);
    quarter_us(figure.floor, n);
    std::vector<double> project, floor;
    std::string failure;
    for (int b = 0; b < blocks && failure.empty(); ++b) {
        double p1 = quarter_us(figure.project, n);
        double f1 = quarter_us(figure.floor, n);
        double f2 = quarter_us(figure.floor, n);
        double p2 = quarter_us(figure.project, n);
        if (p1 < 0 || p2 < 0)
            failure = "an operation of the project failed";
        else if (f1 < 0 || f2 < 0)
            failure = "an operation of the floor failed";
        else {
            project.push_back((p1 + p2) / 2 / per_call);
            floor.push_back((f1 + f2) / 2 / per_call);
        }
    }
    if (figure.stop)
        figure.stop();
    FigureResult result = summarise(figure.name, project, floor);
    result.failure = failure;
    return result;
}

}  // namespace

bool register_figure(Figure figure) {
    figures().push_back(std::move(figure));
    return true;
}

FigureResult summarise(const std::string& name, const std::vector<double>& project_us,
                       const std::vector<double>& floor_us) {
    FigureResult r;
    r.name = name;
    std::vector<double> ratios;
    for (size_t i = 0; i < project_us.size() && i < floor_us.size(); ++i)
        if (floor_us[i] > 0)
            ratios.push_back(project_us[i] / floor_us[i]);
    r.blocks = ratios.size();
    if (ratios.empty()) {
        r.failure = "no block measured";
        return r;
    }
    r.project_us = quantile(project_us, 0.5);
    r.floor_us = quantile(floor_us, 0.5);
    r.ratio = quantile(ratios, 0.5);
    r.low = quantile(ratios, 0.25);
    r.high = quantile(ratios, 0.75);
    return r;
}

std::vector<FigureResult> run_figures(int blocks, const std::string& filter) {
    std::vector<FigureResult> results;
    for (Figure& figure : figures()) {
        if (!filter.empty() && figure.name.find(filter) == std::string::npos)
            continue;
        fprintf(stderr, "measuring %s...\n", figure.name.c_str());
        results.push_back(run_one(figure, blocks));
    }
    return results;
}

void print_table(const std::vector<FigureResult>& results) {
    printf(
        "Each figure against its floor: medians over blocks in ABBA order; the\n"
        "spread is the middle half of the per-block ratios.\n\n");
    printf("%-34s %12s %12s %6s %13s %6s\n", "figure", "project", "floor", "ratio", "spread",
           "blocks");
    for (const FigureResult& r : results) {
        if (!r.failure.empty() && r.blocks == 0) {
            printf("%-34s failed: %s\n", r.name.c_str(), r.failure.c_str());
            continue;
        }
        char project[32], floor[32], spread[32] = "-", blocks[16] = "-";
        snprintf(project, sizeof project, "%.2f %s", r.project_us, r.unit.c_str());
        snprintf(floor, sizeof floor, "%.2f %s", r.floor_us, r.unit.c_str());
        if (r.blocks > 0) {
            snprintf(spread, sizeof spread, "%.2f-%.2f", r.low, r.high);
            snprintf(blocks, sizeof blocks, "%zu", r.blocks);
        }
        printf("%-34s %12s %12s %6.2f %13s %6s", r.name.c_str(), project, floor, r.ratio, spread,
               blocks);
        if (!r.failure.empty())
            printf("  failed: %s", r.failure.c_str());
        else if (r.blocks > 0 && r.high - r.low > SPREAD_TOO_WIDE)
            printf("  spread too wide to tell");
        printf("\n");
    }
}

void print_row(const FigureResult& r) {
    printf("ROW\t%s\t%.3f\t%.3f\t%.4f\t%.4f\t%.4f\t%zu\t%s\t%s\n", r.name.c_str(), r.project_us,
           r.floor_us, r.ratio, r.low, r.high, r.blocks, r.unit.c_str(), r.failure.c_str());
}

bool read_row(const char* line, FigureResult* r) {
    char name[256] = "", unit[16] = "", failure[256] = "";
    if (sscanf(line, "ROW\t%255[^\t]\t%lf\t%lf\t%lf\t%lf\t%lf\t%zu\t%15[^\t\n]\t%255[^\n]", name,
               &r->project_us, &r->floor_us, &r->ratio, &r->low, &r->high, &r->blocks, unit,
               failure) < 8)
        return false;
    r->name = name;
    r->unit = unit;
    r->failure = failure;
    return true;
}
