// The table of prediction methods against everything that names them: the metrics text,
// trafcast-report's table and trafcast-plot's error panel each name the table's methods in its
// order, and the name each gives a value is the method of the estim.txt column it came from.
#include "estimation/methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/hook.h"
#include "accounting/series.h"
#include "listeners/metrics.h"
#include "listeners/prometheus_text.h"
#include "readers/plot_data.h"
#include "readers/plot_script.h"
#include "readers/runs.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::st;

using test::driven_now;

// The table itself: the methods with a column come first and the naive one last, and the
// columns of estim.txt follow from it, two per value, after the offset and the SMA.
TEST(Methods, TheTableDescribesEstimTxtsColumns) {
    EXPECT_EQ(std::string(methods[method_naive].name), "naive");
    EXPECT_EQ(estim_fields, 19u);
    EXPECT_EQ(estim_estimate_field(0, upload), 4u);
    EXPECT_EQ(estim_error_field(estimate_count - 1, download), 19u);
    EXPECT_EQ(readers::field_count(readers::file_kind::estim), estim_fields);
    EXPECT_EQ(readers::field_count(readers::file_kind::data), data_fields);
}

double number(const std::string& text) {
    if (text == "NaN" || text == "nan" || text == "-nan") return std::nan("");
    if (text == "+Inf" || text == "inf") return INFINITY;
    if (text == "-Inf" || text == "-inf") return -INFINITY;
    return std::stod(text);
}

bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return std::isinf(a) && std::isinf(b) && (a > 0) == (b > 0);
    return std::fabs(a - b) <= 1e-5 * std::max(1.0, std::fabs(b));  // six digits in the files
}

// Every moving-average tick of a run, the metrics text taken right after it and the estim.txt
// line it wrote.
struct tick_seen {
    std::string text;
    std::vector<std::string> estim;
};
std::vector<tick_seen> seen;
metrics_state state;

void record(void*, const station& s, const frame_events& events) {
    note_events(state, s, events);
    if (!events.mavg) return;
    std::ifstream in("estim.txt");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    seen.push_back({metrics_text(state), test::fields_of(last)});
}

class MethodNames : public test::Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        seen.clear();
        state = metrics_state{};
        state.detail = true;
        state.interface = "eth0";
        ASSERT_TRUE(add_listener(st, record, nullptr));
    }
    void TearDown() override {
        remove_listener(st, record, nullptr);
        Pipeline::TearDown();
    }
};

// The metrics: the methods in the table's order, and each sample named after a method holds
// that method's columns of the estim.txt line written at the same tick.
// The lines below are read by hand: <regex>'s code sets off GCC's maybe-uninitialized warning in
// the sanitizer build.

// A sample `NAME{interface="eth0",station="",direction="D",method="M"} VALUE`.
struct method_sample {
    std::string name, direction, method, value;
};

bool read_method_sample(const std::string& line, method_sample& out) {
    const std::string labels = "{interface=\"eth0\",station=\"\",direction=\"";
    const std::string between = "\",method=\"";
    const std::size_t brace = line.find(labels);
    if (brace == std::string::npos || brace == 0) return false;
    const std::size_t d = brace + labels.size();
    const std::size_t dq = line.find('"', d);
    if (dq == std::string::npos || line.compare(dq, between.size(), between) != 0) return false;
    const std::size_t m = dq + between.size();
    const std::size_t mq = line.find('"', m);
    if (mq == std::string::npos || line.compare(mq, 3, "\"} ") != 0) return false;
    out.name = line.substr(0, brace);
    out.direction = line.substr(d, dq - d);
    out.method = line.substr(m, mq - m);
    out.value = line.substr(mq + 3);
    return !out.direction.empty() && !out.method.empty() && !out.value.empty() &&
           out.value.find(' ') == std::string::npos;
}

// A line of the error panel: `"errors.dat" using ($1+t0):($N/u) ... title "SIDE METHOD"`.
struct plot_line {
    std::size_t column;
    std::string side, method;
};

