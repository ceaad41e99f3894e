// plot_forecast.cpp: trafcast-plot's forecast panels: the history read and forecast with the
// monitor's forecaster, its last two weeks and the next 24 hours written for gnuplot, bytes per
// hour against local time; the billing period's use against its quota.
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
    // Each caller passes the time of its own point, so two points on either side of a clock change
    // get different offsets. When the time cannot be converted the offset is 0 and the point lands
    // at UTC.
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    return localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
}

// Closes the stream whether or not a write failed. The error flag is read first, because the
// stream is gone after fclose, and fclose's own result counts too, since flushing the last buffer
// can fail on a full disk.
bool close_checked(std::FILE* f) {
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

// A panel's unit of bytes for its largest value: the divisor and its name.
struct unit {
    double size;
    const char* name;
};
// The units run from largest to smallest, so the first that fits is the largest: 2.5e9 gives GB.
// Anything under 1000, zero included, falls through to a divisor of 1, so dividing by the size
// stays defined.
unit unit_for(double top) {
    const unit units[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
    for (const unit& u : units)
        if (top >= u.size) return u;
    return {1, "B"};
}

// The coverage of past bands as a percentage, or a dash while none could be checked.
std::string percent(double share) {
    // A negative share stands for "not measured"; 0.8 becomes "80 %".
    if (share < 0) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.0f %%", 100 * share);
    return buf;
}

// A column of forecast.dat: a direction's value.
std::string fc_column(fc::forecast_direction d, forecast_value v) {
    // Columns 1 and 2 hold the time and its offset, so values start at 3, five to a direction:
    // fc_lo95 of the direction numbered 2 is 3 + 2 * 5 + 3 = $16. This has to match the order in
    // which write_forecast_data prints them.
    return "$" + std::to_string(3 + static_cast<int>(d) * fc_values + v);
}

// Tics at round local times, at most some `most` from `first` to `last` (local seconds).
std::string time_axis(std::int64_t first, std::int64_t last, int most) {
    // Ascending, so the first step that fits is the finest. A span of 359 hours with `most` 16
    // takes one day, as 16 half days cover only 192 hours. A span too long for all of them keeps
    // the week and gets more tics than `most`.
    const std::int64_t steps[] = {3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};
    std::int64_t step = 604800;
    for (std::int64_t candidate : steps)
        if (last - first <= most * candidate) {
            step = candidate;
            break;
        }
    // Rounds `first` up to a multiple of the step: 90000 with a step of 86400 gives 172800. The
    // times are already local, so a step of a day puts its tics at local midnight.
    const std::int64_t tic = (first + step - 1) / step * step;
    char axis[256];
    // The doubled percent signs leave "%s" for gnuplot's timefmt. The tic format goes in as an
    // argument, so its own percent signs pass through untouched.
    std::snprintf(axis, sizeof axis,
                  "set xdata time\nset timefmt \"%%s\"\nset format x \"%s\" timedate\n"
                  "set xtics %" PRId64 ", %" PRId64 "\nset mxtics %d\nset xlabel \"local time\"\n",
                  step >= 86400 ? "%a %d.%m." : "%d.%m.\\n%H:%M", tic, step, step >= 86400 ? 4 : 2);
    return axis;
}

// `now` must be in local seconds like the axis. The graph coordinates stretch the line over the
// full height whatever the y range is; the panels unset arrow 1 after their plot, or it would show
// up in the next one.
std::string now_marker(std::int64_t now) {
    char s[160];
    std::snprintf(s, sizeof s,
                  "set arrow 1 from %" PRId64 ", graph 0 to %" PRId64
                  ", graph 1 nohead dt 3 lc rgb \"#808080\"\n",
                  now, now);
    return s;
}

}  // namespace

// Expects a freshly made `plot`: `top`, `clipped` and `used` are built on whatever they already
// hold.
bool load_forecast(const std::string& path, const fc::forecast_settings& s, forecast_plot& plot,
                   std::string& notes, std::string& error) {
    std::vector<fc::hour_record> hours;
    std::string problem;
    // Only a failed read ends the work; a problem with some lines becomes a note and the hours
    // that were read are still used.
    if (!fc::read_history_file(path, hours, problem, error)) return false;
    if (!problem.empty()) notes += "trafcast-plot: note: " + path + ": " + problem + "\n";
    plot.settings = s;
    if (hours.empty()) {
        plot.in_progress = true;
        notes += "trafcast-plot: note: " + path +
                 ": no closed hour yet, the first hour is in progress\n";
        return true;
    }
    fc::forecaster f(s);
    // The forecaster learns from the whole history in its order; the cut to two weeks below
    // concerns only what is drawn.
    for (const fc::hour_record& h : hours) f.add(h);
    plot.now = f.current();
    plot.made_at = plot.now.made_at;
    const std::int64_t from = plot.made_at - forecast_history_hours * std::int64_t{3600};
    // Relies on ascending hours. forecast_panel reads the first drawn hour without a check, so at
    // least one has to remain here.
    const auto first = std::find_if(hours.begin(), hours.end(),
                                    [from](const fc::hour_record& h) { return h.start >= from; });
    plot.hours.assign(first, hours.end());
    // Each count is converted before the addition, so a sum of two large integers cannot wrap.
    for (const fc::hour_record& h : plot.hours)
        plot.top = std::max(plot.top, static_cast<double>(h.up) + static_cast<double>(h.down));
    for (int d = 0; d < fc::direction_count; ++d)
        f.path(static_cast<fc::forecast_direction>(d), forecast_hours, plot.path[d]);
    for (const fc::value& v : plot.path[static_cast<int>(fc::forecast_direction::sum)])
        plot.top = std::max(plot.top, v.point);
    // With a largest hour of 4 GB the axis may reach 6 GB; a 95 % bound of 7 GB then sets
    // `clipped`, while one of 5 GB leaves the range to gnuplot.
    plot.clip = 1.5 * plot.top;
    for (const fc::value& v : plot.path[static_cast<int>(fc::forecast_direction::sum)])
        plot.clipped = plot.clipped || v.hi95 > plot.clip;
    if (!s.quota) return true;
    // The period's use hour by hour, and the path of its rest.
    const int qd = static_cast<int>(s.quota_direction);
    const std::int64_t begin = plot.now.period_begin, end = plot.now.period_end;
    double used = 0;
    // Searches the full history rather than the drawn hours, as a billing period can begin earlier
    // than two weeks ago.
    auto h = std::lower_bound(hours.begin(), hours.end(), begin,
                              [](const fc::hour_record& r, std::int64_t t) { return r.start < t; });
    // One entry per hour of the period, captured or not, because the index alone gives the entry
    // its time. If the first and third hours used 5 and 2 bytes and the second is absent, `used`
    // is 5, 5, 7.
    for (std::int64_t t = begin; t < plot.made_at; t += 3600) {
        for (; h != hours.end() && h->start < t + 3600; ++h)
            used += qd == 0   ? static_cast<double>(h->up)
                    : qd == 1 ? static_cast<double>(h->down)
                              : static_cast<double>(h->up) + static_cast<double>(h->down);
        plot.used.push_back(used);
    }
    // The remaining time is rounded up to whole hours: 5400 seconds give (5400 + 3599) / 3600 = 2.
    f.cumulative_path(s.quota_direction, static_cast<int>((end - plot.made_at + 3599) / 3600),
                      plot.projected);
    const double so_far = plot.now.period_so_far[qd];
    // Moves the path from "used after made_at" to "used in the period". Point and bounds shift by
    // the same amount, so the bands keep their width.
    for (fc::value& v : plot.projected) {
        v.point += so_far;
        v.lo80 += so_far;
        v.hi80 += so_far;
        v.lo95 += so_far;
        v.hi95 += so_far;
    }
    return true;
}

bool write_forecast_data(const std::string& dir, const forecast_plot& plot, std::string& error) {
    // Set in advance so that each early return below carries it; cleared once all files are closed
    // without error. The panels name the files without a directory, so gnuplot has to run in
    // `dir`.
    error = "cannot write the plot data";
    std::FILE* h = std::fopen((dir + "/history.dat").c_str(), "wb");
    if (!h) return false;
    std::int64_t previous = 0;
    for (const fc::hour_record& r : plot.hours) {
        // The first record has no predecessor, hence the comparison of addresses. Starts of 0,
        // 3600 and 10800 put a blank line before the third.
        if (&r != &plot.hours.front() && r.start != previous + 3600) std::fputs("\n", h);
        previous = r.start;
        std::fprintf(h, "%" PRId64 " %ld %" PRIu64 " %" PRIu64 " %.17g\n", r.start,
                     local_offset(r.start), r.up, r.down,
                     static_cast<double>(r.up) + static_cast<double>(r.down));
    }
    if (!close_checked(h)) return false;
    std::FILE* f = std::fopen((dir + "/forecast.dat").c_str(), "wb");
    if (!f) return false;
    // The sum's path sets the number of rows. A direction with a shorter path is filled with
    // default values, so the columns after it keep their places.
    const std::size_t n = plot.path[static_cast<int>(fc::forecast_direction::sum)].size();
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
    // The same condition under which forecast_panels adds the quota panel, so the two files exist
    // whenever that panel reads them.
    if (plot.settings.quota && !plot.in_progress) {
        std::FILE* u = std::fopen((dir + "/used.dat").c_str(), "wb");
        if (!u) return false;
        // From the period's start (nothing used yet) to the end of each closed hour.
        const std::int64_t begin = plot.now.period_begin;
        std::fprintf(u, "%" PRId64 " %ld 0\n", begin, local_offset(begin));
        for (std::size_t i = 0; i < plot.used.size(); ++i) {
            // used[0] is the total after the first hour, so it is stamped one hour past the
            // period's start.
            const std::int64_t t = begin + static_cast<std::int64_t>(i + 1) * 3600;
            std::fprintf(u, "%" PRId64 " %ld %.0f\n", t, local_offset(t), plot.used[i]);
        }
        if (!close_checked(u)) return false;
        std::FILE* p = std::fopen((dir + "/projected.dat").c_str(), "wb");
        if (!p) return false;
        const double so_far =
            plot.now.period_so_far[static_cast<int>(plot.settings.quota_direction)];
        // A first row with all bounds equal to the present use lets the bands open from a single
        // point at made_at.
        std::fprintf(p, "%" PRId64 " %ld %.0f %.0f %.0f %.0f %.0f\n", plot.made_at,
                     local_offset(plot.made_at), so_far, so_far, so_far, so_far, so_far);
        for (std::size_t k = 0; k < plot.projected.size(); ++k) {
            // Rows are stamped at the end of their hour. As the count of hours was rounded up, the
            // last may lie past the period's end, where the quota panel's x range cuts it.
            const std::int64_t t = plot.made_at + static_cast<std::int64_t>(k + 1) * 3600;
            const fc::value& v = plot.projected[k];
            std::fprintf(p, "%" PRId64 " %ld %.0f %.0f %.0f %.0f %.0f\n", t, local_offset(t),
                         v.point, v.lo80, v.hi80, v.lo95, v.hi95);
        }
        if (!close_checked(p)) return false;
    }
    error.clear();
    return true;
}

std::string forecast_panel(const forecast_plot& plot) {
    // The placeholder plots -1 outside a range of 0 to 1, which leaves only the frame and the
    // label, then gives back the tics and ranges it changed.
    if (plot.in_progress)
        return "set title \"bytes per hour: no closed hour yet\"\nunset xdata\nset xrange [0:1]\n"
               "set yrange [0:1]\nunset xtics\nunset ytics\nset xlabel \"\"\nset ylabel \"\"\n"
               "set label 1 \"the first hour is in progress\" at graph 0.5, graph 0.5 center\n"
               "plot -1 notitle\nunset label 1\nset xtics\nset ytics\nset xrange [*:*]\n"
               "set yrange [*:*]\n";
    // An empty path of the sum means an empty forecast.dat, so the curves reading it are left out
    // and the title says why.
    const bool ahead = !plot.path[static_cast<int>(fc::forecast_direction::sum)].empty();
    const fc::value& next_hour = plot.now.next_hour[static_cast<int>(fc::forecast_direction::sum)];
    const fc::value& next_day = plot.now.next_day[static_cast<int>(fc::forecast_direction::sum)];
    const unit u = unit_for(plot.top);
    // The span drawn: two weeks, or the whole history when it is shorter.
    const std::int64_t drawn = plot.made_at - plot.hours.front().start;
    std::string title = "bytes per hour, the " +
                        (drawn >= forecast_history_hours * std::int64_t{3600}
                             ? std::string("last two weeks")
                             : duration_text(drawn) + " of history") +
                        " and the next 24 h";
    if (ahead) {
        title += std::string(" of the sum by ") + fc::method_name(next_day.chosen);
        // The next hour's method is named only where it differs from the next day's.
        if (next_hour.chosen != next_day.chosen)
            title += std::string(" (its first hour by ") + fc::method_name(next_hour.chosen) + ")";
        title += "\\n80 % and 95 % bands from the past errors one hour ahead; ";
        title += next_hour.coverage80 < 0
                     ? std::string("their coverage is not measured yet")
                     : "such bands held " + percent(next_hour.coverage80) + " and " +
                           percent(next_hour.coverage95) + " of the time";
        if (fc::learning(plot.now, fc::horizon::next_day))
            title += " (learning: " + std::to_string(plot.now.days_seen) + " of " +
                     std::to_string(fc::learning_needed(fc::horizon::next_day)) + " days)";
        if (plot.clipped)
            title += "\\nbands cut at " + bytes_text(plot.clip) +
                     " an hour, half again the largest hour drawn";
    } else {
        title += " (no forecast: no hour was captured long enough)";
    }
    const std::int64_t first = plot.hours.front().start + local_offset(plot.hours.front().start);
    const std::int64_t now = plot.made_at + local_offset(plot.made_at);
    // The first forecast row stands at `now` itself, so the last of 24 is 23 hours later.
    const std::int64_t last = now + (forecast_hours - 1) * 3600;
    char scale[160];
    std::snprintf(scale, sizeof scale, "u = %.1f\nset ylabel \"%s per hour\"\n", u.size, u.name);
    std::string range = "set yrange [0:*]\n";
    if (plot.clipped) {
        char r[64];
        std::snprintf(r, sizeof r, "set yrange [0:%.6g]\n", plot.clip / u.size);
        range = r;
    }
    std::string s = "set title \"" + title +
                    "\"\nunset logscale y\nset key top left opaque font \",8\" maxrows auto\n" +
                    time_axis(first, last, 16) + scale + range + now_marker(now) + "plot ";
    const std::string x = "using ($1+$2):";
    // Later curves cover earlier ones: the wide band comes first, then the narrow one, then the
    // lines. The colours `up` and `down` are gnuplot variables that the script must define before
    // this panel.
    if (ahead)
        s += "\"forecast.dat\" " + x + "(" + fc_column(fc::forecast_direction::sum, fc_lo95) +
             "/u):(" + fc_column(fc::forecast_direction::sum, fc_hi95) +
             "/u) with filledcurves fc rgb \"#c7e9c0\" title \"sum 95 %\", \"forecast.dat\" " + x +
             "(" + fc_column(fc::forecast_direction::sum, fc_lo80) + "/u):(" +
             fc_column(fc::forecast_direction::sum, fc_hi80) +
             "/u) with filledcurves fc rgb \"#74c476\" title \"sum 80 %\", ";
    s += "\"history.dat\" " + x + "($3/u) with lines lc rgb up title \"upload\", \"history.dat\" " +
         x + "($4/u) with lines lc rgb down title \"download\", \"history.dat\" " + x +
         "($5/u) with lines lw 2 lc rgb \"#252525\" title \"sum\"";
    if (ahead)
        s += ", \"forecast.dat\" " + x + "(" + fc_column(fc::forecast_direction::up, fc_point) +
             "/u) with lines dt 2 lc rgb up title \"upload forecast\", \"forecast.dat\" " + x +
             "(" + fc_column(fc::forecast_direction::down, fc_point) +
             "/u) with lines dt 2 lc rgb down title \"download forecast\", \"forecast.dat\" " + x +
             "(" + fc_column(fc::forecast_direction::sum, fc_point) +
             "/u) with linespoints pt 7 ps 0.4 lw 2 lc rgb \"#006d2c\" title \"sum forecast\"";
    s += "\nunset arrow 1\nset yrange [*:*]\n";
    return s;
}

std::string quota_panel(const forecast_plot& plot) {
    const fc::forecast_settings& st = plot.settings;
    char text[320];
    fc::format_quota_text(text, sizeof text, plot.now, st);
    const double quota = static_cast<double>(st.quota);
    // The bounds are left out of the maximum, so wide bands run off the panel instead of
    // flattening the quota and the use. The last entry of `used` is its largest, since the total
    // never falls.
    double top = quota;
    for (const fc::value& v : plot.projected) top = std::max(top, v.point);
    if (!plot.used.empty()) top = std::max(top, plot.used.back());
    const unit u = unit_for(top);
    const std::int64_t begin = plot.now.period_begin + local_offset(plot.now.period_begin);
    const std::int64_t end = plot.now.period_end + local_offset(plot.now.period_end);
    const std::int64_t now = plot.made_at + local_offset(plot.made_at);
    char head[512];
    // `u` is written with a decimal point because gnuplot divides two integers as integers, which
    // would truncate q/u. With a top of 120 GB the axis ends at 1.25 * 120 = 150.
    std::snprintf(head, sizeof head,
                  "u = %.1f\nq = %.17g\nset ylabel \"%s used in the period\"\n"
                  "set xrange [%" PRId64 ":%" PRId64 "]\nset yrange [0:%.6g]\n",
                  u.size, quota, u.name, begin, end, 1.25 * top / u.size);
    // The title: the quota's line of the console, a line for each of its clauses.
    std::string title = text;
    // Both strings are three characters long, the new one being a parenthesis, a backslash and an
    // n that gnuplot turns into a line break, so stepping by 3 lands just behind the replacement.
    for (std::size_t at = 0; (at = title.find("), ", at)) != std::string::npos; at += 3)
        title.replace(at, 3, ")\\n");
    std::string s = "set title \"" + title + "\"\nset key top left opaque font \",8\"\n" +
                    time_axis(begin, end, 6) + head + now_marker(now) + "plot ";
    const std::string x = "using ($1+$2):";
    if (!plot.projected.empty())
        s += "\"projected.dat\" " + x +
             "($6/u):($7/u) with filledcurves fc rgb \"#c6dbef\" title \"projected 95 %\", "
             "\"projected.dat\" " +
             x + "($4/u):($5/u) with filledcurves fc rgb \"#6baed6\" title \"projected 80 %\", ";
    s += "\"used.dat\" " + x + "($3/u) with lines lw 2 lc rgb \"#252525\" title \"used\", ";
    if (!plot.projected.empty())
        s += "\"projected.dat\" " + x +
             "($3/u) with lines dt 2 lw 2 lc rgb \"#08519c\" title \"projected\", ";
    s += "q/u with lines lc rgb \"#cb181d\" title \"quota\"";
    s += "\nunset arrow 1\nset xrange [*:*]\nset yrange [*:*]\n";
    return s;
}

std::string forecast_panels(const forecast_plot& plot, double height) {
    char place[96];
    // Without a quota, or before the first closed hour, the forecast panel takes the full width;
    // otherwise the width is split 0.6 to 0.4. `place` is copied into `s` before it is filled
    // again.
    if (!plot.settings.quota || plot.in_progress) {
        std::snprintf(place, sizeof place, "set origin 0,0\nset size 1,%.3g\n", height);
        return place + forecast_panel(plot);
    }
    std::snprintf(place, sizeof place, "set origin 0,0\nset size 0.6,%.3g\n", height);
    std::string s = place + forecast_panel(plot);
    std::snprintf(place, sizeof place, "set origin 0.6,0\nset size 0.4,%.3g\n", height);
    return s + place + quota_panel(plot);
}

}  // namespace trafcast::readers
