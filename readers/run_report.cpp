// run_report.cpp: the accuracy figures of one run of estim.txt and the table trafcast-report
// prints of them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "readers/runs.h"

namespace trafcast::readers {

// Works in place: `finite` never runs ahead of the element being read, so storing a magnitude
// overwrites only values already taken. {-3, nan, 5, inf, 4} becomes {3, 5, 4}, then sorted {3, 4,
// 5}: count 3, median 4, mean 4, inf 1, nan 1.
error_stats summarize(std::vector<double>& values) {
    error_stats s;
    std::size_t finite = 0;
    for (double v : values) {
        if (std::isnan(v))
            ++s.nan;
        else if (std::isinf(v))
            ++s.inf;
        else
            values[finite++] = std::fabs(v);
    }
    values.resize(finite);
    s.count = finite;
    // With nothing finite the median and mean stay 0, which is no accuracy figure; callers have to
    // look at `count` first. The return also keeps the index below and the division by `finite`
    // valid.
    if (finite == 0) return s;
    std::sort(values.begin(), values.end());
    const std::size_t mid = finite / 2;
    if (finite % 2) {
        s.median = values[mid];
    } else {
        const double low = values[mid - 1], high = values[mid];
        // Two finite values can still add up to infinity. Halving each first avoids that but may
        // lose the last bit of the very smallest doubles, so it is kept for the overflow case.
        s.median = std::isfinite(low + high) ? (low + high) / 2 : low / 2 + high / 2;
    }
    double sum = 0;
    for (double v : values) sum += v;
    // The values are finite and non-negative here, so a non-finite sum can only be an overflow to
    // plus infinity.
    if (std::isfinite(sum)) {
        s.mean = sum / static_cast<double>(finite);
    } else {
        // The sum of finite values overflowed: sum them scaled down by a power of two (exact
        // for all but values near the smallest doubles, which cannot matter beside the ones
        // that overflowed), and scale the mean back up; the mean is at most the largest value.
        const int shift = 64;
        // Each scaled value is below 2^960, so even 2^64 of them could not overflow this sum.
        double scaled = 0;
        for (double v : values) scaled += std::ldexp(v, -shift);
        s.mean = std::ldexp(scaled / static_cast<double>(finite), shift);
    }
    return s;
}

// `estim` must have been scanned: the run read is the one the scan chose, and `run_number` is only
// copied into the report. On failure `rep` is left partly filled.
bool make_report(file_reader& estim, std::size_t run_number, run_report& rep, std::string& error) {
    rep = run_report{};
    rep.run_number = run_number;
    rep.run_total = estim.runs();
    rep.ticks = estim.run_lines();
    // The counts are unsigned, so a run shorter than `first_scored_tick` would wrap around without
    // this test.
    const std::size_t covered = rep.ticks > first_scored_tick ? rep.ticks - first_scored_tick : 0;
    std::vector<double> values[2];
    for (auto& v : values) v.reserve(covered);
    for (std::size_t m = 0; m < method_count; ++m) {
        // Clearing keeps the capacity, so the one reservation above serves every method's pass.
        for (auto& v : values) v.clear();
        if (!estim.rewind(error)) return false;
        // The SMAs of the two lines before the current one, for the naive forecast.
        sma_history sma_back[2];
        row r;
        std::size_t i = 0;
        while (estim.next(r)) {
            if (i == 0) rep.first_offset = r.offset();
            rep.last_offset = r.offset();
            for (int d = 0; d < 2; ++d) {
                const std::int32_t now = r.field(estim_sma_field[d]);
                // `i` counts from 0. Earlier lines add no error, but their SMAs still go into the
                // history that the naive forecast draws on.
                if (i >= first_scored_tick)
                    values[d].push_back(m == naive
                                            ? naive_error(sma_back[d].two_back(), now)
                                            : r.error(estim_error_field(static_cast<int>(m), d)));
                // Pushed only after the error is taken; pushed earlier, the current SMA would
                // count as one of the two before it.
                sma_back[d].push(now);
            }
            ++i;
        }
        // `next` returns false both at the run's end and on a read error; only `error()` tells
        // them apart.
        if (!estim.error().empty()) {
            error = estim.error();
            return false;
        }
        for (int d = 0; d < 2; ++d) rep.stats[d][m] = summarize(values[d]);
    }
    return true;
}

namespace {

// Six significant digits, with an exponent for large values: 1234567 gives "1.23457e+06". Even the
// largest double takes 12 characters, the width of the table's column.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

namespace {

std::string percent(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %%", v);
    return buf;
}

// "2 inf, 1 nan" for the errors of `s` that are no number to average.
std::string non_finite(const error_stats& s) {
    std::string out;
    if (s.inf) out += std::to_string(s.inf) + " inf";
    if (s.nan) out += (out.empty() ? "" : ", ") + std::to_string(s.nan) + " nan";
    return out;
}

}  // namespace

std::string format_verdict(const run_report& rep) {
    if (rep.ticks <= first_scored_tick)
        return "no verdict yet: a run's errors begin at its moving-average tick " +
               std::to_string(first_scored_tick + 1) + ", and this one has " +
               std::to_string(rep.ticks) + (rep.ticks == 1 ? " tick" : " ticks") + "\n";
    std::string out;
    for (int d = 0; d < 2; ++d) {
        const error_stats& f = rep.stats[d][method_final];
        const error_stats& n = rep.stats[d][naive];
        std::string line = std::string(direction_names[d]) + ": ";
        // Tested before any mean is used, since the 0 of an empty set would read as a perfect
        // forecast.
        if (f.count == 0) {
            line += "the final estimate has no error to average (" + non_finite(f) + ")";
            if (n.count) line += ", \"no change\" was off by " + percent(n.mean) + " on average";
        } else if (n.count == 0) {
            line += "the final estimate was off by " + percent(f.mean) +
                    " on average, \"no change\" has no error to average (" + non_finite(n) + ")";
        } else {
            line += "the final estimate was off by " + percent(f.mean) +
                    " on average, \"no change\" by " + percent(n.mean) + ": ";
            // Compares the unrounded means: 4.31 against 4.34 both print as "4.3 %", yet one is
            // still called better.
            line += f.mean < n.mean   ? "the final estimate was better"
                    : n.mean < f.mean ? "\"no change\" was better"
                                      : "the two were as good";
            // Infinite and nan errors are dropped per method, so the two means may cover different
            // ticks; the counts are shown when they differ.
            if (f.count != n.count)
                line += " (the final estimate over " + std::to_string(f.count) +
                        " ticks, \"no change\" over " + std::to_string(n.count) + ")";
        }
        out += line + "\n";
    }
    return out;
}

std::string format_report(const run_report& rep) {
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf, "run %zu of %zu: %zu ticks, offsets %d to %d\n", rep.run_number,
                  rep.run_total, rep.ticks, rep.first_offset, rep.last_offset);
    out += buf;
    if (rep.ticks > first_scored_tick) {
        std::snprintf(buf, sizeof buf,
                      "errors over ticks %zu to %zu (%zu ticks): each compares the prediction made "
                      "two ticks earlier with the SMA of its tick\n",
                      first_scored_tick + 1, rep.ticks, rep.ticks - first_scored_tick);
    } else {
        // The table still follows in this case, with zero counts and dashes.
        std::snprintf(buf, sizeof buf,
                      "errors over no ticks: the run has fewer than %zu ticks, and the errors of "
                      "its first two compare against no prediction\n",
                      first_scored_tick + 1);
    }
    out += buf;
    // The column widths here must match those of the row format below.
    std::snprintf(buf, sizeof buf, "%-9s %-13s %7s %12s %12s %7s %7s\n", "direction", "method",
                  "count", "median", "mean", "inf", "nan");
    out += buf;
    for (int d = 0; d < 2; ++d) {
        for (std::size_t m = 0; m < method_count; ++m) {
            const error_stats& s = rep.stats[d][m];
            const std::string median = s.count ? number(s.median) : "-";
            const std::string mean = s.count ? number(s.mean) : "-";
            std::snprintf(buf, sizeof buf, "%-9s %-13s %7zu %12s %12s %7zu %7zu\n",
                          direction_names[d], method_names[m], s.count, median.c_str(),
                          mean.c_str(), s.inf, s.nan);
            out += buf;
        }
    }
    return out;
}

}  // namespace trafcast::readers
