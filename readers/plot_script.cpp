// plot_script.cpp: the gnuplot script of trafcast-plot's dashboard: fixed file names only, the
// four panels, and the one number from outside, the run's.
#include "readers/plot_script.h"

#include <string>
#include <vector>

namespace trafcast::readers {

namespace {

const char* const upload_colour = "#1f77b4";
const char* const download_colour = "#d62728";

// A panel without data: its title and a note in the middle, so the other panels still show.
std::string empty_panel(const std::string& title) {
    return "set title \"" + title +
           "\"\n"
           "unset key\n"
           "set xrange [0:1]\nset yrange [0:1]\nunset xtics\nunset ytics\n"
           "set label 1 \"no data in this run\" at graph 0.5, 0.5 center\n"
           "plot 2 notitle\n"
           "unset label 1\nset xtics\nset ytics\nset xrange [*:*]\nset yrange [*:*]\nset key\n";
}

// The gnuplot columns of a value: "using 1:N".
std::string using_value(std::size_t value) {
    return "using 1:" + std::to_string(first_value_column + value);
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
    s += "set ylabel \"bytes per second\"\nplot \"persec.dat\" " + using_value(upload) +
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
                    "\"\nset ylabel \"bytes per second\"\nplot ";
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    s += "\n";
    return s;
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

std::string estimate_panel(const panel_groups& groups) {
    if (groups.covered == 0) return empty_panel("final estimate two ticks back beside the SMA");
    return "set title \"final estimate made two ticks earlier beside the SMA" +
           grouped_ticks(groups) +
           "\"\nset ylabel \"bytes per second\"\n"
           "plot " +
           shift_line(shift_sma, upload) + ", " + shift_line(shift_estimate, upload) + ", " +
           shift_line(shift_sma, download) + ", " + shift_line(shift_estimate, download) + "\n";
}

std::string error_panel(const panel_groups& groups) {
    if (!groups.any_error) return empty_panel("percent errors");
    std::string s =
        "set title \"percent errors from the third tick (log scale, below 0.01 at 0.01, "
        "inf and nan left out)" +
        grouped_ticks(groups) +
        "\"\n"
        "set ylabel \"percent of the SMA\"\nset logscale y\nset key top right maxrows 5\nplot ";
    for (int d = 0; d < 2; ++d)
        for (std::size_t m = 0; m < method_count; ++m) {
            if (d || m) s += ", ";
            s += "\"errors.dat\" " + using_value(errors_value(d, m)) + " with linespoints pt " +
                 std::to_string(1 + m) + " ps 0.5 dt " + std::to_string(methods[m].dash) + " lw " +
                 std::to_string(methods[m].width) + " lc rgb " + colour_name(d) + " title \"" +
                 direction_names[d] + " " + methods[m].title + "\"";
        }
    s += "\nunset logscale y\n";
    return s;
}

}  // namespace

// The gnuplot script: fixed file names only; the one number from outside is the run number.
std::string plot_script(bool cairo, const run_choice& choice, const run_files& files,
                        const panel_groups& groups) {
    std::string s;
    s += cairo ? "set terminal pngcairo size 1600,1200 noenhanced font \"sans,10\"\n"
               : "set terminal png size 1600,1200 noenhanced\n";
    s += "set output \"out.png\"\n";
    s += "set multiplot layout 2,2 title \"trafcast run " + std::to_string(choice.wanted) + " of " +
         std::to_string(choice.total) + "\"\n";
    s += "set grid\nset key top left opaque font \",8\"\nset xlabel \"offset (s)\"\n";
    s += "up = \"" + std::string(upload_colour) + "\"\ndown = \"" + download_colour + "\"\n";
    s += persec_panel(files.persec, groups);
    s += chunk_panel(files, groups);
    s += estimate_panel(groups);
    s += error_panel(groups);
    s += "unset multiplot\nset output\n";
    return s;
}

}  // namespace trafcast::readers
