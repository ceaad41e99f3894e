// trafcast-forecast: the forecasts of a traffic history for people (a table, or JSON), its own
// rolling-origin backtest, and the next hours as CSV; the same forecaster as the monitor's.
//
// usage: trafcast-forecast [OPTIONS] HISTORY | trafcast-forecast [OPTIONS] --csv FILE|-
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "forecast/backtest.h"
#include "forecast/forecast.h"
#include "readers/cli.h"

namespace {

namespace fc = trafcast::forecast;

// Turns a series of hourly byte counts into printed forecasts. The main function parses the
// arguments, loads the hours through read_csv or fc::read_history into one vector, and passes them
// to fc::backtest or, hour by hour, to a forecaster. The printing functions only format the
// results they are given, so the order is always load, feed, then print. Errors found on the way
// go through fail, whose result becomes the exit status. Output is buffered, so success is
// reported only after standard output has been flushed and checked.
const char* const program = "trafcast-forecast";

// Option names and limits are written out here by hand and checked again in main's argument loop,
// so a change to one needs the same change in the other.
const char* const usage_text =
    "usage: trafcast-forecast [OPTIONS] [--] HISTORY\n"
    "       trafcast-forecast [OPTIONS] --csv FILE|-\n"
    "Prints the forecasts of an hourly traffic history (the file trafcast --history keeps): the\n"
    "next hour, the next 24 hours and the billing period's total per direction, with 80 % and\n"
    "95 % intervals and their measured coverage, and with --quota the hour the quota is reached.\n"
    "Seasons are in local time (TZ).\n"
    "\n"
    "options:\n"
    "  --quota SIZE            bytes per period: k, M, G, T (1000) or Ki, Mi, Gi, Ti (1024)\n"
    "  --quota-direction D     sum (default), up or down\n"
    "  --period-start DAY      the day of the month a period begins, 1 to 28 (default 1)\n"
    "  --json                  the forecasts as one JSON object\n"
    "  --lines                 the lines the monitor appends to forecast.txt after the last hour\n"
    "  --alert PERCENT         with --quota: one line, and exit status 1 when the period's\n"
    "                          projected total (or what is used) reaches PERCENT of the quota,\n"
    "                          0 when it stays under (for cron and scripts)\n"
    "  --backtest              score the forecasts on the history itself (rolling origin)\n"
    "  --csv FILE|-            read one series of epoch_seconds,bytes lines instead, at any step\n"
    "                          that divides an hour\n"
    "  --horizon N             print the next N hours: epoch_seconds,point,lo80,hi80,lo95,hi95\n"
    "  -h, --help              this text\n"
    "  --version               the program's version\n"
    "\n"
    "exit status: 0 on success; 1 on any error, with one line on standard error; with --alert\n"
    "1 also when the alert is reached (its line on standard output says which).\n";

// Adds the program name to the message and hands back an int, so that main can end with "return
// fail(...)" at any point.
int fail(const std::string& message) {
    return trafcast::readers::fail(program, message);
}

// The last second a timestamp may name: the end of the year 9999. Anything later is no time in
// seconds (milliseconds or nanoseconds, most likely).
constexpr long long last_second = 253402300799LL;

// Reads "epoch_seconds,bytes" lines into whole hours. Only the first line may be something
// else (a header, after a byte-order mark if there is one); blank lines are skipped; any other
// line that is not two whole numbers, a negative count, a time not after the one before or off
// the series' step, a time before 1970 or after 9999, or an hour whose bytes pass 2^64 is an
// error naming its line.
bool read_csv(std::FILE* in, std::vector<fc::hour_record>& out, std::string& error) {
    // fgets stores at most 255 characters plus the terminating zero, which is the limit the error
    // message further down names.
    char line[256];
    std::int64_t step = 0, previous = 0;
    // Needed beside previous because 0 is a valid time: a first sample at second 0 could not
    // otherwise be told from no sample yet.
    bool any = false;
    unsigned long number = 0;
    // Returns false so that a check can set the message and leave in one statement. It captures
    // number by reference, so the message names the line being read at that moment.
    auto bad = [&](const char* what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::fgets(line, sizeof line, in)) {
        // Counts header and blank lines too, so the number in an error matches what a text editor
        // shows.
        ++number;
        char* text = line;
        if (number == 1 && !std::strncmp(text, "\xEF\xBB\xBF", 3)) text += 3;  // a byte-order mark
        const bool digit = (text[0] >= '0' && text[0] <= '9') ||
                           (text[0] == '-' && text[1] >= '0' && text[1] <= '9');
        if (number == 1 && !digit) continue;  // the header
        // Accepts both line endings, and also a line with nothing in it before the terminating
        // zero.
        if (text[0] == '\n' || (text[0] == '\r' && text[1] == '\n') || text[0] == 0) continue;
        // Has to come before the parsing: a line cut at 255 characters could end inside a number
        // and still read as a valid, smaller one. The last line of the input may lack its newline,
        // hence the feof test.
        if (!std::strchr(text, '\n') && !std::feof(in)) return bad("longer than 255 characters");
        char* end;
        // strtoll and strtoull set errno on overflow but never clear it, so a leftover value would
        // look like a failure. One reset serves both calls, because the check after the first
        // returns if errno is set.
        errno = 0;
        // strtoll on its own would accept leading blanks or a plus sign; this keeps the format
        // strict.
        if ((text[0] < '0' || text[0] > '9') && text[0] != '-')
            return bad("not epoch_seconds,bytes");
        const long long t = std::strtoll(text, &end, 10);
        if (end == text || *end != ',' || errno) return bad("not epoch_seconds,bytes");
        char* p = end + 1;
        // strtoull accepts a minus sign and wraps the value round to a huge positive number, so
        // the sign must be caught before the call.
        if (*p == '-') return bad("a negative byte count");
        if (*p < '0' || *p > '9') return bad("not epoch_seconds,bytes");
        const unsigned long long b = std::strtoull(p, &end, 10);
        // After the count only the end of the text or a line ending may follow, so a third column
        // is an error.
        if (errno || (*end && *end != '\n' && *end != '\r')) return bad("not epoch_seconds,bytes");
        if (t < 0) return bad("a time before 1970");
        if (t > last_second)
            return bad("a time after the year 9999 (seconds are needed, not milliseconds)");
        if (any) {
            // Times must strictly increase, so duplicates are refused too. This also keeps the
            // step below above zero, which the two remainder operations depend on.
            if (t <= previous) return bad("not after the line before");
            if (!step) {
                // The first two samples fix the step for the whole series. A step of 300 passes,
                // as 3600 % 300 is 0; 7000 fails, as 3600 % 7000 is 3600.
                step = t - previous;
                if (3600 % step) {
                    error = "the step " + std::to_string(step) + " s does not divide an hour";
                    return false;
                }
            } else if ((t - previous) % step) {
                // Gaps are allowed as long as they are whole steps: with a step of 300, a jump of
                // 900 is accepted and one of 1000 is not.
                return bad("off the series' step");
            }
        }
        previous = t;
        any = true;
        // Rounds down to the start of the hour: 7500 / 3600 is 2, giving 7200. The division
        // truncates toward zero, which equals rounding down only because negative times were
        // refused above.
        const std::int64_t hour = t / 3600 * 3600;
        // Comparing with the last record is enough because times only increase. An hour without
        // samples gets no record at all; it is not filled in with zero.
        if (out.empty() || out.back().start != hour) out.push_back({hour, 0, 0, 0});
        // Tested before the addition, since an unsigned sum would wrap round without any sign of
        // it.
        if (out.back().down > UINT64_MAX - b) return bad("the hour's bytes pass 2^64");
        out.back().down += b;
        out.back().seconds += 1;  // samples for now; seconds below
    }
    if (std::ferror(in)) {
        error = "cannot read";
        return false;
    }
    // With a single sample there is no step to measure, so that sample is taken to stand for a
    // whole hour.
    const std::int64_t s = step ? step : 3600;
    // Turns each sample count into seconds covered: 12 samples at a step of 300 make 3600, a full
    // hour, while 5 samples make 1500, a partial one.
    for (fc::hour_record& h : out)
        h.seconds = static_cast<std::uint32_t>(std::min<std::int64_t>(h.seconds * s, 3600));
    return true;
}

// Writes one named member of an enclosing object, with a trailing comma unless last is true. The
// callers in print_json pass false because the tuning object follows.
void print_json_value(const char* name, const fc::value& v, const fc::forecasts& f, fc::horizon h,
                      bool last) {
    char state[40];
    fc::format_state(state, sizeof state, f, h);
    std::printf("\"%s\":{\"point\":%.0f,\"lo80\":%.0f,\"hi80\":%.0f,\"lo95\":%.0f,\"hi95\":%.0f,",
                name, v.point, v.lo80, v.hi80, v.lo95, v.hi95);
    // A negative coverage80 marks coverage that has not been measured. It decides for both
    // figures, and null keeps the keys present for whoever reads the JSON.
    if (v.coverage80 >= 0)
        std::printf("\"coverage80\":%.4f,\"coverage95\":%.4f,", v.coverage80, v.coverage95);
    else
        std::printf("\"coverage80\":null,\"coverage95\":null,");
    std::printf("\"method\":\"%s\",\"state\":\"%s\"}%s", fc::method_name(v.chosen), state,
                last ? "" : ",");
}

// A share as a percentage, or a dash while none could be checked.
void coverage_text(char* buf, std::size_t cap, double c) {
    // The same negative marker as in the JSON output; a measured 0.8 prints as "80 %".
    if (c < 0)
        std::snprintf(buf, cap, "-");
    else
        std::snprintf(buf, cap, "%.0f %%", 100 * c);
}

// Prints one row per horizon and direction, starting at first_dir so that a CSV series shows no
// rows for directions it does not have. The header and row formats use the same column widths and
// must be changed together.
void print_table(const fc::forecasts& f, const fc::forecast_settings& s, int first_dir) {
    char when[32], begin[32], end[32];
    fc::format_utc(when, sizeof when, f.made_at);
    fc::format_utc(begin, sizeof begin, f.period_begin);
    fc::format_utc(end, sizeof end, f.period_end);
    std::printf("forecasts after %s, period %s to %s, %d day%s of hours\n", when, begin, end,
                f.days_seen, f.days_seen == 1 ? "" : "s");
    std::printf("%-10s %-5s %10s %10s %10s %10s %10s %6s %6s  %-13s %s\n", "horizon", "dir",
                "point", "lo80", "hi80", "lo95", "hi95", "cov80", "cov95", "method", "state");
    for (int h = 0; h < 3; ++h)
        for (int d = first_dir; d < fc::direction_count; ++d) {
            // The loop number is also cast to fc::horizon for the row's name and state, so this
            // choice must keep the same order as that enum.
            const fc::value& v = h == 0 ? f.next_hour[d] : h == 1 ? f.next_day[d] : f.period[d];
            char t[5][24], c80[16], c95[16], state[40];
            const double x[5] = {v.point, v.lo80, v.hi80, v.lo95, v.hi95};
            for (int i = 0; i < 5; ++i) fc::format_bytes(t[i], sizeof t[i], x[i]);
            coverage_text(c80, sizeof c80, v.coverage80);
            coverage_text(c95, sizeof c95, v.coverage95);
            fc::format_state(state, sizeof state, f, static_cast<fc::horizon>(h));
            std::printf("%-10s %-5s %10s %10s %10s %10s %10s %6s %6s  %-13s %s\n",
                        fc::horizon_name(static_cast<fc::horizon>(h)),
                        fc::direction_name(static_cast<fc::forecast_direction>(d)), t[0], t[1],
                        t[2], t[3], t[4], c80, c95, fc::method_name(v.chosen), state);
        }
    char so[24];
    // Index 2 is the sum, as the label on the next line says; it depends on the order of the
    // directions.
    fc::format_bytes(so, sizeof so, f.period_so_far[2]);
    std::printf("period so far (sum): %s\n", so);
    if (s.quota) {
        char q[320];
        fc::format_quota_text(q, sizeof q, f, s);
        std::printf("%s\n", q);
    }
}

// Builds one object by hand, piece by piece, so each piece is responsible for its own commas. The
// header part ends with a comma, and the direction objects follow it directly.
void print_json(const fc::forecasts& f, const fc::forecast_settings& s, int first_dir) {
    std::printf("{\"made_at\":%" PRId64 ",\"period_begin\":%" PRId64 ",\"period_end\":%" PRId64
                ",\"simple\":%s,\"days_seen\":%d,",
                f.made_at, f.period_begin, f.period_end, f.simple ? "true" : "false", f.days_seen);
    for (int d = first_dir; d < fc::direction_count; ++d) {
        std::printf("\"%s\":{\"period_so_far\":%.0f,",
                    fc::direction_name(static_cast<fc::forecast_direction>(d)), f.period_so_far[d]);
        print_json_value("next_hour", f.next_hour[d], f, fc::horizon::next_hour, false);
        print_json_value("next_24h", f.next_day[d], f, fc::horizon::next_day, false);
        print_json_value("period", f.period[d], f, fc::horizon::period, false);
        const fc::tuning& t = f.tuned[d];
        std::printf(
            "\"tuning\":{\"alpha\":%g,\"beta\":%g,\"gamma\":%g,\"phi\":%g,\"level\":%g,"
            "\"level_day\":%g}",
            t.alpha, t.beta, t.gamma, t.phi, t.level, t.level_day);
        // The comma goes between directions only; the quota part brings its own leading comma, so
        // leaving it out still gives valid JSON.
        std::printf("}%s", d + 1 < fc::direction_count ? "," : "");
    }
    if (s.quota) {
        const fc::value& q = f.quota;
        const fc::quota_progress p = fc::progress_of(f, s);
        char state[40];
        fc::format_state(state, sizeof state, f, fc::horizon::quota);
        std::printf(",\"quota\":{\"bytes\":%" PRIu64
                    ",\"direction\":\"%s\",\"used\":%.0f,"
                    "\"used_percent\":%.1f,\"left\":%.0f,\"days_left\":%.1f,\"passed\":%s,"
                    "\"reached\":%s",
                    s.quota, fc::direction_name(s.quota_direction), p.used, p.percent, p.left,
                    p.days_left, p.passed ? "true" : "false", q.reached ? "true" : "false");
        const char* names[5] = {"point", "lo80", "hi80", "lo95", "hi95"};
        const double x[5] = {q.point, q.lo80, q.hi80, q.lo95, q.hi95};
        for (int i = 0; i < 5; ++i) {
            // These values are times, not byte counts. One that is not above zero is no time to
            // report and becomes null, while the key stays.
            if (x[i] > 0)
                std::printf(",\"%s\":%.0f", names[i], x[i]);
            else
                std::printf(",\"%s\":null", names[i]);
        }
        std::printf(",\"state\":\"%s\"}", state);
    }
    std::printf("}\n");
}

// --alert PERCENT: whether the period's projected total reaches PERCENT of the quota before the
// period ends (or the bytes used already have), with one line saying so.
bool alert(const fc::forecasts& f, const fc::forecast_settings& s, double percent) {
    const fc::quota_progress p = fc::progress_of(f, s);
    // The threshold in bytes: a quota of 500 GB at 80 percent gives 400 GB.
    const double at = p.quota * percent / 100;
    // The projection has to be taken from the direction the quota counts, so that it is comparable
    // with the bytes used.
    const double projected = f.period[static_cast<int>(s.quota_direction)].point;
    char quota[16], used[16], total[16], end[32];
    fc::format_bytes(quota, sizeof quota, p.quota);
    fc::format_bytes(used, sizeof used, p.used);
    fc::format_bytes(total, sizeof total, projected);
    fc::format_utc(end, sizeof end, f.period_end);
    // Either condition is enough. Bytes already used count by themselves, so the alert does not
    // depend on the projection once the threshold has been passed.
    const bool reached = p.used >= at || projected >= at;
    // The wording tests the bytes used first, so "already past" wins when both conditions hold.
    // The projected percentage is guarded against a quota of zero.
    std::printf("quota %s %s: used %.1f %% (%s), projected %.1f %% (%s) by %s: %s %g %%\n",
                fc::direction_name(s.quota_direction), quota, p.percent, used,
                p.quota > 0 ? 100 * projected / p.quota : 0, total, end,
                p.used >= at ? "already past"
                : reached    ? "reaches"
                             : "stays under",
                percent);
    return reached;
}

// Takes its argument by value because it sorts: the caller's vector keeps its order.
double median(std::vector<double> v) {
    // An empty list has no median. NaN goes through printf without trouble and cannot be mistaken
    // for a perfect error of 0.
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // For 1, 4, 10 the middle index is 1, giving 4; for 1, 2, 4, 10 the two middle values 2 and 4
    // are averaged to 3.
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void print_backtest(const fc::backtest_result& r, fc::forecast_direction d) {
    std::fputs(fc::format_score_table(r, d).c_str(), stdout);
    // The index stands for a day of the period at which the forecast is scored: 0, 1 and 2 print
    // as day 7, 14 and 21.
    for (int w = 0; w < 3; ++w) {
        const std::size_t n = r.period_error[w].size();
        std::printf("period_total day %-2d  periods %3zu  median_error %.4f", 7 * (w + 1), n,
                    median(r.period_error[w]));
        // The number of errors recorded is also the divisor of the hit counts, so with none a dash
        // is printed and a division by zero avoided.
        if (n)
            std::printf("  cov80 %.3f  cov95 %.3f\n",
                        static_cast<double>(r.period_hits80[w]) / static_cast<double>(n),
                        static_cast<double>(r.period_hits95[w]) / static_cast<double>(n));
        else
            std::printf("  cov80 -  cov95 -\n");
    }
    for (int w = 0; w < 3; ++w)
        std::printf("quota_hour   day %-2d  periods %3zu  median_error_hours %.1f\n", 7 * (w + 1),
                    r.quota_error_hours[w].size(), median(r.quota_error_hours[w]));
    // The string made by to_string lives until the end of this full expression, so its c_str() is
    // valid inside the call. Storing that pointer in a variable first would leave it dangling.
    std::printf("quota_date   days %5" PRIu64 "  moved_over_a_day %5" PRIu64 "  share %s\n",
                r.quota_days, r.quota_moves,
                r.quota_days ? std::to_string(static_cast<double>(r.quota_moves) /
                                              static_cast<double>(r.quota_days))
                                   .c_str()
                             : "-");
    // fc::backtest_leads and r.leads are parallel arrays: the same index gives a lead in hours and
    // its score.
    for (int l = 0; l < fc::backtest_lead_count; ++l) {
        const fc::backtest_lead& b = r.leads[l];
        const double n = static_cast<double>(b.origins);
        std::printf("path_hour    %-2d      origins %5" PRIu64, fc::backtest_leads[l], b.origins);
        if (b.origins)
            std::printf("  cov80 %.3f  cov95 %.3f\n", b.hits80 / n, b.hits95 / n);
        else
            std::printf("  cov80 -  cov95 -\n");
    }
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    trafcast::readers::report_oversized_writes();
    trafcast::readers::exit_when_memory_runs_out(program);
    // --opt=value and --opt value alike, for every option (the vocabulary's words).
    trafcast::split_words words(raw_argc, raw_argv, trafcast::for_forecast);
    // From here on argc and argv are the split words, not the raw arguments. The pointers csv and
    // history are taken from this argv, so words must stay alive until main ends.
    const int argc = words.argc();
    char** const argv = words.argv();
    fc::forecast_settings s;
    bool json = false, run_backtest = false, options = true, lines = false;
    const char* csv = nullptr;
    const char* history = nullptr;
    long horizon = 0;
    double alert_percent = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Steps i forward, so the loop does not see the value again as an option. The next word is
        // taken whatever it looks like, which lets "--csv -" work; null means the arguments ran
        // out.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (options && (!std::strcmp(a, "-h") || !std::strcmp(a, "--help"))) {
            std::fputs(usage_text, stdout);
            // A full disk or closed output may show up only when the buffer is written, so success
            // is decided after the flush.
            return std::fflush(stdout) == 0 && !std::ferror(stdout)
                       ? 0
                       : fail("cannot write the help text");
        }
        if (options && !std::strcmp(a, "--version")) {
            std::printf("%s %s\n", program, TRAFCAST_VERSION);
            return std::fflush(stdout) == 0 && !std::ferror(stdout)
                       ? 0
                       : fail("cannot write the version");
        }
        if (options && !std::strcmp(a, "--")) {
            // From here on a word that starts with a dash is a file name, because each option test
            // requires this flag.
            options = false;
        } else if (options && !std::strcmp(a, "--quota")) {
            const char* v = value(a);
            if (!v || !trafcast::parse_size(v, s.quota))
                return fail("--quota needs a size such as 500M, 2G or 1.5Ti");
        } else if (options && !std::strcmp(a, "--quota-direction")) {
            const char* v = value(a);
            if (!v || !fc::parse_direction(v, s.quota_direction))
                return fail("--quota-direction needs sum, up or down");
        } else if (options && !std::strcmp(a, "--period-start")) {
            const char* v = value(a);
            if (!v || !fc::parse_period_start(v, s.period_start))
                return fail("--period-start needs a day from 1 to 28");
        } else if (options && !std::strcmp(a, "--json")) {
            json = true;
        } else if (options && !std::strcmp(a, "--lines")) {
            lines = true;
        } else if (options && !std::strcmp(a, "--backtest")) {
            run_backtest = true;
        } else if (options && !std::strcmp(a, "--csv")) {
            csv = value(a);
            if (!csv) return fail("--csv needs a file, or - for standard input");
        } else if (options && !std::strcmp(a, "--alert")) {
            const char* v = value(a);
            char* end = nullptr;
            alert_percent = v ? std::strtod(v, &end) : 0;
            // Written as !(x > 0) so that NaN, which strtod accepts, is refused as well; infinity
            // fails the upper limit. The order matters: end is null when there is no value, and !v
            // stops the test before *end is read.
            if (!v || !*v || *end || !(alert_percent > 0) || alert_percent > 1000)
                return fail("--alert needs a percentage of the quota, above 0 and up to 1000");
        } else if (options && !std::strcmp(a, "--horizon")) {
            const char* v = value(a);
            char* end = nullptr;
            horizon = v ? std::strtol(v, &end, 10) : 0;
            // An overflowing number needs no errno check, as strtol then returns the largest or
            // smallest long, which is outside the range.
            if (!v || !*v || *end || horizon < 1 || horizon > 10000)
                return fail("--horizon needs a number of hours from 1 to 10000");
        } else if (options && a[0] == '-' && a[1]) {
            return fail(std::string("unknown option ") + a + " (see --help)");
        } else if (!history) {
            // A single "-" also arrives here, since the unknown-option test needs a second
            // character; it makes the history come from standard input.
            history = a;
        } else {
            return fail("one history file only (see --help)");
        }
    }
    if (csv && history) return fail("--csv reads a series instead of a history file: give one");
    if (!csv && !history) return fail("no history file given (see --help)");
    // Zero means the option was not given, which works because the parser refuses an explicit 0.
    // The same holds for horizon.
    if (alert_percent > 0 && !s.quota) return fail("--alert needs --quota");
    if (alert_percent > 0 && (run_backtest || horizon || json))
        return fail("--alert prints its one line alone: not with --backtest, --horizon or --json");
    std::vector<fc::hour_record> hours;
    std::string problem;
    const char* name = csv ? csv : history;
    std::FILE* in = !std::strcmp(name, "-") ? stdin : std::fopen(name, "r");
    if (!in) return fail(std::string(name) + ": " + std::strerror(errno));
    const bool ok = csv ? read_csv(in, hours, problem) : fc::read_history(in, hours, problem);
    if (in != stdin) std::fclose(in);
    // The reader's message is used when it left one, otherwise a general text, so the error line
    // is never empty after the name.
    if (!ok) return fail(std::string(name) + ": " + (problem.empty() ? "cannot be read" : problem));
    // A history can be read successfully and still leave a message. That is shown on standard
    // error as a note and the run goes on, keeping standard output clean for scripts.
    if (!csv && !problem.empty())
        std::fprintf(stderr, "%s: %s: %s\n", program, name, problem.c_str());
    if (hours.empty()) return fail(std::string(name) + ": no hours");
    // A series read from CSV has one direction: its forecasts are the sum's.
    const int first_dir = csv ? static_cast<int>(fc::forecast_direction::sum) : 0;
    if (run_backtest) {
        print_backtest(fc::backtest(s, hours, fc::forecast_direction::sum, true),
                       fc::forecast_direction::sum);
    } else {
        fc::forecaster f(s);
        // Every hour is added, in file order, before any result is asked for, so the forecasts
        // follow the last hour of the series.
        for (const fc::hour_record& h : hours) f.add(h);
        if (alert_percent > 0) {
            const bool reached = alert(f.current(), s, alert_percent);
            // Flushed before the status is chosen, so that a lost line is reported on standard
            // error and does not pass for an ordinary alert result.
            if (std::fflush(stdout) || std::ferror(stdout))
                return fail("standard output: write error");
            return reached ? 1 : 0;
        }
        // The output forms are tried in a fixed order: horizon, then lines, then JSON, then the
        // table. When several are given, the first in that order is printed.
        if (horizon) {
            std::vector<fc::value> path;
            f.path(fc::forecast_direction::sum, static_cast<int>(horizon), path);
            // The rows carry no time of their own, so they are stamped from made_at in steps of an
            // hour: 7200 is followed by 10800 and 14400.
            std::int64_t t = f.current().made_at;
            for (const fc::value& v : path) {
                std::printf("%" PRId64 ",%.0f,%.0f,%.0f,%.0f,%.0f\n", t, v.point, v.lo80, v.hi80,
                            v.lo95, v.hi95);
                t += 3600;
            }
        } else if (lines) {
            std::string text;
            fc::format_forecast_lines(text, f.current(), s);
            std::fputs(text.c_str(), stdout);
        } else if (json) {
            print_json(f.current(), s, first_dir);
        } else {
            print_table(f.current(), s, first_dir);
        }
    }
    // Catches write errors from all the printing above, none of which checks its own calls.
    if (std::fflush(stdout) || std::ferror(stdout)) return fail("standard output: write error");
    return 0;
}