std::vector<plot_line> error_panel_lines(const std::string& script) {
    const std::string head = "\"errors.dat\" using ($1+t0):($";
    std::vector<plot_line> out;
    for (std::size_t at = script.find(head); at != std::string::npos;
         at = script.find(head, at + 1)) {
        const std::size_t digits = at + head.size();
        std::size_t end = digits;
        while (end < script.size() && script[end] >= '0' && script[end] <= '9') ++end;
        if (end == digits || script.compare(end, 4, "/u) ") != 0) continue;
        // Nothing quoted between the columns and the title.
        const std::size_t title = script.find(" title \"", end);
        if (title == std::string::npos || script.find('"', end) != title + 7) continue;
        const std::size_t text = title + 8, close = script.find('"', text);
        const std::size_t space = script.find(' ', text);
        if (close == std::string::npos || space == std::string::npos || space >= close) continue;
        plot_line l{std::stoul(script.substr(digits, end - digits)),
                    script.substr(text, space - text), script.substr(space + 1, close - space - 1)};
        if ((l.side == "upload" || l.side == "download") && !l.method.empty()) out.push_back(l);
    }
    return out;
}

TEST_F(MethodNames, TheMetricsNameEachColumnAfterItsMethod) {
    test::set_settings({2, 1, 1, 1, 2});
    // Traffic that rises and falls, so the methods' estimates part ways.
    for (int s = 0; s < 60; ++s) {
        driven_now = 1'700'000'000 + s;
        packet_save(st, 100 + 37 * ((s * s) % 23), true);
        packet_save(st, 60 + 53 * ((s * 7) % 11), false);
    }
    ASSERT_GE(seen.size(), 10u);
    for (std::size_t t = 0; t < seen.size(); ++t) {
        std::istringstream in(seen[t].text);
        std::string line;
        std::vector<std::string> order[2];  // method names in file order, per family
        int matched = 0;
        while (std::getline(in, line)) {
            method_sample m;
            if (!read_method_sample(line, m) || (m.name != "trafcast_estimate_bytes_per_second" &&
                                                 m.name != "trafcast_last_error_percent"))
                continue;
            const bool estimate = m.name == "trafcast_estimate_bytes_per_second";
            const int side = m.direction == "upload" ? upload : download;
            std::vector<std::string>& names = order[estimate ? 0 : 1];
            if (side == upload) names.push_back(m.method);
            int method = -1;
            for (int k = 0; k < method_count; ++k)
                if (m.method == methods[k].name) method = k;
            ASSERT_GE(method, 0) << line;
            if (method == method_naive) continue;  // no column of its own
            const std::size_t field =
                estimate ? estim_estimate_field(method, side) : estim_error_field(method, side);
            ASSERT_EQ(seen[t].estim.size(), estim_fields);
            EXPECT_TRUE(same_value(number(m.value), number(seen[t].estim[field - 1])))
                << "tick " << t << ": " << line << " against field " << field << " "
                << seen[t].estim[field - 1];
            ++matched;
        }
        EXPECT_EQ(matched, 4 * estimate_count) << "tick " << t;
        const std::vector<std::string> with_columns(method_names.begin(),
                                                    method_names.begin() + estimate_count);
        EXPECT_EQ(order[0], with_columns) << "tick " << t;
        if (t >= first_scored_tick) {
            EXPECT_EQ(order[1], std::vector<std::string>(method_names.begin(), method_names.end()))
                << "tick " << t;
        }
    }
}

// Three estim.txt lines whose every error is its own: method m, direction d has 10 (m + 1) +
// d + 0.5. The naive forecast compares the first line's SMA with the third's: upload 1000
// against 800 (25 %), download 2000 against 2500 (20 %).
double own_error(int method, int dir) {
    return 10.0 * (method + 1) + dir + 0.5;
}

