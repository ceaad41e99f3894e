// plot_data.cpp: the data files of trafcast-plot's panels, streamed from the chosen run of each
// of the four files, a group of lines to a point where a panel would hold too many.
#include "readers/plot_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace trafcast::readers {

namespace {

std::string num(double v) {
    if (!std::isfinite(v)) return "NaN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Most points a panel draws: a panel is some 700 pixels wide, and gnuplot stays quick.
constexpr std::size_t max_points = 4000;

// One data file of a panel, written as the lines come: each point is a group of `group`
// consecutive lines, at the first line's offset, each column the largest value of the group
// (the smallest for the columns marked low); NaN (left out by gnuplot) only when every value of
// the group is. With a group of 1 every line is a point of its own. With `zero_gaps`, a gap of
// offsets between two groups is drawn as zeros: a point after the one group's last line and one
// before the next group.
class points_file {
  public:
    points_file(std::size_t group, std::vector<bool> low, bool zero_gaps = false)
        : group_(group), low_(std::move(low)), zero_gaps_(zero_gaps) {}
    ~points_file() {
        if (f_) std::fclose(f_);
    }
    bool open(const std::string& path) {
        f_ = std::fopen(path.c_str(), "wb");
        return f_ != nullptr;
    }
    void add(double x, const std::vector<double>& values) {
        if (in_group_ == 0) {
            if (zero_gaps_ && any_ && x > last_x_ + 1) {
                zero_point(last_x_ + 1, values.size());
                if (x - 1 > last_x_ + 1) zero_point(x - 1, values.size());
            }
            x_ = x;
            columns_ = values;
        } else {
            for (std::size_t c = 0; c < values.size(); ++c) {
                double& have = columns_[c];
                const double v = values[c];
                if (std::isnan(v)) continue;
                if (std::isnan(have) || (low_[c] ? v < have : v > have)) have = v;
            }
        }
        last_x_ = x;
        any_ = true;
        if (++in_group_ == group_) flush();
    }
    // The largest finite value written so far, 0 when none is above 0.
    double top() const { return top_; }
    // Writes the last, partial group and closes the file; false when writing failed.
    bool close() {
        flush();
        const bool ok = std::ferror(f_) == 0;
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        return ok && closed;
    }

  private:
    void flush() {
        if (in_group_ == 0) return;
        write_line(x_, columns_);
        in_group_ = 0;
    }
    void zero_point(double x, std::size_t columns) {
        write_line(x, std::vector<double>(columns, 0.0));
    }
    void write_line(double x, const std::vector<double>& values) {
        std::string line = num(x);
        for (double v : values) {
            // Two appends: GCC 12 warns, wrongly, of an overlapping copy in " " + num(v)
            // (-Wrestrict, when optimizing).
            line += ' ';
            line += num(v);
            if (std::isfinite(v)) top_ = std::max(top_, v);
        }
        line += "\n";
        std::fputs(line.c_str(), f_);
    }
    std::FILE* f_ = nullptr;
    std::size_t group_;
    std::vector<bool> low_;
    bool zero_gaps_;
    std::size_t in_group_ = 0;
    double x_ = 0;
    std::vector<double> columns_;
    bool any_ = false;   // whether a line was added
    double last_x_ = 0;  // the offset of the last line added
    double top_ = 0;
};

const char* const data_error = "cannot write the plot data";

// Streams the chosen run of `in` into the data file PATH, one point per line from `point`. False
// with `error` set when reading or writing fails.
// The offset of a line joins the span of the run.
void extend_span(panel_groups& groups, std::int32_t offset) {
    if (!groups.have_span) {
        groups.first_offset = groups.last_offset = offset;
        groups.have_span = true;
    }
    groups.first_offset = std::min(groups.first_offset, offset);
    groups.last_offset = std::max(groups.last_offset, offset);
}

template <typename Point>
bool write_points(file_reader& in, points_file& out, const std::string& path, panel_groups& groups,
                  Point point, std::string& error) {
    std::string ignored;
    if (!out.open(path) || !in.rewind(ignored)) {
        error = data_error;
        return false;
    }
    row r;
    while (in.next(r)) {
        extend_span(groups, r.offset());
        point(out, r);
    }
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    if (!out.close()) {
        error = data_error;
        return false;
    }
    return true;
}

double value(const row& r, std::size_t position) {
    return static_cast<double>(r.field(position));
}

// shift.dat and errors.dat, from the third line of estim.txt's run on. An estimate from the
// int limits, and the error measuring it, are drawn as gaps: the final estimate combines the
// line's other estimates, so one of them from the limits makes it one too.
bool write_estimates(const std::string& dir, file_reader& est, panel_groups& groups,
                     std::string& error) {
    points_file shift(groups.estimates, std::vector<bool>(2 * shift_values, false));
    points_file errs(groups.estimates, std::vector<bool>(2 * method_count, false));
    std::string ignored;
    if (!shift.open(dir + "/shift.dat") || !errs.open(dir + "/errors.dat") ||
        !est.rewind(ignored)) {
        error = data_error;
        return false;
    }
    // The two lines before the current one: "two ticks back" is two lines back, whatever
    // offsets the monitor skipped in between.
    row back[2], r;
    std::size_t i = 0;
    std::vector<double> s(2 * shift_values), e(2 * method_count);
    double sma_top = 0;
    std::vector<double> drawn_errors;
    while (est.next(r)) {
        extend_span(groups, r.offset());
        if (i >= first_scored_tick) {
            const row& then = back[0];
            bool limit[2][estimate_count] = {};
            for (int d : {upload, download}) {
                bool any = false;
                for (int m = 0; m < estimate_count; ++m) {
                    limit[d][m] = from_int_limits(then.field(estim_estimate_field(m, d)));
                    any = any || limit[d][m];
                }
                limit[d][method_final] = any;
                s[paired(shift_sma, d)] = value(r, estim_sma_field[d]);
                sma_top = std::max(sma_top, s[paired(shift_sma, d)]);
                s[paired(shift_estimate, d)] =
                    any ? std::numeric_limits<double>::quiet_NaN()
                        : value(then, estim_estimate_field(method_final, d));
                groups.limit_estimates += any;
            }
            shift.add(value(r, offset_field), s);
            for (int d = 0; d < 2; ++d) {
                for (int m = 0; m < estimate_count; ++m) {
                    double err = r.error(estim_error_field(m, d));
                    if (limit[d][m] && std::isfinite(err)) {
                        err = std::numeric_limits<double>::quiet_NaN();
                        ++groups.limit_errors;
                    }
                    e[errors_value(d, static_cast<std::size_t>(m))] = log_point(err);
                    groups.any_error = groups.any_error || std::isfinite(err);
                }
                const double naive_value =
                    naive_error(then.field(estim_sma_field[d]), r.field(estim_sma_field[d]));
                e[errors_value(d, naive)] = log_point(naive_value);
                groups.any_error = groups.any_error || std::isfinite(naive_value);
            }
            errs.add(value(r, offset_field), e);
            for (double v : e)
                if (std::isfinite(v)) drawn_errors.push_back(v);
        }
        back[0] = back[1];
        back[1] = r;
        ++i;
    }
    if (!est.error().empty()) {
        error = est.error();
        return false;
    }
    if (!shift.close() || !errs.close()) {
        error = data_error;
        return false;
    }
    groups.estimates_top = sma_top;
    groups.errors_top = error_range(drawn_errors);
    groups.errors_above = 0;
    for (double v : drawn_errors)
        groups.errors_above += groups.errors_top > 0 && v > groups.errors_top;
    return true;
}

}  // namespace

// An error for the logarithmic panel: clipped at 0.01 below, undefined when inf or nan.
double log_point(double e) {
    if (!std::isfinite(e)) return std::numeric_limits<double>::quiet_NaN();
    return std::max(std::fabs(e), 0.01);
}

bool from_int_limits(std::int32_t estimate) {
    // A quarter of the range: the mean of a clamped value and any estimate of real traffic
    // lies between a quarter and three quarters of it.
    constexpr std::int32_t quarter = std::int32_t{1} << 29;
    return estimate >= quarter || estimate <= -quarter;
}

double error_range(std::vector<double>& values) {
    if (values.empty()) return 0;
    const std::size_t at = (values.size() - 1) * 99 / 100;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    double top = 100;
    while (top < values[at]) top *= 10;
    const double largest = *std::max_element(values.begin(), values.end());
    return largest > top ? top : 0;
}

// Lines per point when a panel has `lines` lines: 1 up to max_points, then enough that no more
// than max_points points remain.
std::size_t group_size(std::size_t lines) {
    return lines <= max_points ? 1 : (lines + max_points - 1) / max_points;
}

// The place among a line's values of a quantity kept for both directions, upload first.
std::size_t paired(std::size_t quantity, int direction) {
    return 2 * quantity + static_cast<std::size_t>(direction);
}

std::size_t errors_value(int direction, std::size_t method) {
    return static_cast<std::size_t>(direction) * method_count + method;
}

// The data files of the four panels in DIR, streamed from the chosen run of each file.
bool write_data(const std::string& dir, run_files& files, panel_groups& groups,
                std::string& error) {
    groups.persec = group_size(files.persec.run_lines());
    points_file persec(groups.persec, {false, false}, true);
    if (!write_points(
            files.persec, persec, dir + "/persec.dat", groups,
            [&groups](points_file& out, const row& r) {
                const double up = value(r, second_field[upload]);
                const double down = value(r, second_field[download]);
                groups.total[upload] += up;
                groups.total[download] += down;
                out.add(value(r, offset_field), {up, down});
            },
            error))
        return false;
    groups.persec_top = persec.top();

    groups.chunks =
        std::max(group_size(files.chunks.run_lines()), group_size(files.ind.run_lines()));
    points_file chunks(group_size(files.chunks.run_lines()), {false, false});
    if (!write_points(
            files.chunks, chunks, dir + "/chunks.dat", groups,
            [](points_file& out, const row& r) {
                out.add(value(r, offset_field),
                        {value(r, chunk_mean_field[upload]), value(r, chunk_mean_field[download])});
            },
            error))
        return false;

    // The lower bands draw the smallest value of a group; bands below zero are drawn from zero,
    // where traffic ends.
    std::vector<bool> low(2 * ind_values, false);
    low[paired(ind_lower_band, upload)] = low[paired(ind_lower_band, download)] = true;
    points_file ind(group_size(files.ind.run_lines()), low);
    std::vector<double> v(2 * ind_values);
    if (!write_points(
            files.ind, ind, dir + "/ind.dat", groups,
            [&v](points_file& out, const row& r) {
                for (int d : {upload, download}) {
                    v[paired(ind_sma, d)] = value(r, data_sma_field[d]);
                    v[paired(ind_ema, d)] = value(r, data_ema_field[d]);
                    v[paired(ind_upper_band, d)] =
                        std::max(0.0, value(r, data_upper_band_field[d]));
                    v[paired(ind_lower_band, d)] =
                        std::max(0.0, value(r, data_lower_band_field[d]));
                }
                out.add(value(r, offset_field), v);
            },
            error))
        return false;
    groups.chunks_top = std::max(chunks.top(), ind.top());

    const std::size_t est_lines = files.est.run_lines();
    groups.covered = est_lines > first_scored_tick ? est_lines - first_scored_tick : 0;
    groups.estimates = group_size(groups.covered);
    return write_estimates(dir, files.est, groups, error);
}

}  // namespace trafcast::readers
