// plot_forecast.cpp: trafcast-plot's forecast panel: the history read and forecast with the
// monitor's forecaster, its last two weeks and the next 24 hours written for gnuplot, and the
// panel's commands, bytes per hour against local time.
#include "readers/plot_forecast.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "readers/plot_script.h"

namespace trafcast::readers {

namespace fc = trafcast::forecast;

namespace {

// The seconds east of UTC of the local time at `t`: gnuplot's times are UTC, so each point is
// moved by the offset of its own hour and the axis shows local time across a change of the
// clocks.
long local_offset(std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    return localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
}

bool close_checked(std::FILE* f) {
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

// The panel's unit of bytes per hour for its largest value: the divisor and its name.
struct unit {
    double size;
    const char* name;
};
unit unit_for(double top) {
    const unit units[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
    for (const unit& u : units)
        if (top >= u.size) return u;
    return {1, "B"};
}

// The coverage of past bands as a percentage, or a dash while none could be checked.
std::string percent(double share) {
    if (share < 0) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.0f %%", 100 * share);
    return buf;
}

// A column of forecast.dat: a direction's value.
std::string fc_column(fc::direction d, forecast_value v) {
    return "$" + std::to_string(3 + static_cast<int>(d) * fc_values + v);
}

}  // namespace

bool load_forecast(const std::string& path, forecast_plot& plot, std::string& notes,
                   std::string& error) {
    std::vector<fc::hour_record> hours;
    std::string problem;
    if (!fc::read_history_file(path, hours, problem, error)) return false;
    if (!problem.empty()) notes += "trafcast-plot: note: " + path + ": " + problem + "\n";
    if (hours.empty()) {
        error = "no hours in " + path;
        return false;
    }
    fc::forecaster f(fc::settings{});
    for (const fc::hour_record& h : hours) f.add(h);
    const fc::forecasts& now = f.current();
    plot.made_at = now.made_at;
    plot.simple = now.simple;
    plot.next_hour = now.next_hour[static_cast<int>(fc::direction::sum)];
    plot.next_day = now.next_day[static_cast<int>(fc::direction::sum)];
    const std::int64_t from = plot.made_at - forecast_history_hours * std::int64_t{3600};
    const auto first = std::find_if(hours.begin(), hours.end(),
                                    [from](const fc::hour_record& h) { return h.start >= from; });
    plot.hours.assign(first, hours.end());
    for (const fc::hour_record& h : plot.hours)
        plot.top = std::max(plot.top, static_cast<double>(h.up) + static_cast<double>(h.down));
    for (int d = 0; d < fc::direction_count; ++d) {
        f.path(static_cast<fc::direction>(d), forecast_hours, plot.path[d]);
        for (const fc::value& v : plot.path[d]) plot.top = std::max(plot.top, v.hi95);
    }
    return true;
}

bool write_forecast_data(const std::string& dir, const forecast_plot& plot, std::string& error) {
    error = "cannot write the plot data";
    std::FILE* h = std::fopen((dir + "/history.dat").c_str(), "wb");
    if (!h) return false;
    std::int64_t previous = 0;
    for (const fc::hour_record& r : plot.hours) {
        if (&r != &plot.hours.front() && r.start != previous + 3600) std::fputs("\n", h);
        previous = r.start;
        std::fprintf(h, "%" PRId64 " %ld %" PRIu64 " %" PRIu64 " %.17g\n", r.start,
                     local_offset(r.start), r.up, r.down,
                     static_cast<double>(r.up) + static_cast<double>(r.down));
    }
    if (!close_checked(h)) return false;
    std::FILE* f = std::fopen((dir + "/forecast.dat").c_str(), "wb");
    if (!f) return false;
    const std::size_t n = plot.path[static_cast<int>(fc::direction::sum)].size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t t = plot.made_at + static_cast<std::int64_t>(k) * 3600;
        std::fprintf(f, "%" PRId64 " %ld", t, local_offset(t));
        for (const std::vector<fc::value>& path : plot.path) {
            const fc::value v = k < path.size() ? path[k] : fc::value{};
            std::fprintf(f, " %.0f %.0f %.0f %.0f %.0f", v.point, v.lo80, v.hi80, v.lo95, v.hi95);
        }
        std::fputs("\n", f);
    }
    if (!close_checked(f)) return false;
    error.clear();
    return true;
}

std::string forecast_panel(const forecast_plot& plot) {
    const bool ahead = !plot.path[static_cast<int>(fc::direction::sum)].empty();
    // The span drawn: two weeks, or the whole history when it is shorter.
    const std::int64_t drawn = plot.made_at - plot.hours.front().start;
    std::string title = "bytes per hour, the " +
                        (drawn >= forecast_history_hours * std::int64_t{3600}
                             ? std::string("last two weeks")
                             : duration_text(drawn) + " of history") +
                        " and the next 24 h";
    if (ahead) {
        title += std::string(" of the sum by ") + fc::method_name(plot.next_day.chosen);
        if (plot.next_hour.chosen != plot.next_day.chosen)
            title +=
                std::string(" (its first hour by ") + fc::method_name(plot.next_hour.chosen) + ")";
        title += "\\n80 % and 95 % bands from the past errors one hour ahead; ";
        title += plot.next_hour.coverage80 < 0
                     ? std::string("their coverage is not measured yet")
                     : "such bands held " + percent(plot.next_hour.coverage80) + " and " +
                           percent(plot.next_hour.coverage95) + " of the time";
        if (plot.simple) title += " (under two weeks of history: simpler methods)";
    } else {
        title += " (no forecast: no hour was captured long enough)";
    }
    // Tics at round local times, at most some sixteen across the panel.
    const std::int64_t first = plot.hours.front().start + local_offset(plot.hours.front().start);
    const std::int64_t now = plot.made_at + local_offset(plot.made_at);
    const std::int64_t last = now + (forecast_hours - 1) * 3600;
    const std::int64_t steps[] = {3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};
    std::int64_t step = 604800;
    for (std::int64_t candidate : steps)
        if (last - first <= 16 * candidate) {
            step = candidate;
            break;
        }
    const std::int64_t tic = (first + step - 1) / step * step;
    const unit u = unit_for(plot.top);
    char axis[512];
    std::snprintf(axis, sizeof axis,
                  "set xdata time\nset timefmt \"%%s\"\nset format x \"%s\" timedate\n"
                  "set xtics %" PRId64 ", %" PRId64
                  "\nset mxtics %d\nset xlabel \"local time\"\n"
                  "u = %.1f\nset ylabel \"%s per hour\"\nset yrange [0:*]\n"
                  "set arrow 1 from %" PRId64 ", graph 0 to %" PRId64
                  ", graph 1 nohead dt 3 lc rgb \"#808080\"\n",
                  step >= 86400 ? "%a %d.%m." : "%d.%m.\\n%H:%M", tic, step, step >= 86400 ? 4 : 2,
                  u.size, u.name, now, now);
    std::string s = "set title \"" + title +
                    "\"\nunset logscale y\nset key top left opaque font \",8\" maxrows auto\n" +
                    axis + "plot ";
    const std::string x = "using ($1+$2):";
    if (ahead)
        s += "\"forecast.dat\" " + x + "(" + fc_column(fc::direction::sum, fc_lo95) + "/u):(" +
             fc_column(fc::direction::sum, fc_hi95) +
             "/u) with filledcurves fc rgb \"#c7e9c0\" title \"sum 95 %\", \"forecast.dat\" " + x +
             "(" + fc_column(fc::direction::sum, fc_lo80) + "/u):(" +
             fc_column(fc::direction::sum, fc_hi80) +
             "/u) with filledcurves fc rgb \"#74c476\" title \"sum 80 %\", ";
    s += "\"history.dat\" " + x + "($3/u) with lines lc rgb up title \"upload\", \"history.dat\" " +
         x + "($4/u) with lines lc rgb down title \"download\", \"history.dat\" " + x +
         "($5/u) with lines lw 2 lc rgb \"#252525\" title \"sum\"";
    if (ahead)
        s += ", \"forecast.dat\" " + x + "(" + fc_column(fc::direction::up, fc_point) +
             "/u) with lines dt 2 lc rgb up title \"upload forecast\", \"forecast.dat\" " + x +
             "(" + fc_column(fc::direction::down, fc_point) +
             "/u) with lines dt 2 lc rgb down title \"download forecast\", \"forecast.dat\" " + x +
             "(" + fc_column(fc::direction::sum, fc_point) +
             "/u) with linespoints pt 7 ps 0.4 lw 2 lc rgb \"#006d2c\" title \"sum forecast\"";
    s += "\nunset arrow 1\nset yrange [*:*]\n";
    return s;
}

}  // namespace trafcast::readers
