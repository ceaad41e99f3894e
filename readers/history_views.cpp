// history_views.cpp: the views of an hourly history by hour, day, billing month and year, the
// period in progress estimated by the forecaster, and their table, JSON and one-line forms.
#include "readers/history_views.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "readers/cli.h"

namespace trafcast::readers {

namespace fc = trafcast::forecast;

namespace {

// Local midnight of the day `days` days after the one holding t.
std::int64_t local_day(std::int64_t t, int days) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // The day is shifted in calendar fields rather than by adding 86400 seconds, and mktime
    // carries an overflowing day into the next month: January 31st plus 1 becomes February 1st.
    tm.tm_mday += days;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // -1 makes mktime work out whether summer time applies at that midnight. Keeping the flag of t
    // would put the result an hour off when the clocks change in between.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// Local midnight of January 1st, `years` years after the one holding t.
std::int64_t local_year(std::int64_t t, int years) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    tm.tm_year += years;
    // Month and day are reset before mktime sees them, so February 29th moved to a common year
    // cannot roll over into March.
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// The period of the view holding the moment t.
void period_holding(history_view view, const fc::forecast_settings& s, std::int64_t t,
                    std::int64_t& begin, std::int64_t& end) {
    switch (view) {
        case history_view::hours:
            // Hours are cut on epoch seconds, not on local time: t = 7300 gives 7200 to 10800. In
            // a zone half an hour off UTC the labels therefore read half past. The division
            // truncates toward zero, so this rounds down only for t of 0 or later.
            begin = t / 3600 * 3600;
            end = begin + 3600;
            return;
        case history_view::days:
            begin = local_day(t, 0);
            end = local_day(t, 1);
            return;
        case history_view::months:
            fc::billing_period(t, s.period_start, begin, end);
            return;
        default:
            begin = local_year(t, 0);
            end = local_year(t, 1);
            return;
    }
}

double bytes_of(const fc::hour_record& h, int d) {
    // Both counts become doubles before they are added, so the sum is not done in integer
    // arithmetic. Index 0 is upload, 1 download and anything else their sum, the order format_view
    // reads p.bytes in.
    const double up = static_cast<double>(h.up), down = static_cast<double>(h.down);
    return d == 0 ? up : d == 1 ? down : up + down;
}

// The view sets only the precision of the label. A billing period shows its full date, since it
// may start on a day other than the 1st.
void local_label(char* buf, std::size_t cap, std::int64_t t, history_view view) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (view == history_view::hours)
        std::snprintf(buf, cap, "%04lld-%02d-%02d %02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min);
    else if (view == history_view::years)
        std::snprintf(buf, cap, "%04lld", year);
    else
        std::snprintf(buf, cap, "%04lld-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
}

const char* view_name(history_view view) {
    switch (view) {
        case history_view::hours:
            return "hours";
        case history_view::days:
            return "days";
        case history_view::months:
            return "months";
        default:
            return "years";
    }
}

std::string bytes(double b) {
    char buf[24];
    fc::format_bytes(buf, sizeof buf, b);
    return buf;
}

// "learning-3-of-7-days" as people read it: "learning (3 of 7 days)".
std::string learning_text(const std::string& state) {
    // Both numbers must be read for the text to be rewritten; a state of another form, "ready"
    // included, comes back as it was.
    int have = 0, need = 0;
    if (std::sscanf(state.c_str(), "learning-%d-of-%d-days", &have, &need) != 2) return state;
    return "learning (" + std::to_string(have) + " of " + std::to_string(need) + " days)";
}

}  // namespace

int print_history_view(const char* program, const std::string& path, const view_options& o) {
    std::vector<fc::hour_record> hours;
    std::string problem, error;
    // An unreadable history ends the run, while a problem noted in a history that could be read
    // goes to standard error only, so JSON or one-line output on standard output stays parseable.
    if (!fc::read_history_file(path, hours, problem, error)) return fail(program, error);
    if (!problem.empty())
        std::fprintf(stderr, "%s: note: %s: %s\n", program, path.c_str(), problem.c_str());
    // As many periods as one screen holds of each: a day of hours, a month of days, a year of
    // months, every year.
    const int count = o.view == history_view::hours    ? 25
                      : o.view == history_view::days   ? 31
                      : o.view == history_view::months ? 13
                                                       : 0;
    const std::string text =
        format_view(path, make_view(hours, o.view, o.settings, count), o.view, o);
    std::fputs(text.c_str(), stdout);
    // The text may still sit in stdio's buffer, so a full disk can show up only at the flush.
    // Without this check the exit status would be 0 for a report that was cut short.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(program, "cannot write the report");
    return 0;
}

int take_view_options(int& argc, char** argv, const char* program, view_options& out) {
    // Arguments that are not taken are moved down in place. `kept` starts after the program name
    // and cannot overtake i, so no unread argument is overwritten: "prog --days file --json"
    // becomes "prog file" with argc 2.
    int kept = 1;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // From "--" on nothing is recognised as an option. The "--" itself is not taken: it falls
        // through to the copy at the end of the loop and stays for whoever reads the rest.
        if (options && !std::strcmp(a, "--")) options = false;
        const struct {
            const char* name;
            history_view view;
        } views[] = {{"--hours", history_view::hours},
                     {"--days", history_view::days},
                     {"--months", history_view::months},
                     {"--years", history_view::years}};
        bool taken = false;
        for (const auto& v : views)
            if (options && !std::strcmp(a, v.name)) {
                // Repeating the same view is accepted; only a second, different one is refused.
                if (out.view != history_view::none && out.view != v.view)
                    return fail(program,
                                "one view at a time: --hours, --days, --months or --years");
                out.view = v.view;
                taken = true;
            }
        if (taken) continue;
        if (options && !std::strcmp(a, "--json")) {
            out.json = true;
            continue;
        }
        if (options && !std::strcmp(a, "--oneline")) {
            out.oneline = true;
            continue;
        }
        if (options && (!std::strcmp(a, "--quota") || !std::strcmp(a, "--quota-direction") ||
                        !std::strcmp(a, "--period-start"))) {
            // v is null when the option is the last argument, and each branch below tests that
            // before parsing. `a` still points at the option after i has moved on to its value.
            const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
            ++i;
            if (!std::strcmp(a, "--quota")) {
                if (!v || !trafcast::parse_size(v, out.settings.quota))
                    return fail(program, "--quota needs a size such as 500M, 2G or 1.5Ti");
                out.quota_given = true;
            } else if (!std::strcmp(a, "--quota-direction")) {
                if (!v || !fc::parse_direction(v, out.settings.quota_direction))
                    return fail(program, "--quota-direction needs sum, up or down");
            } else if (!v || !fc::parse_period_start(v, out.settings.period_start)) {
                return fail(program, "--period-start needs a day from 1 to 28");
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    // Keeps argv null-terminated at its new length, as code reading the remaining arguments may
    // expect.
    argv[argc] = nullptr;
    if (out.json && out.oneline) return fail(program, "--json or --oneline, not both");
    // Decided after the loop, because --json may come before the view it applies to. With neither
    // a view nor an output form given, the view stays none, which tells the caller that no view
    // was asked for.
    if ((out.json || out.oneline) && out.view == history_view::none) out.view = history_view::days;
    return -1;
}

// Works in three steps: the forecaster is fed and gives the current moment, the spans are
// collected backwards from the period holding it, and one forward pass sums the records into them.
// An empty history gives no periods, which format_view handles in each of its forms.
std::vector<view_period> make_view(const std::vector<fc::hour_record>& hours, history_view view,
                                   const fc::forecast_settings& s, int count) {
    std::vector<view_period> out;
    if (hours.empty()) return out;
    fc::forecaster f(s);
    // The forecaster gets the whole history, even when `count` shows only its last few periods, so
    // the estimates do not depend on how much is displayed.
    for (const fc::hour_record& h : hours) f.add(h);
    const fc::forecasts& now = f.current();
    const std::int64_t made_at = now.made_at;
    // The running period, and the ones before it back to the first hour's (or `count` in all).
    std::int64_t begin, end;
    // Periods include their start but not their end. When the last hour closes exactly at
    // midnight, the running day is the new one, with 0 hours passed and nothing captured yet.
    period_holding(view, s, made_at, begin, end);
    const std::int64_t first = hours.front().start;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans{{begin, end}};
    while (spans.back().first > first && (count <= 0 || static_cast<int>(spans.size()) < count)) {
        std::int64_t b, e;
        // One second before a period's start lies in the period before it, so the walk needs no
        // fixed length and copes with 23-hour days, months and leap years.
        period_holding(view, s, spans.back().first - 1, b, e);
        spans.push_back({b, e});
    }
    std::reverse(spans.begin(), spans.end());
    // The search relies on `hours` ascending by start. It skips the records before the first
    // period shown; from there h only moves forward, so each record is counted in one period.
    auto h = std::lower_bound(hours.begin(), hours.end(), spans.front().first,
                              [](const fc::hour_record& r, std::int64_t t) { return r.start < t; });
    for (const auto& [b, e] : spans) {
        view_period p;
        p.start = b;
        p.end = e;
        // The spans follow one another without gaps and the last holds made_at, so only that last
        // one can be running.
        p.running = e > made_at;
        // Rounds up to whole hours: a 25-hour day of 90000 seconds gives 25, and 1800 seconds
        // since midnight give 1. A running period is measured up to made_at, not to its end.
        p.hours = static_cast<int>(((p.running ? made_at : e) - b + 3599) / 3600);
        // A record belongs to the period its start falls in, with all its bytes, even if the hour
        // reaches past the end.
        for (; h != hours.end() && h->start < e; ++h) {
            for (int d = 0; d < fc::direction_count; ++d) p.bytes[d] += bytes_of(*h, d);
            // The comparison adds 1 or 0: an hour with no seconds captured does not count as
            // captured.
            p.captured += h->seconds > 0;
            p.seconds += static_cast<int>(h->seconds);
        }
        if (p.running) {
            // Only whole hours left are forecast: at 18:00 on an ordinary day that is 6.
            const int rest_hours = static_cast<int>((e - made_at) / 3600);
            char state[40];
            for (int d = 0; d < fc::direction_count; ++d) {
                fc::value& v = p.estimate[d];
                if (view == history_view::hours) {
                    // The running hour has no closed record to add, so the forecast for the next
                    // hour is its whole estimate.
                    v = now.next_hour[d];
                    continue;
                }
                if (view == history_view::months) {
                    // This forecast is already of the whole billing period; adding the bytes so
                    // far would count them twice. It matches the span because period_holding and
                    // the forecaster use the same settings.
                    v = now.period[d];
                    continue;
                }
                // The forecast covers only what is left, so the bytes already counted are added to
                // the point and to every bound. With 3 GB so far and a rest of 1 GB (0.5 to 2),
                // the estimate is 4 GB (3.5 to 5). The width of the bounds does not change.
                v = f.rest_of_period(static_cast<fc::forecast_direction>(d), rest_hours);
                v.point += p.bytes[d];
                v.lo80 += p.bytes[d];
                v.hi80 += p.bytes[d];
                v.lo95 += p.bytes[d];
                v.hi95 += p.bytes[d];
            }
            // The state comes from the horizon nearest to the view; years share that of the
            // billing period.
            fc::format_state(state, sizeof state, now,
                             view == history_view::hours  ? fc::horizon::next_hour
                             : view == history_view::days ? fc::horizon::next_day
                                                          : fc::horizon::period);
            p.state = state;
        }
        out.push_back(p);
    }
    return out;
}

// Relies on the order make_view gives: the one-line form takes the last period as the running one.
// Each piece passes through a fixed buffer, but `name` is appended straight to the string, so a
// long path is not cut.
std::string format_view(const std::string& name, const std::vector<view_period>& periods,
                        history_view view, const view_options& o) {
    std::string s;
    char line[512], label[64];
    const int sum = static_cast<int>(fc::forecast_direction::sum);
    if (o.oneline) {
        // Without periods the separators remain and the state is still the last field, so a script
        // can split the line as usual.
        if (periods.empty())
            return std::string(view_name(view)) + ";;;;;;;;;;;;first-hour-in-progress\n";
        const view_period& p = periods.back();
        // The label is made as for hours whatever the view, so the start has the same date and
        // time format in each of them.
        local_label(label, sizeof label, p.start, history_view::hours);
        const fc::value& e = p.estimate[sum];
        std::snprintf(line, sizeof line, "%s;%s;%.0f;%.0f;%.0f;%d;%d;%.0f;%.0f;%.0f;%.0f;%.0f;%s\n",
                      view_name(view), label, p.bytes[0], p.bytes[1], p.bytes[2], p.captured,
                      p.hours, e.point, e.lo80, e.hi80, e.lo95, e.hi95, p.state.c_str());
        return line;
    }
    if (o.json) {
        std::string n;
        // Quotes and backslashes are escaped and control characters dropped. The cast matters
        // where char is signed: the bytes of a UTF-8 name would compare as negative and be dropped
        // too.
        for (const char c : name) {
            if (c == '"' || c == '\\') n += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) n += c;
        }
        s = "{\"history\":\"" + n + "\",\"view\":\"" + view_name(view) + "\",\"periods\":[";
        for (std::size_t i = 0; i < periods.size(); ++i) {
            const view_period& p = periods[i];
            local_label(label, sizeof label, p.start, view);
            // The object is left open here, so that a running period can add its estimate and
            // state before the closing brace.
            std::snprintf(line, sizeof line,
                          "%s{\"start\":%" PRId64 ",\"end\":%" PRId64
                          ",\"local\":\"%s\",\"upload\":%.0f,\"download\":%.0f,\"total\":%.0f,"
                          "\"hours\":%d,\"captured_hours\":%d,\"running\":%s",
                          i ? "," : "", p.start, p.end, label, p.bytes[0], p.bytes[1], p.bytes[2],
                          p.hours, p.captured, p.running ? "true" : "false");
            s += line;
            if (p.running) {
                s += ",\"estimate\":{";
                const char* names[3] = {"upload", "download", "total"};
                for (int d = 0; d < fc::direction_count; ++d) {
                    const fc::value& e = p.estimate[d];
                    std::snprintf(line, sizeof line,
                                  "%s\"%s\":{\"point\":%.0f,\"lo80\":%.0f,\"hi80\":%.0f,"
                                  "\"lo95\":%.0f,\"hi95\":%.0f}",
                                  d ? "," : "", names[d], e.point, e.lo80, e.hi80, e.lo95, e.hi95);
                    s += line;
                }
                s += "},\"state\":\"" + p.state + "\"";
            }
            s += "}";
        }
        return s + "]}\n";
    }
    const char* unit = view == history_view::hours    ? "hour"
                       : view == history_view::days   ? "day"
                       : view == history_view::months ? "period"
                                                      : "year";
    s = name + ": " + view_name(view) + " in local time";
    if (view == history_view::months)
        s += ", billing periods from day " + std::to_string(o.settings.period_start);
    s += "\n";
    if (periods.empty()) return s + "no closed hour yet: the first hour is in progress\n";
    std::snprintf(line, sizeof line, "%-16s %10s %10s %10s  %s\n", unit, "upload", "download",
                  "total", "captured");
    s += line;
    for (const view_period& p : periods) {
        local_label(label, sizeof label, p.start, view);
        // A closed day with gaps reads "22 of 24 h", a complete one "24 h". A running period gets
        // " so far" and, just after its start, reads "0 h so far". For hours the minutes are
        // rounded down.
        std::string captured;
        if (p.captured == 0 && !p.running)
            captured = "not captured";
        else if (view == history_view::hours)
            captured = p.running ? "in progress" : std::to_string(p.seconds / 60) + " min";
        else
            captured = (p.captured == p.hours ? std::to_string(p.hours) + " h"
                                              : std::to_string(p.captured) + " of " +
                                                    std::to_string(p.hours) + " h") +
                       (p.running ? " so far" : "");
        // Dashes tell an hour nobody measured from one measured with no traffic. The running hour
        // gets blanks, as its figures are in the estimate row below; longer periods print their
        // sums even when nothing was captured.
        if (view == history_view::hours && !p.running && p.captured == 0)
            std::snprintf(line, sizeof line, "%-16s %10s %10s %10s  %s\n", label, "-", "-", "-",
                          captured.c_str());
        else if (view == history_view::hours && p.running)
            std::snprintf(line, sizeof line, "%-16s %10s %10s %10s  %s\n", label, "", "", "",
                          captured.c_str());
        else
            std::snprintf(line, sizeof line, "%-16s %10s %10s %10s  %s\n", label,
                          bytes(p.bytes[0]).c_str(), bytes(p.bytes[1]).c_str(),
                          bytes(p.bytes[2]).c_str(), captured.c_str());
        s += line;
        if (p.running) {
            const fc::value& e = p.estimate[sum];
            // The bounds are those of the total; upload and download show their point only. The
            // strings made by bytes() and learning_text() live until the end of this statement, so
            // their c_str() pointers are valid only inside this call.
            std::snprintf(line, sizeof line,
                          "%-16s %10s %10s %10s  (80 %%: %s to %s, 95 %%: %s to %s)%s%s\n",
                          "  estimate", bytes(p.estimate[0].point).c_str(),
                          bytes(p.estimate[1].point).c_str(), bytes(e.point).c_str(),
                          bytes(e.lo80).c_str(), bytes(e.hi80).c_str(), bytes(e.lo95).c_str(),
                          bytes(e.hi95).c_str(), p.state == "ready" ? "" : ", ",
                          p.state == "ready" ? "" : learning_text(p.state).c_str());
            s += line;
        }
    }
    return s;
}

}  // namespace trafcast::readers
