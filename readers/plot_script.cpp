// plot_script.cpp: the gnuplot script of trafcast-plot's dashboard: fixed file names only, the
// four panels in human units, and the title naming what was watched, the station and the span.
#include "readers/plot_script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace trafcast::readers {

namespace {

const char* const upload_colour = "#1f77b4";
const char* const download_colour = "#d62728";

// The x tics of every panel; an empty panel removes them and puts them back.
std::string x_tics;

// A panel without data: its title and a note in the middle, so the other panels still show.
std::string empty_panel(const std::string& title) {
    return "set title \"" + title +
           "\"\n"
           "unset key\n"
           "set xrange [0:1]\nset yrange [0:1]\nunset xtics\nunset ytics\n"
           "set label 1 \"no data in this run\" at graph 0.5, 0.5 center\n"
           "plot 2 notitle\n"
           "unset label 1\n" +
           x_tics + "set ytics\nset xrange [*:*]\nset yrange [*:*]\nset key\n";
}

// The gnuplot columns of a value: the offset moved to the axis's time (t0), and the value in
// the panel's unit (u).
std::string using_value(std::size_t value) {
    return "using ($1+t0):($" + std::to_string(first_value_column + value) + "/u)";
}

// A rate panel's unit for its largest value: the variable u it is divided by, and its label.
std::string rate_unit(double top) {
    const struct {
        double size;
        const char* name;
    } units[] = {{1e9, "GB/s"}, {1e6, "MB/s"}, {1e3, "kB/s"}};
    for (const auto& unit : units)
        if (top >= unit.size)
            return "u = " + std::to_string(static_cast<long long>(unit.size)) +
                   ".0\nset ylabel \"" + unit.name + "\"\n";
    return "u = 1.0\nset ylabel \"B/s\"\n";
}

// The gnuplot variable holding a direction's colour.
const char* colour_name(int direction) {
    return direction == upload ? "up" : "down";
}

std::string persec_panel(const file_reader& persec, const panel_groups& groups) {
    if (persec.run_lines() == 0) return empty_panel("per-second traffic");
    std::string s = groups.persec > 1
                        ? "set title \"per-second traffic (largest of every " +
                              std::to_string(groups.persec) + " seconds with traffic)\"\n"
                        : std::string("set title \"per-second traffic\"\n");
    s += rate_unit(groups.persec_top) + "plot \"persec.dat\" " + using_value(upload) +
         " with lines lc rgb up title \"upload\", \"persec.dat\" " + using_value(download) +
         " with lines lc rgb down title \"download\"\n";
    return s;
}

std::string chunk_panel(const run_files& files, const panel_groups& groups) {
    if (files.chunks.run_lines() == 0 && files.ind.run_lines() == 0)
        return empty_panel("chunk means, SMA, EMA and Bollinger bands");
    std::vector<std::string> parts;
    if (files.chunks.run_lines() > 0) {
        for (int d : {upload, download})
            parts.push_back("\"chunks.dat\" " + using_value(static_cast<std::size_t>(d)) +
                            " with points pt 7 ps 0.6 lc rgb " + colour_name(d) + " title \"" +
                            direction_names[d] + " chunk mean\"");
    }
    if (files.ind.run_lines() > 0) {
        // Each quantity's style; the lower bands share the upper bands' key entry.
        const struct {
            ind_value quantity;
            const char* style;
            const char* title;
        } lines[] = {
            {ind_sma, "linespoints pt 1 ps 0.5 lw 2", "SMA"},
            {ind_ema, "lines dt 2", "EMA"},
            {ind_upper_band, "lines dt 3", "bands"},
            {ind_lower_band, "lines dt 3", nullptr},
        };
        for (const auto& l : lines)
            for (int d : {upload, download})
                parts.push_back(
                    "\"ind.dat\" " + using_value(paired(l.quantity, d)) + " with " + l.style +
                    " lc rgb " + colour_name(d) +
                    (l.title ? std::string(" title \"") + direction_names[d] + " " + l.title + "\""
                             : std::string(" notitle")));
    }
    std::string s = "set title \"chunk means, SMA, EMA and Bollinger bands" +
                    (groups.chunks > 1 ? " (largest of every " + std::to_string(groups.chunks) +
                                             " ticks, lower bands the smallest)"
                                       : std::string()) +
                    "\"\n" + rate_unit(groups.chunks_top) + "plot ";
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    s += "\n";
    return s;
}

// A power of ten as the error panel writes it: "1000", "1e+06".
std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string grouped_ticks(const panel_groups& groups) {
    return groups.estimates > 1
               ? " (largest of every " + std::to_string(groups.estimates) + " ticks)"
               : "";
}

// A line of the estimate panel: the SMA as filled points, the estimate as open ones, dashed.
std::string shift_line(shift_value quantity, int direction) {
    return "\"shift.dat\" " + using_value(paired(quantity, direction)) +
           (quantity == shift_sma ? " with linespoints pt 7 ps 0.5"
                                  : " with linespoints pt 6 ps 0.7 dt 2") +
           " lc rgb " + colour_name(direction) + " title \"" + direction_names[direction] +
           (quantity == shift_sma ? " SMA\"" : " estimate\"");
}

// "(3 estimates at the int limits left out)", or nothing when there are none.
std::string left_out(std::size_t n, const char* what) {
    if (n == 0) return "";
    return " (" + std::to_string(n) + " " + what + (n == 1 ? "" : "s") +
           " of estimates at the int limits left out)";
}

// The estimate panel's range is the traffic's: from 0 to a quarter above the largest SMA, so
// an estimate far off it (a rule's over an SMA of a byte or two) runs off the panel instead of
// flattening the SMA it is drawn beside.
std::string estimate_panel(const panel_groups& groups) {
    if (groups.covered == 0) return empty_panel("final estimate two ticks back beside the SMA");
    std::string s =
        "set title \"final estimate made two ticks earlier beside the SMA" + grouped_ticks(groups) +
        (groups.limit_estimates
             ? " (" + std::to_string(groups.limit_estimates) + " at the int limits " + "left out)"
             : std::string()) +
        "\"\n" + rate_unit(groups.estimates_top);
    if (groups.estimates_top > 0)
        s += "set yrange [0:" + std::to_string(1.25 * groups.estimates_top) + "/u]\n";
    s += "plot " + shift_line(shift_sma, upload) + ", " + shift_line(shift_estimate, upload) +
         ", " + shift_line(shift_sma, download) + ", " + shift_line(shift_estimate, download) +
         "\nset yrange [*:*]\n";
    return s;
}

std::string error_panel(const panel_groups& groups) {
    if (!groups.any_error) return empty_panel("percent errors");
    std::string notes = grouped_ticks(groups) + left_out(groups.limit_errors, "error");
    if (groups.errors_top > 0)
        notes += " (" + std::to_string(groups.errors_above) + " above " +
                 number_text(groups.errors_top) + " % off the panel)";
    std::string s =
        "set title \"percent errors from the third tick (log scale, below 0.01 at 0.01, "
        "inf and nan left out)" +
        notes +
        "\"\n"
        "u = 1.0\nset ylabel \"percent of the SMA\"\nset logscale y\nset key top right maxrows 5\n";
    if (groups.errors_top > 0) s += "set yrange [*:" + number_text(groups.errors_top) + "]\n";
    s += "plot ";
    for (int d = 0; d < 2; ++d)
        for (std::size_t m = 0; m < method_count; ++m) {
            if (d || m) s += ", ";
            s += "\"errors.dat\" " + using_value(errors_value(d, m)) + " with linespoints pt " +
                 std::to_string(1 + m) + " ps 0.5 dt " + std::to_string(methods[m].dash) + " lw " +
                 std::to_string(methods[m].width) + " lc rgb " + colour_name(d) + " title \"" +
                 direction_names[d] + " " + methods[m].title + "\"";
        }
    s += "\nunset logscale y\nset yrange [*:*]\n";
    return s;
}

// The local time of a second, in `format`.
std::string local_time(std::int64_t second, const char* format) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    char buf[64];
    if (!localtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, format, &tm)) return "?";
    return buf;
}

