// The metrics file: its exposition text for given states, the figures it takes from a run, and
// the file kept through a run (its replacement itself is tested with accounting/output).
#include "listeners/metrics.h"
#include "listeners/prometheus_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/hook.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::reset_state;
using test::st;

namespace fs = std::filesystem;
using test::driven_now;
using test::Pipeline;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// A state whose text has every family (--metrics-detail); the default leaves some out, below.
metrics_state fresh() {
    metrics_state m;
    m.interface = "eth0";
    m.station = "d8:5d:4c:f7:02:fe";
    m.version = "0.1.0";
    m.updated = 1700000000;
    m.detail = true;
    return m;
}

// What promtool check metrics says of `text` (the Prometheus packages' linter): empty when it
// passes, its complaint otherwise; "skip" when promtool is not installed.
std::string promtool_says(const std::string& text) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return "skip";
    char tmpl[] = "/tmp/trafcast-lint-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return "mkstemp failed";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const std::string out = std::string(tmpl) + ".out";
    const int status = std::system(
        ("promtool check metrics <" + std::string(tmpl) + " >" + out + " 2>&1").c_str());
    std::ifstream in(out);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(tmpl);
    ::unlink(out.c_str());
    if (!written) return "cannot write the text to lint";
    return status == 0 ? "" : said.empty() ? "status " + std::to_string(status) : said;
}