void write_run(const std::filesystem::path& dir) {
    std::ofstream estim(dir / "estim.txt");
    const int sma[3][2] = {{1000, 2000}, {900, 2200}, {800, 2500}};
    for (int i = 0; i < 3; ++i) {
        estim << 10 * (i + 1) << ' ' << sma[i][0] << ' ' << sma[i][1];
        for (int m = 0; m < estimate_count; ++m)
            estim << ' ' << 500 + m << ' ' << 600 + m << ' ' << own_error(m, upload) << ' '
                  << own_error(m, download);
        estim << '\n';
    }
    std::ofstream(dir / "alltrafic.txt") << "0 5 6\n1 7 8\n";
    std::ofstream(dir / "zintr.txt") << "10 1 2\n";
    std::ofstream(dir / "data.txt") << "10 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n";
}

double expected_error(int method, int dir) {
    if (method == method_naive) return dir == upload ? 25.0 : 20.0;
    return own_error(method, dir);
}

// trafcast-report: its rows name the table's methods in order, each row the figures of that
// method's column.
TEST_F(MethodNames, TheReportNamesEachColumnAfterItsMethod) {
    write_run(dir);
    readers::file_reader estim(readers::file_kind::estim);
    std::string error;
    ASSERT_TRUE(estim.open(dir.string(), error)) << error;
    ASSERT_TRUE(estim.scan(0, error)) << error;
    readers::run_report rep;
    ASSERT_TRUE(readers::make_report(estim, 1, rep, error)) << error;
    std::istringstream in(readers::format_report(rep));
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);  // the header
    for (int d : {upload, download}) {
        for (int m = 0; m < method_count; ++m) {
            ASSERT_TRUE(std::getline(in, line));
            std::istringstream row(line);
            std::string dirname, name, count, median;
            row >> dirname >> name >> count >> median;
            EXPECT_EQ(dirname, direction_names[d]);
            EXPECT_EQ(name, methods[m].name) << line;
            EXPECT_EQ(count, "1") << line;
            EXPECT_TRUE(same_value(std::stod(median), expected_error(m, d))) << line;
        }
    }
    EXPECT_FALSE(std::getline(in, line)) << line;
}

// trafcast-plot: the error panel keys the table's methods in order, upload first, each line
// drawn from the column of errors.dat that holds that method's error.
TEST_F(MethodNames, ThePlotKeysEachErrorLineAfterItsMethod) {
    write_run(dir);
    readers::run_files files;
    std::string error;
    for (readers::file_reader* f : files.all) {
        ASSERT_TRUE(f->open(dir.string(), error)) << error;
        ASSERT_TRUE(f->scan(0, error)) << error;
    }
    std::filesystem::create_directory("plot");
    readers::panel_groups groups;
    ASSERT_TRUE(readers::write_data("plot", files, groups, error)) << error;
    const std::string script = readers::plot_script(true, {1, 1, ""}, files, groups, {});

    std::ifstream errs("plot/errors.dat");
    std::vector<double> columns;  // columns[n - 1] is gnuplot's column n
    std::string value;
    while (errs >> value) columns.push_back(number(value));
    ASSERT_EQ(columns.size(), 1 + 2u * method_count) << "one point, every method's error";

    std::vector<std::string> keys;
    for (const plot_line& l : error_panel_lines(script)) {
        const std::string shown = l.side + " " + l.method;
        const int side = l.side == "upload" ? upload : download;
        int method = -1;
        for (int k = 0; k < method_count; ++k)
            if (l.method == methods[k].title) method = k;
        ASSERT_GE(method, 0) << shown;
        keys.push_back(shown);
        ASSERT_LE(l.column, columns.size());
        EXPECT_TRUE(same_value(columns[l.column - 1], expected_error(method, side))) << shown;
    }
    std::vector<std::string> want;
    for (int d : {upload, download})
        for (const method_row& m : methods)
            want.push_back(std::string(direction_names[d]) + " " + m.title);
    EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace trafcast