// The seconds east of UTC of the local time at `second`: gnuplot's times are UTC, so the axis
// shows local time when the offsets are moved by this as well.
std::int64_t utc_offset(std::int64_t second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    return localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
}

// The run's span for the title: from the first to the last second, in local time when the start
// is known, else as offsets.
std::string span_text(const panel_groups& groups, const plot_labels& labels) {
    if (!groups.have_span) return "no data";
    const std::int64_t first = groups.first_offset, last = groups.last_offset;
    const std::string length = duration_text(last - first + 1);
    if (!labels.have_start)
        return length + ", offsets " + std::to_string(first) + " to " + std::to_string(last) + " s";
    const std::int64_t from = labels.start + first, to = labels.start + last;
    const bool same_day = local_time(from, "%Y-%m-%d") == local_time(to, "%Y-%m-%d");
    return local_time(from, "%Y-%m-%d %H:%M:%S") + " to " +
           local_time(to, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S") + " (" + length + ")";
}

// The x axis: offsets in seconds on spans up to an hour; beyond, times of day when the start is
// known, else hours and minutes since the first frame. Sets t0 and the tics of every panel.
std::string x_axis(const panel_groups& groups, const plot_labels& labels) {
    const std::int64_t span = groups.have_span ? groups.last_offset - groups.first_offset : 0;
    if (span <= 3600) {
        x_tics = "set xtics\n";
        return "t0 = 0\nset xlabel \"seconds since the first frame\"\n" + x_tics;
    }
    // Tics at round times, some eight across a panel.
    const std::int64_t steps[] = {600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    std::int64_t step = 2 * 86400;
    for (std::int64_t candidate : steps)
        if (span <= 8 * candidate) {
            step = candidate;
            break;
        }
    while (span > 8 * step) step *= 2;
    x_tics = "set xtics " + std::to_string(step) + "\n";
    std::string s = "set xdata time\nset timefmt \"%s\"\n";
    if (labels.have_start) {
        const std::int64_t t0 = labels.start + utc_offset(labels.start);
        s += "t0 = " + std::to_string(t0) + ".0\n";
        s += span > 86400 ? "set format x \"%d.%m.\\n%H:%M\" timedate\n"
                          : "set format x \"%H:%M\" timedate\n";
        s += "set xlabel \"local time\"\n";
    } else {
        s += "t0 = 0\nset format x \"%tH:%tM\" time\n";
        s += "set xlabel \"hours:minutes since the first frame\"\n";
    }
    return s + x_tics;
}

std::string title(const run_choice& choice, const panel_groups& groups, const plot_labels& labels) {
    std::string first = labels.watched.empty() ? "trafcast" : labels.watched;
    if (!labels.station.empty()) first += ", station " + labels.station;
    if (choice.total > 1)
        first += ", run " + std::to_string(choice.wanted) + " of " + std::to_string(choice.total);
    std::string second = span_text(groups, labels);
    if (groups.have_span)
        second += ", upload " + bytes_text(groups.total[upload]) + ", download " +
                  bytes_text(groups.total[download]);
    return gnuplot_quoted(first) + " . \"\\n\" . " + gnuplot_quoted(second);
}

}  // namespace

std::string gnuplot_quoted(const std::string& text) {
    std::string s = "'";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        s += c;
        if (c == '\'') s += c;
    }
    return s + "'";
}