// Passes where promtool passes the text, or is not there to ask.
void expect_lint_clean(const std::string& text, const std::string& what) {
    const std::string said = promtool_says(text);
    if (said != "skip") {
        EXPECT_EQ(said, "") << what;
    }
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The sample lines of one family (a summary's _sum and _count lines included), in file order.
std::string samples(const std::string& text, const std::string& family) {
    std::string out;
    for (const std::string& line : text_lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(0, line.find_first_of("{ "));
        if (name == family || name == family + "_sum" || name == family + "_count")
            out += line + "\n";
    }
    return out;
}

// The lint of the cases below would pass for nothing if promtool passed everything.
TEST(MetricsText, PromtoolRefusesWhatIsNotTheFormat) {
    const std::string said = promtool_says("# TYPE a_total counter\na_total{x=\"\xff\"} 1\n");
    if (said == "skip") GTEST_SKIP() << "promtool is not installed";
    EXPECT_NE(said, "");
}

TEST(MetricsText, FreshStateHasTheTotalsAndNoFiguresYet) {
    const std::string text = metrics_text(fresh());
    std::string want =
        "trafcast_info{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",version=\"0.1.0\","
        "ipv6=\"0\"} 1\n"
        "trafcast_capturing{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} 1\n"
        "trafcast_last_update_seconds{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} "
        "1700000000\n"
        "trafcast_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",direction="
        "\"upload\"} 0\n"
        "trafcast_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",direction="
        "\"download\"} 0\n"
        "trafcast_bytes_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",direction="
        "\"upload\"} 0\n"
        "trafcast_bytes_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",direction="
        "\"download\"} 0\n"
        "trafcast_family_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",family="
        "\"ipv4\"} 0\n"
        "trafcast_family_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",family="
        "\"ipv6\"} 0\n"
        "trafcast_family_bytes_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",family="
        "\"ipv4\"} 0\n"
        "trafcast_family_bytes_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",family="
        "\"ipv6\"} 0\n"
        "trafcast_bad_header_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} 0\n"
        "trafcast_bad_ipv6_version_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} "
        "0\n"
        "trafcast_ticks_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",kind=\"chunk\"} 0\n"
        "trafcast_ticks_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",kind=\"stochastic\"}"
        " 0\n"
        "trafcast_ticks_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",kind=\"moving_"
        "average\"} 0\n"
        "trafcast_late_ticks_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",kind=\"chunk\"}"
        " 0\n"
        "trafcast_late_ticks_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",kind="
        "\"stochastic\"} 0\n"
        "trafcast_late_ticks_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",kind=\"moving_"
        "average\"} 0\n";
    for (const char* dir : {"upload", "download"}) {
        for (const char* method : {"extrapolation", "plain", "volatility", "final", "naive"}) {
            const std::string labels =
                std::string("{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",direction=\"") +
                dir + "\",method=\"" + method + "\"} 0\n";
            want += "trafcast_error_percent_sum" + labels;
            want += "trafcast_error_percent_count" + labels;
        }
    }
    std::string got;
    for (const std::string& line : text_lines(text))
        if (line[0] != '#') got += line + "\n";
    EXPECT_EQ(got, want);
}

// Every family opens with its # HELP and # TYPE lines, of the type a scraper must read it as,
// and its samples follow them without another family in between.
TEST(MetricsText, EveryFamilyHasHelpThenTypeThenItsSamples) {
    metrics_state m = fresh();
    m.start = 1699999990;
    m.have_second = m.have_chunk = m.have_stoch = true;
    m.noted = 3;
    m.have_forecasts = true;
    m.forecasts.valid = true;
    m.forecasts.next_hour[0].coverage80 = 0.5;
    m.forecasts.quota.point = 1700003600;
    m.forecast_settings.quota = 1000000;
    // Naive has erred at the next hour: the chosen method (naive here) is judged against it.
    m.forecasts.scores[0][0][0].abs_error_total = 1000;
    const std::vector<std::pair<std::string, std::string>> types = {
        {"trafcast_info", "gauge"},
        {"trafcast_capturing", "gauge"},
        {"trafcast_start_time_seconds", "gauge"},
        {"trafcast_last_update_seconds", "gauge"},
        {"trafcast_frames_total", "counter"},
        {"trafcast_bytes_total", "counter"},
        {"trafcast_family_frames_total", "counter"},
        {"trafcast_family_bytes_total", "counter"},
        {"trafcast_bad_header_frames_total", "counter"},
        {"trafcast_bad_ipv6_version_frames_total", "counter"},
        {"trafcast_ticks_total", "counter"},
        {"trafcast_late_ticks_total", "counter"},
        {"trafcast_second_bytes", "gauge"},
        {"trafcast_chunk_mean_bytes_per_second", "gauge"},
        {"trafcast_chunk_min_bytes_per_second", "gauge"},
        {"trafcast_chunk_max_bytes_per_second", "gauge"},
        {"trafcast_stochastic_k_percent", "gauge"},
        {"trafcast_stochastic_k_mean_percent", "gauge"},
        {"trafcast_sma_bytes_per_second", "gauge"},
        {"trafcast_ema_bytes_per_second", "gauge"},
        {"trafcast_bollinger_sd_bytes_per_second", "gauge"},
        {"trafcast_bollinger_upper_bytes_per_second", "gauge"},
        {"trafcast_bollinger_lower_bytes_per_second", "gauge"},
        {"trafcast_above_upper_band_ticks", "gauge"},
        {"trafcast_estimate_bytes_per_second", "gauge"},
        {"trafcast_last_error_percent", "gauge"},
        {"trafcast_error_percent", "summary"},
        {"trafcast_forecast_bytes", "gauge"},
        {"trafcast_forecast_method_info", "gauge"},
        {"trafcast_forecast_simple", "gauge"},
        {"trafcast_forecast_learning", "gauge"},
        {"trafcast_forecast_history_seconds", "gauge"},
        {"trafcast_forecast_coverage_ratio", "gauge"},
        {"trafcast_period_bytes", "gauge"},
        {"trafcast_period_end_timestamp_seconds", "gauge"},
        {"trafcast_quota_bytes", "gauge"},
        {"trafcast_quota_used_ratio", "gauge"},
        {"trafcast_quota_projected_timestamp_seconds", "gauge"},
        {"trafcast_forecast_relative_error_ratio", "gauge"},
        {"trafcast_forecast_abs_error_bytes", "summary"},
        {"trafcast_forecast_actual_bytes", "summary"},
    };
    const std::string text = metrics_text(m);
    expect_lint_clean(text, "every family shown");
    const std::vector<std::string> lines = text_lines(text);
    std::size_t at = 0;
    for (const auto& [name, type] : types) {
        ASSERT_LT(at + 2, lines.size()) << name;
        EXPECT_EQ(lines[at].rfind("# HELP " + name + " ", 0), 0u) << lines[at];
        EXPECT_EQ(lines[at + 1], "# TYPE " + name + " " + type);
        at += 2;
        std::size_t count = 0;
        while (at < lines.size() && lines[at][0] != '#') {
            EXPECT_EQ(lines[at].rfind(name, 0), 0u) << lines[at] << " in " << name;
            ++at;
            ++count;
        }
        EXPECT_GT(count, 0u) << name;
    }
    EXPECT_EQ(at, lines.size());
}

struct text_case {
    const char* name;
    std::function<void(metrics_state&)> change;
    const char* family;
    std::string want;  // its sample lines
};

// Two instances' files lie side by side in one collector directory: no sample of one may have
// the name and labels of a sample of the other, so every sample carries the station.
TEST(MetricsText, EverySampleNamesTheInterfaceAndTheStation) {
    metrics_state m = fresh();
    m.start = 1699999990;
    m.have_second = m.have_chunk = m.have_stoch = true;
    m.noted = 3;
    m.station = "02:00:00:00:00:0a";
    std::size_t seen = 0;
    for (const std::string& line : text_lines(metrics_text(m))) {
        if (line.empty() || line[0] == '#') continue;
        ++seen;
        EXPECT_NE(line.find("{interface=\"eth0\",station=\"02:00:00:00:00:0a\""), std::string::npos)
            << line;
        EXPECT_EQ(line.find("station", line.find("station") + 1), std::string::npos)
            << "one station label: " << line;
    }
    EXPECT_GT(seen, 60u);
}

TEST(MetricsText, StatesGiveTheseSamples) {
    const std::string e = "{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",";
    const std::vector<text_case> cases = {
        {"the capture ended", [](metrics_state& m) { m.capturing = false; }, "trafcast_capturing",
         "trafcast_capturing{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} 0\n"},
        {"a capture that failed says nothing of a stop",
         [](metrics_state& m) { m.capturing = false; }, "trafcast_stopped", ""},
        {"a capture ended as asked says so",
         [](metrics_state& m) {
             m.capturing = false;
             m.stopped = true;
         },
         "trafcast_stopped",
         "trafcast_stopped{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} 1\n"},
        {"start time from the first counted frame", [](metrics_state& m) { m.start = 1700000123; },
         "trafcast_start_time_seconds",
         "trafcast_start_time_seconds{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} "
         "1700000123\n"},
        {"totals beyond 32 bits",
         [](metrics_state& m) {
             m.frames[metrics_upl] = 5000000000u;
             m.bytes[metrics_dwn] = 18446744073709551615u;
         },
         "trafcast_bytes_total",
         "trafcast_bytes_total" + e + "direction=\"upload\"} 0\n" + "trafcast_bytes_total" + e +
             "direction=\"download\"} 18446744073709551615\n"},
        {"IPv6 counted: the info says so", [](metrics_state& m) { m.ipv6 = true; }, "trafcast_info",
         "trafcast_info" + e + "version=\"0.1.0\",ipv6=\"1\"} 1\n"},
        {"bytes per family, beyond 32 bits",
         [](metrics_state& m) {
             m.family_bytes[family_ipv4] = 5000000000u;
             m.family_bytes[family_ipv6] = 1234;
         },
         "trafcast_family_bytes_total",
         "trafcast_family_bytes_total" + e + "family=\"ipv4\"} 5000000000\n" +
             "trafcast_family_bytes_total" + e + "family=\"ipv6\"} 1234\n"},
        {"IPv6 frames of another version", [](metrics_state& m) { m.badversion = 4; },
         "trafcast_bad_ipv6_version_frames_total",
         "trafcast_bad_ipv6_version_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} "
         "4\n"},
        {"no forecast yet: no forecast families", [](metrics_state&) {}, "trafcast_forecast_bytes",
         ""},
        {"bad-header frames", [](metrics_state& m) { m.badheaders = 7; },
         "trafcast_bad_header_frames_total",
         "trafcast_bad_header_frames_total{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} 7\n"},
        {"late ticks per kind",
         [](metrics_state& m) {
             m.late[tick_chunk] = 2;
             m.late[tick_mavg] = 1;
         },
         "trafcast_late_ticks_total",
         "trafcast_late_ticks_total" + e + "kind=\"chunk\"} 2\n" + "trafcast_late_ticks_total" + e +
             "kind=\"stochastic\"} 0\n" + "trafcast_late_ticks_total" + e +
             "kind=\"moving_average\"} 1\n"},
        {"a closed second, negative in a direction when a size wrapped",
         [](metrics_state& m) {
             m.have_second = true;
             m.second[metrics_upl] = 450;
             m.second[metrics_dwn] = -2147483648;
         },
         "trafcast_second_bytes",
         "trafcast_second_bytes" + e + "direction=\"upload\"} 450\n" + "trafcast_second_bytes" + e +
             "direction=\"download\"} -2147483648\n"},
        {"no moving-average tick yet: no SMA", [](metrics_state&) {},
         "trafcast_sma_bytes_per_second", ""},
        {"first tick: four errors, no naive one yet",
         [](metrics_state& m) {
             m.noted = 1;
             m.error[metrics_upl][0] = 100;
             m.error[metrics_dwn][3] = 100;
             m.error[metrics_upl][method_naive] = 55;  // not shown before the third tick
         },
         "trafcast_last_error_percent",
         "trafcast_last_error_percent" + e +
             "direction=\"upload\",method=\"extrapolation\"} 100\n" +
             "trafcast_last_error_percent" + e + "direction=\"upload\",method=\"plain\"} 0\n" +
             "trafcast_last_error_percent" + e + "direction=\"upload\",method=\"volatility\"} 0\n" +
             "trafcast_last_error_percent" + e + "direction=\"upload\",method=\"final\"} 0\n" +
             "trafcast_last_error_percent" + e +
             "direction=\"download\",method=\"extrapolation\"} 0\n" +
             "trafcast_last_error_percent" + e + "direction=\"download\",method=\"plain\"} 0\n" +
             "trafcast_last_error_percent" + e +
             "direction=\"download\",method=\"volatility\"} 0\n" + "trafcast_last_error_percent" +
             e + "direction=\"download\",method=\"final\"} 100\n"},
        {"errors as Prometheus spells them: NaN, +Inf, shortest round trip",
         [](metrics_state& m) {
             m.noted = 3;
             m.error[metrics_upl][0] = nan;
             m.error[metrics_upl][1] = inf;
             m.error[metrics_upl][2] = 1000.0 * 100 / 1200;  // 83.33...
             m.error[metrics_upl][3] = 1e21;
             m.error[metrics_upl][4] = 0.5;
             m.error[metrics_dwn][0] = 100.0 / 1200;  // 1 byte against 1200
             m.error[metrics_dwn][1] = 5000000.0;     // shorter as 5e+06
             m.error[metrics_dwn][2] = -inf;
             m.error[metrics_dwn][3] = 25;
             m.error[metrics_dwn][4] = 1.0 / 3;
         },
         "trafcast_last_error_percent",
         "trafcast_last_error_percent" + e +
             "direction=\"upload\",method=\"extrapolation\"} NaN\n" +
             "trafcast_last_error_percent" + e + "direction=\"upload\",method=\"plain\"} +Inf\n" +
             "trafcast_last_error_percent" + e +
             "direction=\"upload\",method=\"volatility\"} 83.33333333333333\n" +
             "trafcast_last_error_percent" + e + "direction=\"upload\",method=\"final\"} 1e+21\n" +
             "trafcast_last_error_percent" + e + "direction=\"upload\",method=\"naive\"} 0.5\n" +
             "trafcast_last_error_percent" + e +
             "direction=\"download\",method=\"extrapolation\"} 0.08333333333333333\n" +
             "trafcast_last_error_percent" + e +
             "direction=\"download\",method=\"plain\"} 5e+06\n" + "trafcast_last_error_percent" +
             e + "direction=\"download\",method=\"volatility\"} -Inf\n" +
             "trafcast_last_error_percent" + e + "direction=\"download\",method=\"final\"} 25\n" +
             "trafcast_last_error_percent" + e +
             "direction=\"download\",method=\"naive\"} 0.3333333333333333\n"},
        {"estimates per direction and method",
         [](metrics_state& m) {
             m.noted = 1;
             const std::int32_t est[2][4] = {{1400, 1100, 1075, 1237}, {1003, 1003, 1002, 1002}};
             for (int d = 0; d < 2; ++d)
                 for (int i = 0; i < 4; ++i) m.estimate[d][i] = est[d][i];
         },
         "trafcast_estimate_bytes_per_second",
         "trafcast_estimate_bytes_per_second" + e +
             "direction=\"upload\",method=\"extrapolation\"} 1400\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"upload\",method=\"plain\"} 1100\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"upload\",method=\"volatility\"} 1075\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"upload\",method=\"final\"} 1237\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"download\",method=\"extrapolation\"} 1003\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"download\",method=\"plain\"} 1003\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"download\",method=\"volatility\"} 1002\n" +
             "trafcast_estimate_bytes_per_second" + e +
             "direction=\"download\",method=\"final\"} 1002\n"},
    };
    for (const text_case& c : cases) {
        metrics_state m = fresh();
        c.change(m);
        const std::string text = metrics_text(m);
        EXPECT_EQ(samples(text, c.family), c.want) << c.name;
        expect_lint_clean(text, c.name);
    }
}

// Whether `text` has `line` as a whole line.
bool has_line(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = text_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count_lines(const std::string& text, const std::string& family) {
    return text_lines(samples(text, family)).size();
}

// The forecasts of a hand-made history state: whole bytes rounded as forecast.txt rounds them,
// the bounds of the quota hour that are reached, coverage only where it was measured, and the
// running totals of the errors, not their decayed sums.
TEST(MetricsText, ForecastFamiliesOfAHandMadeState) {
    using forecast::forecast_direction;
    using forecast::forecast_method;
    const int up = static_cast<int>(forecast_direction::up),
              down = static_cast<int>(forecast_direction::down),
              sum = static_cast<int>(forecast_direction::sum);
    metrics_state m = fresh();
    m.have_forecasts = true;
    forecast::forecasts& f = m.forecasts;
    f.valid = true;
    f.made_at = 1772362800;     // 2026-03-01T11:00:00Z
    f.period_end = 1775001600;  // 2026-04-01T00:00:00Z
    f.period_so_far[up] = 1000.4;
    f.period_so_far[down] = 2500.5;  // a half: to the even 2500
    f.period_so_far[sum] = 3501.5;   // to the even 3502
    f.simple = true;
    f.days_seen = 9;  // past learning but for the period
    f.next_hour[up] = {1234.5, 1000.49, 1500.51, 0, 2e12, 0.75, -1, forecast_method::level, true};
    f.next_day[sum] = {86400, 50000, 100000, 25000, 150000, -1, 0.95, forecast_method::combination,
                       true};
    f.period[down].chosen = forecast_method::seasonal_day;
    f.quota = {1774000800, 1773900000, 0, 1773800000, 0, -1, -1, forecast_method::profile, true};
    f.scores[sum][1][static_cast<int>(forecast_method::combination)] = {9, 99, 3, 12.5, 300};
    f.scores[up][0][static_cast<int>(forecast_method::naive)] = {1, 2, 7, 40, 1e6};
    m.forecast_settings.quota = 5000000000u;
    m.forecast_settings.quota_direction = forecast_direction::down;

    const std::string text = metrics_text(m);
    expect_lint_clean(text, "the forecasts");
    const std::string e = "{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",";
    const std::string fb = "trafcast_forecast_bytes" + e;
    for (const std::string& line : std::vector<std::string>{
             fb + "horizon=\"next_hour\",direction=\"upload\",bound=\"point\"} 1234",
             fb + "horizon=\"next_hour\",direction=\"upload\",bound=\"lo80\"} 1000",
             fb + "horizon=\"next_hour\",direction=\"upload\",bound=\"hi80\"} 1501",
             fb + "horizon=\"next_hour\",direction=\"upload\",bound=\"lo95\"} 0",
             fb + "horizon=\"next_hour\",direction=\"upload\",bound=\"hi95\"} 2000000000000",
             fb + "horizon=\"next_24h\",direction=\"sum\",bound=\"point\"} 86400",
             fb + "horizon=\"next_24h\",direction=\"sum\",bound=\"hi80\"} 100000",
             fb + "horizon=\"period\",direction=\"download\",bound=\"hi95\"} 0",
             "trafcast_forecast_method_info" + e +
                 "horizon=\"next_hour\",direction=\"upload\",method=\"level\"} 1",
             "trafcast_forecast_method_info" + e +
                 "horizon=\"next_24h\",direction=\"sum\",method=\"combination\"} 1",
             "trafcast_forecast_method_info" + e +
                 "horizon=\"period\",direction=\"download\",method=\"seasonal-day\"} 1",
             "trafcast_forecast_method_info" + e +
                 "horizon=\"period\",direction=\"sum\",method=\"naive\"} 1",
             "trafcast_forecast_simple{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} 1",
             "trafcast_forecast_learning" + e + "horizon=\"next_hour\"} 0",
             "trafcast_forecast_learning" + e + "horizon=\"next_24h\"} 0",
             "trafcast_forecast_learning" + e + "horizon=\"period\"} 1",
             "trafcast_forecast_history_seconds{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\"} "
             "777600",
             // 2500.5 bytes of the download's quota of 5 GB.
             "trafcast_quota_used_ratio" + e + "direction=\"download\"} 5.001e-07",
             "trafcast_period_bytes" + e + "direction=\"upload\"} 1000",
             "trafcast_period_bytes" + e + "direction=\"download\"} 2500",
             "trafcast_period_bytes" + e + "direction=\"sum\"} 3502",
             "trafcast_period_end_timestamp_seconds{interface=\"eth0\",station=\"d8:5d:4c:f7:02:"
             "fe\"} 1775001600",
             "trafcast_quota_bytes" + e + "direction=\"download\"} 5000000000",
             "trafcast_forecast_abs_error_bytes_sum" + e +
                 "horizon=\"next_24h\",direction=\"sum\",method=\"combination\"} 12.5",
             "trafcast_forecast_abs_error_bytes_count" + e +
                 "horizon=\"next_24h\",direction=\"sum\",method=\"combination\"} 3",
             "trafcast_forecast_actual_bytes_sum" + e +
                 "horizon=\"next_24h\",direction=\"sum\",method=\"combination\"} 300",
             "trafcast_forecast_abs_error_bytes_sum" + e +
                 "horizon=\"next_hour\",direction=\"upload\",method=\"naive\"} 40",
             "trafcast_forecast_actual_bytes_count" + e +
                 "horizon=\"next_hour\",direction=\"upload\",method=\"naive\"} 7",
         })
        EXPECT_TRUE(has_line(text, line)) << line;
    // Three horizons, three directions, five bounds; a method per horizon and direction.
    EXPECT_EQ(count_lines(text, "trafcast_forecast_bytes"), 45u);
    EXPECT_EQ(count_lines(text, "trafcast_forecast_method_info"), 9u);
    // Only the two coverages measured.
    EXPECT_EQ(samples(text, "trafcast_forecast_coverage_ratio"),
              "trafcast_forecast_coverage_ratio" + e +
                  "horizon=\"next_hour\",direction=\"upload\",interval=\"80\"} 0.75\n" +
                  "trafcast_forecast_coverage_ratio" + e +
                  "horizon=\"next_24h\",direction=\"sum\",interval=\"95\"} 0.95\n");
    // The quota hour by its bounds reached: the hi ones are not before the period ends.
    EXPECT_EQ(samples(text, "trafcast_quota_projected_timestamp_seconds"),
              "trafcast_quota_projected_timestamp_seconds" + e +
                  "direction=\"download\",bound=\"point\"} 1774000800\n" +
                  "trafcast_quota_projected_timestamp_seconds" + e +
                  "direction=\"download\",bound=\"lo80\"} 1773900000\n" +
                  "trafcast_quota_projected_timestamp_seconds" + e +
                  "direction=\"download\",bound=\"lo95\"} 1773800000\n");
    // Two horizons, three directions, nine methods, a _sum and a _count each.
    EXPECT_EQ(count_lines(text, "trafcast_forecast_abs_error_bytes"), 108u);
    EXPECT_EQ(count_lines(text, "trafcast_forecast_actual_bytes"), 108u);

    // The forecast text is kept between rewrites: a state that differs in one forecast, a
    // setting or the station made at the same hour must still read as itself.
    metrics_state other = m;
    other.forecasts.next_hour[up].point = 4321;
    EXPECT_TRUE(has_line(metrics_text(other),
                         fb + "horizon=\"next_hour\",direction=\"upload\",bound=\"point\"} 4321"));
    other.forecast_settings.quota_direction = forecast_direction::up;
    EXPECT_TRUE(has_line(metrics_text(other),
                         "trafcast_quota_bytes" + e + "direction=\"upload\"} 5000000000"));
    other.station = "02:00:00:00:00:0a";
    EXPECT_NE(metrics_text(other).find("trafcast_period_end_timestamp_seconds{interface=\"eth0\","
                                       "station=\"02:00:00:00:00:0a\"} 1775001600"),
              std::string::npos);
    EXPECT_EQ(metrics_text(m), text) << "back to the first state, its own text";

    struct absent_case {
        const char* name;
        std::function<void(metrics_state&)> change;
        const char* family;
        bool present;
    };
    const std::vector<absent_case> absent = {
        {"the quota not before the period ends",
         [](metrics_state& s) {
             s.forecasts.quota = {0, 0, 0, 0, 0, -1, -1, forecast_method::naive, false};
         },
         "trafcast_quota_projected_timestamp_seconds", false},
        {"the quota not before the period ends: the quota is still shown",
         [](metrics_state& s) { s.forecasts.quota.reached = false; }, "trafcast_quota_bytes", true},
        {"no quota asked", [](metrics_state& s) { s.forecast_settings.quota = 0; },
         "trafcast_quota_bytes", false},
        {"no quota asked: no quota hour", [](metrics_state& s) { s.forecast_settings.quota = 0; },
         "trafcast_quota_projected_timestamp_seconds", false},
        {"no coverage measured yet",
         [](metrics_state& s) {
             s.forecasts.next_hour[0].coverage80 = -1;
             s.forecasts.next_day[2].coverage95 = -1;
         },
         "trafcast_forecast_coverage_ratio", false},
        {"no forecast yet", [](metrics_state& s) { s.have_forecasts = false; },
         "trafcast_period_end_timestamp_seconds", false},
    };
    for (const absent_case& c : absent) {
        metrics_state changed = m;
        c.change(changed);
        const std::string t = metrics_text(changed);
        EXPECT_EQ(t.find("# TYPE " + std::string(c.family) + " ") != std::string::npos, c.present)
            << c.name;
        EXPECT_EQ(samples(t, c.family).empty(), !c.present) << c.name;
        expect_lint_clean(t, c.name);
    }
}

TEST(MetricsText, LabelValuesAreEscapedAndMadeUtf8) {
    struct label_case {
        const char* name;
        std::string raw, want;
    };
    const std::vector<label_case> cases = {
        {"plain", "eth0", "eth0"},
        {"quote, backslash, line feed", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
        {"two- and three-byte UTF-8 kept", "caf\xc3\xa9-\xe2\x82\xac", "caf\xc3\xa9-\xe2\x82\xac"},
        {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a stray byte", "a\xffz", "a\xef\xbf\xbdz"},
        {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate half", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut short at the end", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const label_case& c : cases) {
        metrics_state m = fresh();
        m.interface = c.raw;
        const std::string text = metrics_text(m);
        EXPECT_EQ(samples(text, "trafcast_capturing"), "trafcast_capturing{interface=\"" + c.want +
                                                           "\",station=\"d8:5d:4c:f7:02:fe\"} 1\n")
            << c.name;
        expect_lint_clean(text, c.name);
    }
}

// What a run feeds the metrics, taken through the hook the front ends set.
class MetricsRun : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        state = fresh();
        notes = 0;
        ASSERT_TRUE(add_listener(
            st,
            [](void* context, const station& s, const frame_events& ev) {
                note_events(*static_cast<metrics_state*>(context), s, ev);
                ++notes;
            },
            &state));
    }

    metrics_state state;
    static inline int notes = 0;
};

TEST_F(MetricsRun, EachFrameCountsOnceInTheRunTotalsAndInItsOwnSecond) {
    test::set_settings({10, 5, 3, 2, 4});
    packet_save(st, 100, false);
    packet_save(st, 200, false);
    EXPECT_EQ(notes, 0) << "no second closed, no tick fired";
    ++driven_now;
    packet_save(st, 300, true);

    EXPECT_EQ(lines("alltrafic.txt"), std::vector<std::string>{"0 300 0"});
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(state.frames[metrics_upl], 1u);
    EXPECT_EQ(state.frames[metrics_dwn], 2u);
    EXPECT_EQ(state.bytes[metrics_upl], 300u);
    EXPECT_EQ(state.bytes[metrics_dwn], 300u);
    EXPECT_TRUE(state.have_second);
    EXPECT_EQ(state.second[metrics_upl], 0);
    EXPECT_EQ(state.second[metrics_dwn], 300);
    EXPECT_EQ(state.start, 1'700'000'000);
    EXPECT_EQ(state.updated, 1'700'000'001);
}

// A stochastic tick's %K and %D each reach their own gauge, per direction: four values apart,
// so that a gauge fed from the other's field (or the other direction's) shows.
TEST_F(MetricsRun, StochasticTickGivesKAndDTheirOwnGauges) {
    st.oscdata.kupl = 11;
    st.oscdata.kdwn = 12;
    st.oscdata.dupl = 21;
    st.oscdata.ddwn = 22;
    frame_events ev;
    ev.stoch = true;
    note_events(state, st, ev);
    const std::string text = metrics_text(state);
    const std::string e = "{interface=\"eth0\",station=\"" + state.station + "\",";
    EXPECT_EQ(samples(text, "trafcast_stochastic_k_percent"),
              "trafcast_stochastic_k_percent" + e + "direction=\"upload\"} 11\n" +
                  "trafcast_stochastic_k_percent" + e + "direction=\"download\"} 12\n");
    EXPECT_EQ(samples(text, "trafcast_stochastic_k_mean_percent"),
              "trafcast_stochastic_k_mean_percent" + e + "direction=\"upload\"} 21\n" +
                  "trafcast_stochastic_k_mean_percent" + e + "direction=\"download\"} 22\n");
}

TEST_F(MetricsRun, TicksAndLateTicksPerKind) {
    test::set_settings({2, 1, 1, 1, 2});
    // Every tick is due at offset 2, which has no frame: all three fire late at offset 3, then
    // on time at 4.
    struct step {
        int offset;
        std::uint64_t fired, late;
    };
    const step steps[] = {{0, 0, 0}, {1, 0, 0}, {3, 1, 1}, {4, 2, 1}, {5, 2, 1}, {6, 3, 1}};
    for (const step& s : steps) {
        driven_now = 1'700'000'000 + s.offset;
        packet_save(st, 100, true);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(state.ticks[k], s.fired) << "offset " << s.offset << " kind " << k;
            EXPECT_EQ(state.late[k], s.late) << "offset " << s.offset << " kind " << k;
        }
    }
    EXPECT_EQ(state.noted, 3u);
}

TEST_F(MetricsRun, BadHeaderFramesAreCountedAndNothingElse) {
    std::uint8_t frame[34] = {};
    std::memcpy(frame, st.mac, 6);
    frame[12] = 0x08;  // IPv4
    frame[14] = 0x44;  // header length 16
    frame[17] = 100;
    for (int i = 0; i < 3; ++i) classify_frame(st, frame, sizeof frame);
    frame[14] = 0x45;
    classify_frame(st, frame, sizeof frame);
    ++driven_now;
    classify_frame(st, frame, sizeof frame);

    EXPECT_EQ(state.badheaders, 3u);
    EXPECT_EQ(state.frames[metrics_upl], 2u);
    EXPECT_EQ(state.bytes[metrics_upl], 228u);
}

// Sizes: IPv4 counts its total length + 14, IPv6 its payload length + 40 + 14.
TEST_F(MetricsRun, FamiliesSplitTheTotalsAndOtherVersionsAreCountedApart) {
    struct family_case {
        bool ipv6;
        std::uint64_t v4frames, v4bytes, v6frames, v6bytes, badversion;
        std::uint64_t upbytes, downbytes;
    };
    // IPv4 up 100 + 14 and down 100 + 14; IPv6 down 200 + 54 and up 0 + 54; one IPv6 frame of
    // version 4. Without --ipv6 the IPv6 frames are not the station's traffic at all.
    const family_case cases[] = {
        {true, 2, 228, 2, 308, 1, 114 + 54, 114 + 254},
        {false, 2, 228, 0, 0, 0, 114, 114},
    };
    for (const family_case& c : cases) {
        reset_state();
        state = fresh();
        cfg.ipv6 = c.ipv6;
        auto v4 = [](bool up, std::uint16_t total) {
            std::vector<std::uint8_t> f(34, 0);
            std::memcpy(f.data() + (up ? 0 : 6), st.mac, 6);
            f[12] = 0x08;
            f[14] = 0x45;
            f[16] = static_cast<std::uint8_t>(total >> 8);
            f[17] = static_cast<std::uint8_t>(total);
            return f;
        };
        auto v6 = [](bool up, std::uint16_t payload, std::uint8_t version) {
            std::vector<std::uint8_t> f(54, 0);
            std::memcpy(f.data() + (up ? 0 : 6), st.mac, 6);
            f[12] = 0x86;
            f[13] = 0xdd;
            f[14] = static_cast<std::uint8_t>(version << 4);
            f[18] = static_cast<std::uint8_t>(payload >> 8);
            f[19] = static_cast<std::uint8_t>(payload);
            f[20] = 6;  // TCP next: not a jumbogram
            return f;
        };
        const std::vector<std::uint8_t> frames[] = {v4(true, 100), v6(false, 200, 6),
                                                    v6(true, 0, 6), v6(true, 300, 4)};
        for (const auto& f : frames)
            classify_frame(st, f.data(), static_cast<std::uint32_t>(f.size()));
        ++driven_now;
        const auto last = v4(false, 100);
        classify_frame(st, last.data(), static_cast<std::uint32_t>(last.size()));
        cfg.ipv6 = false;

        const std::string what = c.ipv6 ? "with --ipv6" : "without --ipv6";
        EXPECT_EQ(state.family_frames[family_ipv4], c.v4frames) << what;
        EXPECT_EQ(state.family_bytes[family_ipv4], c.v4bytes) << what;
        EXPECT_EQ(state.family_frames[family_ipv6], c.v6frames) << what;
        EXPECT_EQ(state.family_bytes[family_ipv6], c.v6bytes) << what;
        EXPECT_EQ(state.badversion, c.badversion) << what;
        EXPECT_EQ(state.bytes[metrics_upl], c.upbytes) << what;
        EXPECT_EQ(state.bytes[metrics_dwn], c.downbytes) << what;
        EXPECT_EQ(state.family_bytes[family_ipv4] + state.family_bytes[family_ipv6],
                  state.bytes[metrics_upl] + state.bytes[metrics_dwn])
            << what;
    }
}

// Sets the fields of oscdata one moving-average tick reports, then notes the tick.
struct tick_figures {
    std::int32_t smaupl, smadwn;
    double errupl[4], errdwn[4];
    std::int32_t chunkupl, hiupl;  // chunk mean and upper band, upload
};

void note_tick(metrics_state& m, const tick_figures& t) {
    st.oscdata.smaupl = t.smaupl;
    st.oscdata.smadwn = t.smadwn;
    st.oscdata.extrerrupl = t.errupl[0];
    st.oscdata.kavgerrupl = t.errupl[1];
    st.oscdata.kvavgerrupl = t.errupl[2];
    st.oscdata.esterrupl = t.errupl[3];
    st.oscdata.extrerrdwn = t.errdwn[0];
    st.oscdata.kavgerrdwn = t.errdwn[1];
    st.oscdata.kvavgerrdwn = t.errdwn[2];
    st.oscdata.esterrdwn = t.errdwn[3];
    st.oscdata.bandhiupl = t.hiupl;
    st.oscdata.bandhidwn = 1000000;
    const std::int32_t key = static_cast<std::int32_t>(m.noted + 1) * 10;
    subrange chunk{};
    chunk.avgupl = t.chunkupl;
    st.subcapdata.insert({key, chunk});
    frame_events ev;
    ev.chunk = true;
    ev.chunkkey = key;
    ev.mavg = true;
    note_events(m, st, ev);
}

// The last closed second stays what it was through the frames of the next one, which close
// nothing.
TEST_F(MetricsRun, TheLastSecondStaysUntilTheNextOneCloses) {
    frame_events closed;
    closed.closed = true;
    closed.second.upl = 5;
    closed.second.dwn = 7;
    note_events(state, st, closed);
    note_events(state, st, frame_events{});
    EXPECT_TRUE(state.have_second);
    EXPECT_EQ(state.second[metrics_upl], 5);
    EXPECT_EQ(state.second[metrics_dwn], 7);
}

// %K and %D of each direction, taken at a stochastic tick, each from its own field.
TEST_F(MetricsRun, TheOscillatorsFourFiguresEachFromItsOwnField) {
    st.oscdata.kupl = 11;
    st.oscdata.kdwn = 22;
    st.oscdata.dupl = 33;
    st.oscdata.ddwn = 44;
    frame_events ev;
    ev.stoch = true;
    note_events(state, st, ev);
    EXPECT_TRUE(state.have_stoch);
    EXPECT_EQ(state.k[metrics_upl], 11);
    EXPECT_EQ(state.k[metrics_dwn], 22);
    EXPECT_EQ(state.d[metrics_upl], 33);
    EXPECT_EQ(state.d[metrics_dwn], 44);
}

TEST_F(MetricsRun, AccuracyCountsFiniteErrorsFromTheThirdTickOnWithTheNaiveForecast) {
    metrics_state& m = state;
    // SMAs upload 1000, 1200, 900, 0, 600; download 400 throughout.
    note_tick(m, {1000, 400, {100, 100, 100, 100}, {100, 100, 100, 100}, 5, 0});
    note_tick(m, {1200, 400, {100, 100, 100, 100}, {100, 100, 100, 100}, 5, 0});
    EXPECT_EQ(m.errcount[metrics_upl][0], 0u) << "the first two ticks measure no prediction";
    EXPECT_EQ(m.errcount[metrics_upl][method_naive], 0u);
    note_tick(m, {900, 400, {10, nan, inf, 2.5}, {0, 0, 0, 0}, 5, 0});
    // Naive: |1000 - 900| x 100 / 900.
    EXPECT_DOUBLE_EQ(m.error[metrics_upl][method_naive], 100.0 * 100 / 900);
    note_tick(m, {0, 400, {inf, nan, inf, nan}, {1, 2, 3, 4}, 5, 0});
    // Naive: |1200 - 0| x 100 / 0.
    EXPECT_TRUE(std::isinf(m.error[metrics_upl][method_naive]));
    note_tick(m, {600, 400, {20, 30, 40, 50}, {1, 2, 3, 4}, 5, 0});
    // Naive: |900 - 600| x 100 / 600 = 50.

    const double upl_sum[5] = {30, 30, 40, 52.5, 100.0 * 100 / 900 + 50};
    const std::uint64_t upl_count[5] = {2, 1, 1, 2, 2};
    for (int e = 0; e < 5; ++e) {
        EXPECT_DOUBLE_EQ(m.errsum[metrics_upl][e], upl_sum[e]) << e;
        EXPECT_EQ(m.errcount[metrics_upl][e], upl_count[e]) << e;
    }
    const double dwn_sum[5] = {2, 4, 6, 8, 0};
    for (int e = 0; e < 5; ++e) {
        EXPECT_DOUBLE_EQ(m.errsum[metrics_dwn][e], dwn_sum[e]) << e;
        EXPECT_EQ(m.errcount[metrics_dwn][e], 3u) << e;
    }
    EXPECT_EQ(m.noted, 5u);
    EXPECT_EQ(m.sma[metrics_upl], 600);
}

TEST_F(MetricsRun, AboveTheUpperBandCountsTicksInARow) {
    struct step {
        std::int32_t mean, band, want;
    };
    // Above, above, equal (not above: back to 0), above, above, above.
    const step steps[] = {{101, 100, 1}, {500, 100, 2}, {100, 100, 0},
                          {101, 100, 1}, {102, 100, 2}, {103, 100, 3}};
    for (const step& s : steps) {
        note_tick(state, {100, 100, {}, {}, s.mean, s.band});
        EXPECT_EQ(state.above[metrics_upl], s.want) << s.mean << " against " << s.band;
        EXPECT_EQ(state.above[metrics_dwn], 0);
    }
}

TEST_F(MetricsRun, TheNewestChunkIsTheLastStoredUnderTheTicksKey) {
    subrange first{}, second{}, later{};
    first.avgupl = 1;
    second.avgupl = 2;
    second.mindwn = 20;
    second.maxdwn = 30;
    later.avgupl = 9;
    st.subcapdata.insert({40, first});
    st.subcapdata.insert({40, second});
    st.subcapdata.insert({50, later});
    frame_events ev;
    ev.chunk = true;
    ev.chunkkey = 40;
    note_events(state, st, ev);
    EXPECT_EQ(state.chunkmean[metrics_upl], 2);
    EXPECT_EQ(state.chunkmin[metrics_dwn], 20);
    EXPECT_EQ(state.chunkmax[metrics_dwn], 30);
}

// A whole run through the scheduler: the gauges show the last line of estim.txt, and the sums
// those of its lines from the third on.
TEST_F(MetricsRun, GaugesAndSumsAgreeWithEstimTxt) {
    test::set_settings({2, 1, 1, 1, 2});
    for (int s = 0; s < 40; ++s) {
        const std::int32_t up = 100 + (s * 37) % 200, down = 1000 + (s * s * 13) % 900;
        packet_save(st, up, true);
        packet_save(st, down, false);
        if (s % 7 == 3) packet_save(st, down / 2, false);
        ++driven_now;
    }
    const std::vector<std::string> estim = lines("estim.txt");
    ASSERT_GE(estim.size(), 5u);
    EXPECT_EQ(state.ticks[tick_mavg], estim.size());
    const std::vector<std::string> last = test::fields_of(estim.back());
    EXPECT_EQ(std::to_string(state.sma[metrics_upl]), last[1]);
    EXPECT_EQ(std::to_string(state.sma[metrics_dwn]), last[2]);
    const std::size_t estimate_field[4] = {3, 7, 11, 15};
    for (std::size_t e = 0; e < 4; ++e) {
        EXPECT_EQ(std::to_string(state.estimate[metrics_upl][e]), last[estimate_field[e]]);
        EXPECT_EQ(std::to_string(state.estimate[metrics_dwn][e]), last[estimate_field[e] + 1]);
    }
    double sum[2][5] = {};
    for (std::size_t i = 2; i < estim.size(); ++i) {
        const std::vector<std::string> f = test::fields_of(estim[i]);
        const std::vector<std::string> back = test::fields_of(estim[i - 2]);
        for (std::size_t d = 0; d < 2; ++d) {
            for (std::size_t e = 0; e < 4; ++e)
                sum[d][e] += std::stod(f[estimate_field[e] + 2 + d]);
            const double then = std::stod(back[1 + d]), now = std::stod(f[1 + d]);
            sum[d][4] += std::fabs(then - now) * 100 / now;
        }
    }
    for (int d = 0; d < 2; ++d) {
        for (int e = 0; e < 5; ++e) {
            EXPECT_EQ(state.errcount[d][e], estim.size() - 2);
            // estim.txt holds six significant digits of each error.
            EXPECT_NEAR(state.errsum[d][e], sum[d][e], 1e-5 * sum[d][e]) << d << " " << e;
        }
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class MetricsFile : public Pipeline {
  protected:
    void TearDown() override {
        stop_metrics(st, metrics);
        Pipeline::TearDown();
    }
    metrics_file metrics;
};

TEST_F(MetricsFile, WrittenAtStartAtEveryClosedSecondAndAtTheEnd) {
    test::set_settings({2, 1, 1, 1, 2});
    metrics.detail = true;  // the ticks too
    start_metrics(st, metrics, "m.prom", "veth0", "02:00:00:00:00:01");
    std::string text = read_all("m.prom");
    EXPECT_NE(text.find("trafcast_info{interface=\"veth0\",station=\"02:00:00:00:00:01\","
                        "version=\"" TRAFCAST_VERSION "\",ipv6=\"0\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("trafcast_last_update_seconds{interface=\"veth0\",station=\"02:00:00:00:00:"
                        "01\"} 1700000000\n"),
              std::string::npos);
    for (int s = 0; s < 5; ++s) {
        packet_save(st, 100, true);
        packet_save(st, 50, false);
        EXPECT_EQ(samples(read_all("m.prom"), "trafcast_frames_total"),
                  samples(metrics_text(metrics.stations.front()->state), "trafcast_frames_total"));
        ++driven_now;
    }
    // The frame of second 4 closed second 3 and fired the tick due at 4.
    text = read_all("m.prom");
    EXPECT_NE(text.find("trafcast_frames_total{interface=\"veth0\",station=\"02:00:00:00:00:01\","
                        "direction=\"upload\"} 5\n"),
              std::string::npos);
    EXPECT_NE(text.find("trafcast_ticks_total{interface=\"veth0\",station=\"02:00:00:00:00:01\","
                        "kind=\"chunk\"} 2\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("trafcast_capturing{interface=\"veth0\",station=\"02:00:00:00:00:01\"} 1\n"),
        std::string::npos);
    stop_metrics(st, metrics, true);
    text = read_all("m.prom");
    EXPECT_NE(
        text.find("trafcast_capturing{interface=\"veth0\",station=\"02:00:00:00:00:01\"} 0\n"),
        std::string::npos);
    EXPECT_NE(text.find("trafcast_stopped{interface=\"veth0\",station=\"02:00:00:00:00:01\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("trafcast_last_update_seconds{interface=\"veth0\",station=\"02:00:00:00:00:"
                        "01\"} 1700000005\n"),
              std::string::npos);
    EXPECT_EQ(st.listening, 0u);
    expect_lint_clean(text, "the file at the end of the run");
}

TEST_F(MetricsFile, AFailureIsReportedOnceAndTheRecoveryOnce) {
    fs::create_directory("m.prom");
    const char* const program = program_name;
    program_name = "trafcast-replay";
    ::testing::internal::CaptureStderr();
    start_metrics(st, metrics, "m.prom", "x.pcap", "02:00:00:00:00:01");
    for (int s = 0; s < 4; ++s) {
        packet_save(st, 100, true);
        ++driven_now;
    }
    fs::remove("m.prom");
    packet_save(st, 100, true);
    ++driven_now;
    packet_save(st, 100, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    program_name = program;
    EXPECT_EQ(err,
              "trafcast-replay: cannot write the metrics file m.prom: not a regular file (left as "
              "it is); it is not updated until it can be written\n"
              "trafcast-replay: can write the metrics file m.prom again\n");
    EXPECT_NE(read_all("m.prom").find("direction=\"upload\"} 6\n"), std::string::npos);
    // The run itself went on: its seconds were written all along.
    EXPECT_EQ(lines("alltrafic.txt").size(), 5u);
}

}  // namespace
}  // namespace trafcast

namespace trafcast {
namespace {

// The families of a text, in order, each once.
std::vector<std::string> family_names(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : text_lines(text))
        if (line.rfind("# TYPE ", 0) == 0) out.push_back(line.substr(7, line.find(' ', 7) - 7));
    return out;
}

// Without --metrics-detail the file keeps what alerts and dashboards read: the totals, the SMA,
// the band alert, and of the forecasts those of both directions summed: their bounds, the
// methods that chose them at the next hour and the next 24 hours, their coverage and their error
// against naive and seasonal naive, the quota's date with its 80 % range. Every sample it has is
// the same sample of the detailed text: it leaves out, never changes.
TEST(MetricsText, WithoutDetailOnlyWhatAlertsAndDashboardsRead) {
    using forecast::forecast_direction;
    using forecast::forecast_method;
    const int up = static_cast<int>(forecast_direction::up),
              sum = static_cast<int>(forecast_direction::sum);
    metrics_state m = fresh();
    m.start = 1699999990;
    m.have_second = m.have_chunk = m.have_stoch = true;
    m.noted = 3;
    m.sma[metrics_upl] = 700;
    m.sma[metrics_dwn] = 9000;
    m.above[metrics_dwn] = 3;
    m.have_forecasts = true;
    forecast::forecasts& f = m.forecasts;
    f.valid = true;
    f.period_so_far[up] = 1000;
    f.period_so_far[sum] = 3500;
    f.next_hour[up] = {10, 5, 15, 1, 20, 0.5, 0.75, forecast_method::level, true};
    f.next_hour[sum] = {100, 50, 150, 10, 200, 0.8, -1, forecast_method::seasonal_week, true};
    f.next_day[sum] = {2400, 2000, 2800, 1500, 3200, -1, 0.9, forecast_method::blend, true};
    f.period[sum] = {70000, 60000, 80000, 50000, 90000, -1, -1, forecast_method::mean, true};
    f.quota = {1700100000, 1700090000, 1700110000, 1700080000,
               1700120000, -1,         -1,         forecast_method::mean,
               true};
    // Both directions summed, the next hour: the chosen method (seasonal week) erred 300 bytes
    // in all, naive 1200, seasonal naive over a day 600: ratios 0.25 and 0.5. The upload's
    // scores are left out with the upload.
    for (int d : {up, sum}) {
        f.scores[d][0][static_cast<int>(forecast_method::seasonal_week)].abs_error_total = 300;
        f.scores[d][0][static_cast<int>(forecast_method::level)].abs_error_total = 300;
        f.scores[d][0][static_cast<int>(forecast_method::naive)].abs_error_total = 1200;
        f.scores[d][0][static_cast<int>(forecast_method::seasonal_day)].abs_error_total = 600;
    }
    m.forecast_settings.quota = 5000;

    metrics_state compact = m;
    compact.detail = false;
    const std::string text = metrics_text(compact), full = metrics_text(m);
    expect_lint_clean(text, "the compact file");
    EXPECT_EQ(family_names(text),
              (std::vector<std::string>{
                  "trafcast_info", "trafcast_capturing", "trafcast_frames_total",
                  "trafcast_bytes_total", "trafcast_sma_bytes_per_second",
                  "trafcast_above_upper_band_ticks", "trafcast_forecast_bytes",
                  "trafcast_forecast_method_info", "trafcast_forecast_learning",
                  "trafcast_forecast_coverage_ratio", "trafcast_period_bytes",
                  "trafcast_period_end_timestamp_seconds", "trafcast_quota_bytes",
                  "trafcast_quota_used_ratio", "trafcast_quota_projected_timestamp_seconds",
                  "trafcast_forecast_relative_error_ratio"}));
    for (const std::string& line : text_lines(text))
        EXPECT_TRUE(has_line(full, line)) << "not as the detailed text has it: " << line;
    // A copy of the state whose detailed text was just made (its forecasts' text kept with it)
    // writes its own text, not the kept one.
    metrics_state copied = m;
    copied.detail = false;
    EXPECT_EQ(metrics_text(copied), text);

    const std::string e = "{interface=\"eth0\",station=\"d8:5d:4c:f7:02:fe\",";
    EXPECT_EQ(samples(text, "trafcast_sma_bytes_per_second"),
              "trafcast_sma_bytes_per_second" + e + "direction=\"upload\"} 700\n" +
                  "trafcast_sma_bytes_per_second" + e + "direction=\"download\"} 9000\n");
    EXPECT_EQ(samples(text, "trafcast_above_upper_band_ticks"),
              "trafcast_above_upper_band_ticks" + e + "direction=\"upload\"} 0\n" +
                  "trafcast_above_upper_band_ticks" + e + "direction=\"download\"} 3\n");
    EXPECT_EQ(samples(text, "trafcast_quota_projected_timestamp_seconds"),
              "trafcast_quota_projected_timestamp_seconds" + e +
                  "direction=\"sum\",bound=\"point\"} 1700100000\n" +
                  "trafcast_quota_projected_timestamp_seconds" + e +
                  "direction=\"sum\",bound=\"lo80\"} 1700090000\n" +
                  "trafcast_quota_projected_timestamp_seconds" + e +
                  "direction=\"sum\",bound=\"hi80\"} 1700110000\n");

    const std::string fb = "trafcast_forecast_bytes" + e;
    EXPECT_EQ(samples(text, "trafcast_forecast_bytes"),
              fb + "horizon=\"next_hour\",direction=\"sum\",bound=\"point\"} 100\n" + fb +
                  "horizon=\"next_hour\",direction=\"sum\",bound=\"lo80\"} 50\n" + fb +
                  "horizon=\"next_hour\",direction=\"sum\",bound=\"hi80\"} 150\n" + fb +
                  "horizon=\"next_hour\",direction=\"sum\",bound=\"lo95\"} 10\n" + fb +
                  "horizon=\"next_hour\",direction=\"sum\",bound=\"hi95\"} 200\n" + fb +
                  "horizon=\"next_24h\",direction=\"sum\",bound=\"point\"} 2400\n" + fb +
                  "horizon=\"next_24h\",direction=\"sum\",bound=\"lo80\"} 2000\n" + fb +
                  "horizon=\"next_24h\",direction=\"sum\",bound=\"hi80\"} 2800\n" + fb +
                  "horizon=\"next_24h\",direction=\"sum\",bound=\"lo95\"} 1500\n" + fb +
                  "horizon=\"next_24h\",direction=\"sum\",bound=\"hi95\"} 3200\n" + fb +
                  "horizon=\"period\",direction=\"sum\",bound=\"point\"} 70000\n" + fb +
                  "horizon=\"period\",direction=\"sum\",bound=\"lo80\"} 60000\n" + fb +
                  "horizon=\"period\",direction=\"sum\",bound=\"hi80\"} 80000\n" + fb +
                  "horizon=\"period\",direction=\"sum\",bound=\"lo95\"} 50000\n" + fb +
                  "horizon=\"period\",direction=\"sum\",bound=\"hi95\"} 90000\n");
    EXPECT_EQ(samples(text, "trafcast_forecast_method_info"),
              "trafcast_forecast_method_info" + e +
                  "horizon=\"next_hour\",direction=\"sum\",method=\"seasonal-week\"} 1\n" +
                  "trafcast_forecast_method_info" + e +
                  "horizon=\"next_24h\",direction=\"sum\",method=\"blend\"} 1\n");
    EXPECT_EQ(samples(text, "trafcast_forecast_coverage_ratio"),
              "trafcast_forecast_coverage_ratio" + e +
                  "horizon=\"next_hour\",direction=\"sum\",interval=\"80\"} 0.8\n" +
                  "trafcast_forecast_coverage_ratio" + e +
                  "horizon=\"next_24h\",direction=\"sum\",interval=\"95\"} 0.9\n");
    EXPECT_EQ(samples(text, "trafcast_period_bytes"),
              "trafcast_period_bytes" + e + "direction=\"sum\"} 3500\n");
    EXPECT_EQ(samples(text, "trafcast_forecast_relative_error_ratio"),
              "trafcast_forecast_relative_error_ratio" + e +
                  "horizon=\"next_hour\",direction=\"sum\",against=\"naive\"} 0.25\n" +
                  "trafcast_forecast_relative_error_ratio" + e +
                  "horizon=\"next_hour\",direction=\"sum\",against=\"seasonal_naive\"} 0.5\n");

    // Only the upload measured, and only the quota's 95 % range within the period: no
    // coverage, no error ratio, no quota's date, no family left without samples.
    for (forecast::value* v : {&f.next_hour[sum], &f.next_day[sum]})
        v->coverage80 = v->coverage95 = -1;
    f.scores[sum][0][static_cast<int>(forecast_method::naive)].abs_error_total = 0;
    f.scores[sum][0][static_cast<int>(forecast_method::seasonal_day)].abs_error_total = 0;
    f.quota.point = f.quota.lo80 = f.quota.hi80 = 0;
    compact = m;
    compact.detail = false;
    const std::string upload_only = metrics_text(compact);
    expect_lint_clean(upload_only, "the compact file, only the upload measured");
    for (const char* family :
         {"trafcast_forecast_coverage_ratio", "trafcast_forecast_relative_error_ratio",
          "trafcast_quota_projected_timestamp_seconds"}) {
        EXPECT_EQ(upload_only.find(std::string("# TYPE ") + family + " "), std::string::npos)
            << family;
        EXPECT_NE(metrics_text(m).find(std::string("# TYPE ") + family + " "), std::string::npos)
            << family << ", with every family";
    }
}

// Several stations in one text: each family's # HELP and # TYPE once, where it is first met,
// its samples of every station in turn; a family only one station has (a stop, the SMA) takes
// only its samples; the capture's own families follow, labelled with the interface alone.
TEST(MetricsText, SeveralStationsEachFamilyOnceThenTheCapture) {
    metrics_state a = fresh(), b = fresh();
    a.station = "02:00:00:00:00:0a";
    b.station = "02:00:00:00:00:0b";
    a.stopped = true;
    b.noted = 1;
    capture_figures c;
    c.interface = "eth0";
    c.frames = 12;
    c.updated = 1700000005;
    const std::string text = metrics_text({&a, &b}, c);
    expect_lint_clean(text, "two stations");
    // The families in the order first met: a's, then b's SMA and the rest it adds, the
    // capture's.
    std::vector<std::string> want = family_names(metrics_text(a));
    for (const std::string& f : family_names(metrics_text(b)))
        if (std::find(want.begin(), want.end(), f) == want.end()) want.push_back(f);
    for (const char* f : {"trafcast_capture_running", "trafcast_capture_updated_seconds",
                          "trafcast_capture_frames_total"})
        want.push_back(f);
    EXPECT_EQ(family_names(text), want);
    // Each family's samples: a's, then b's, as in their own texts.
    for (const std::string& f : family_names(metrics_text(a)))
        EXPECT_EQ(samples(text, f), samples(metrics_text(a), f) + samples(metrics_text(b), f)) << f;
    EXPECT_EQ(samples(text, "trafcast_stopped"), samples(metrics_text(a), "trafcast_stopped"));
    EXPECT_EQ(samples(text, "trafcast_capture_frames_total"),
              "trafcast_capture_frames_total{interface=\"eth0\"} 12\n");
    EXPECT_EQ(samples(text, "trafcast_capture_updated_seconds"),
              "trafcast_capture_updated_seconds{interface=\"eth0\"} 1700000005\n");
    EXPECT_EQ(samples(text, "trafcast_capture_running"),
              "trafcast_capture_running{interface=\"eth0\"} 1\n");
}

// The pace: the file is replaced at the start, then at most once every interval of the run's
// clock however many seconds close and ticks fire, the changes in between waiting for the next
// replacement, and at once at the end.
class MetricsPace : public Pipeline {
  protected:
    void TearDown() override {
        stop_metrics(metrics);
        Pipeline::TearDown();
    }
    // Counts the replacements: a new inode each time.
    int replacements() {
        struct stat info {};
        if (::stat("m.prom", &info) != 0) return seen;
        if (info.st_ino != inode) {
            inode = info.st_ino;
            ++seen;
        }
        return seen;
    }
    metrics_file metrics;
    ino_t inode = 0;
    int seen = 0;
};

TEST_F(MetricsPace, AtMostOnceAnIntervalAndAtOnceAtTheEnd) {
    test::set_settings({2, 1, 1, 1, 2});
    metrics.interval = 15;
    start_metrics(st, metrics, "m.prom", "veth0", "02:00:00:00:00:01");
    ASSERT_EQ(replacements(), 1) << "at the start";
    // A frame every second for 40 s: a second closes at each, a tick every other.
    std::vector<int> at;
    for (int s = 0; s < 40; ++s) {
        const int before = replacements();
        packet_save(st, 100, true);
        if (replacements() != before) at.push_back(s);
        ++driven_now;
    }
    // The first event at second 1 is 1 s after the start: the next replacement comes at the
    // first event 15 s after it, and so on.
    EXPECT_EQ(at, (std::vector<int>{15, 30}));
    const std::string before_end = read_all("m.prom");
    EXPECT_NE(before_end.find("direction=\"upload\"} 31\n"), std::string::npos)
        << "the frames as they were at the replacement of second 30";
    stop_metrics(metrics, true);
    EXPECT_EQ(replacements(), 4) << "the end is written at once";
    EXPECT_NE(read_all("m.prom").find("trafcast_frames_total{interface=\"veth0\",station=\"02:00:"
                                      "00:00:00:01\",direction=\"upload\"} 40\n"),
              std::string::npos)
        << "with every change since";
}

// A clock set back before the latest replacement: waiting for the interval would leave the file
// unchanged until the clock is back where it was (a clock set back by a day, a day). The first
// change after it replaces the file at once; the pace goes on from there by the new clock.
TEST_F(MetricsPace, AClockSetBackReplacesTheFileAtItsFirstChange) {
    test::set_settings({2, 1, 1, 1, 2});
    metrics.interval = 15;
    start_metrics(st, metrics, "m.prom", "veth0", "02:00:00:00:00:01");
    ASSERT_EQ(replacements(), 1) << "at the start";
    const std::int64_t start = driven_now;
    // A frame a second, for 20 s (replaced at 15), then the clock set back by 100 s: from 80 s
    // before the start, a frame a second for 20 s more.
    std::vector<std::int64_t> at;
    for (int s = 0; s < 40; ++s) {
        driven_now = s < 20 ? start + s : start - 100 + s;
        const int before = replacements();
        packet_save(st, 100, true);
        if (replacements() != before) at.push_back(driven_now - start);
    }
    // Set back at the frame of -80 (the second 19 closes by it), then 15 s after it.
    EXPECT_EQ(at, (std::vector<std::int64_t>{15, -80, -65}));
    // The link quiet, the clock set back again: the heartbeat replaces the file at once, then
    // keeps the pace from there.
    const int before = replacements();
    metrics_heartbeat(metrics, start - 200);
    EXPECT_EQ(replacements(), before + 1) << "at the heartbeat after the clock went back";
    metrics_heartbeat(metrics, start - 199);
    EXPECT_EQ(replacements(), before + 1) << "nothing changed a second later";
}

// A station that joins the file during the run (--all-stations, at its first frame) has
// samples the file lacks: they are written at the next replacement the interval allows, even
// when nothing else changes, not a quiet minute later.
TEST_F(MetricsPace, AStationThatJoinsIsWrittenAtTheInterval) {
    test::set_settings({2, 1, 1, 1, 2});
    metrics.interval = 15;
    start_metrics(st, metrics, "m.prom", "veth0", "02:00:00:00:00:01");
    ASSERT_EQ(replacements(), 1) << "at the start";
    station other(*st.config, *st.clock);
    other.mac[5] = 0x02;
    const std::int64_t start = driven_now;
    std::vector<std::int64_t> at;
    for (int s = 1; s <= 70; ++s) {
        driven_now = start + s;
        if (s == 5) add_metrics_station(metrics, other, "veth0", "02:00:00:00:00:02", {});
        const int before = replacements();
        metrics_heartbeat(metrics, driven_now);
        if (replacements() != before) at.push_back(s);
    }
    EXPECT_EQ(at, (std::vector<std::int64_t>{15})) << "then a quiet minute to 75";
    EXPECT_NE(read_all("m.prom").find("station=\"02:00:00:00:00:02\""), std::string::npos);
    stop_metrics(metrics);
}

// With --all-stations on a quiet link, frames of new sources past --max-stations reach no
// station: the capture's count of them is a change the heartbeat writes at the interval.
TEST_F(MetricsPace, FramesOfStationsLeftOutAreAChangeOfTheCapture) {
    test::set_settings({2, 1, 1, 1, 2});
    metrics.interval = 15;
    metrics.capture.interface = "veth0";
    metrics.capture.all_stations = true;
    metrics.capture.max_stations = 1;
    std::uint64_t left_out = 0;
    metrics.refresh = [](void* context, capture_figures& figures) {
        figures.stations = 1;
        figures.left_out_frames = *static_cast<const std::uint64_t*>(context);
    };
    metrics.refresh_context = &left_out;
    start_metrics(st, metrics, "m.prom", "veth0", "02:00:00:00:00:01");
    ASSERT_EQ(replacements(), 1) << "at the start";
    const std::int64_t start = driven_now;
    std::vector<int> at;
    for (int s = 1; s <= 100; ++s) {
        driven_now = start + s;
        if (s == 20 || s == 30) ++left_out;
        const int before = replacements();
        metrics_heartbeat(metrics, driven_now);
        if (replacements() != before) at.push_back(s);
    }
    // At 20 (20 s after the start), at 35 (the interval after it), then a quiet minute later.
    EXPECT_EQ(at, (std::vector<int>{20, 35, 95}));
    EXPECT_NE(
        read_all("m.prom").find("trafcast_stations_left_out_frames_total{interface=\"veth0\"} 2\n"),
        std::string::npos);
}

// A live capture's heartbeat on a link that falls quiet: a change waits for the interval, a
// file that would change only in its updated second for a minute since the latest replacement,
// so that second stays honest (never older than a minute while the monitor runs) at the cost of
// one write a minute. Frames of no station, and frames the kernel dropped, are changes too.
TEST_F(MetricsPace, AQuietLinkIsReplacedOnceAMinute) {
    // The capture as the front end would tell it: delivered frames and kernel drops, the clock.
    struct live_capture {
        std::int64_t now = 0;
        std::uint64_t frames = 0, dropped = 0;
    };
    struct pace_case {
        const char* name;
        std::int64_t interval;
        std::vector<int> station_frames, other_frames, drops;  // the seconds they come at
        int until;
        std::vector<int> want;  // the seconds of the replacements after the start
    };
    const std::vector<pace_case> cases = {
        // The frames' changes at 15, then nothing new: a minute after each replacement; the
        // capture's frames of no station at 140 wait for the interval (135 + 15), the drop at
        // 212 likewise (210 + 15).
        {"15 s, a station quiet from 5 s on",
         15,
         {0, 1, 2, 3, 4, 5},
         {140},
         {212},
         230,
         {15, 75, 135, 150, 210, 225}},
        // Every change at once, and a quiet link once a minute, not at every look.
        {"0 s, nothing at all", 0, {}, {}, {}, 130, {60, 120}},
        // Its first frame closes nothing but is one more the capture delivered.
        {"0 s, a station's frames at 10, 11 and 12",
         0,
         {10, 11, 12},
         {},
         {},
         100,
         {10, 11, 12, 72}},
        // An interval longer than a minute is the pace whatever changes.
        {"90 s, quiet", 90, {}, {}, {}, 200, {90, 180}},
    };
    for (const pace_case& c : cases) {
        reset_state();
        test::set_settings({2, 1, 1, 1, 2});
        seen = 0;
        inode = 0;
        live_capture live;
        live.now = driven_now;
        metrics = metrics_file{};
        metrics.interval = c.interval;
        metrics.capture.interface = "veth0";
        metrics.refresh = [](void* context, capture_figures& figures) {
            const auto& l = *static_cast<const live_capture*>(context);
            figures.updated = l.now;
            figures.frames = l.frames;
            figures.have_drops = true;
            figures.dropped = l.dropped;
        };
        metrics.refresh_context = &live;
        const std::int64_t start = driven_now;
        start_metrics(st, metrics, "m.prom", "veth0", "02:00:00:00:00:01");
        ASSERT_EQ(replacements(), 1) << c.name;
        auto has = [](const std::vector<int>& v, int s) {
            return std::find(v.begin(), v.end(), s) != v.end();
        };
        std::vector<int> at;
        std::int64_t updated = start;
        for (int s = 0; s <= c.until; ++s) {
            driven_now = start + s;
            live.now = driven_now;
            const int before = replacements();
            if (has(c.station_frames, s)) {
                ++live.frames;
                packet_save(st, 100, true);
            }
            if (has(c.other_frames, s)) ++live.frames;
            if (has(c.drops, s)) ++live.dropped;
            metrics_heartbeat(metrics, driven_now);
            const std::string text = read_all("m.prom");
            if (replacements() != before) {
                at.push_back(s);
                updated = driven_now;
            }
            EXPECT_NE(text.find("trafcast_capture_updated_seconds{interface=\"veth0\"} " +
                                std::to_string(updated) + "\n"),
                      std::string::npos)
                << c.name << ", second " << s << ": the second of the latest replacement";
        }
        EXPECT_EQ(at, c.want) << c.name;
        stop_metrics(metrics, true);
        EXPECT_EQ(replacements(), static_cast<int>(c.want.size()) + 2) << c.name << ": the end";
    }
}

}  // namespace
}  // namespace trafcast