std::string duration_text(std::int64_t seconds) {
    const struct {
        std::int64_t size;
        const char* name;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    if (seconds <= 0) return "0 s";
    for (std::size_t i = 0; i < std::size(units); ++i) {
        if (seconds < units[i].size) continue;
        std::string s = std::to_string(seconds / units[i].size) + " " + units[i].name;
        if (i + 1 < std::size(units)) {
            const std::int64_t rest = seconds % units[i].size / units[i + 1].size;
            if (rest) s += " " + std::to_string(rest) + " " + units[i + 1].name;
        }
        return s;
    }
    return "0 s";
}

std::string bytes_text(double bytes) {
    const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    // 999.5 kB and up is written as 1 MB, as three digits would round it.
    while (unit + 1 < std::size(units) && std::fabs(bytes) >= 999.5) {
        bytes /= 1000;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g %s", bytes, units[unit]);
    return buf;
}

namespace {

// The terminal of an image `height` pixels high, and its output.
std::string terminal(bool cairo, int height) {
    const std::string size = "size 1600," + std::to_string(height) + " noenhanced";
    return (cairo ? "set terminal pngcairo " + size + " font \"sans,10\"\n"
                  : "set terminal png " + size + "\n") +
           "set output \"out.png\"\n";
}

const char* const common = "set grid\nset key top left opaque font \",8\"\nset autoscale xfix\n";

std::string colours() {
    return "up = \"" + std::string(upload_colour) + "\"\ndown = \"" + download_colour + "\"\n";
}

}  // namespace

std::string plot_script(bool cairo, const run_choice& choice, const run_files& files,
                        const panel_groups& groups, const plot_labels& labels,
                        const forecast_plot* forecast) {
    // The forecast panel takes a third row of the grid's height, the whole width.
    std::string s = terminal(cairo, forecast ? 1800 : 1200);
    s += std::string("set multiplot layout ") + (forecast ? "3" : "2") + ",2 title " +
         title(choice, groups, labels) + "\n";
    s += common;
    s += x_axis(groups, labels);
    s += colours();
    s += persec_panel(files.persec, groups);
    s += chunk_panel(files, groups);
    s += estimate_panel(groups);
    s += error_panel(groups);
    if (forecast) s += forecast_panels(*forecast, 0.31);
    s += "unset multiplot\nset output\n";
    return s;
}

std::string forecast_script(bool cairo, const forecast_plot& forecast, const plot_labels& labels) {
    const std::int64_t end = forecast.made_at + forecast_hours * 3600;
    const std::string span = forecast.in_progress
                                 ? std::string("no closed hour yet")
                                 : "hours to " + local_time(forecast.made_at, "%Y-%m-%d %H:%M") +
                                       ", forecast to " + local_time(end, "%Y-%m-%d %H:%M") +
                                       " local time";
    std::string s = terminal(cairo, 700);
    s += "set multiplot title " + gnuplot_quoted(labels.watched) + " . \"\\n\" . " +
         gnuplot_quoted(span) + "\n";
    s += common + colours() + forecast_panels(forecast, 0.92);
    s += "unset multiplot\nset output\n";
    return s;
}

}  // namespace trafcast::readers
