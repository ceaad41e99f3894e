// Reading the output files back: line parsing, cutting files into runs, and the accuracy figures
// trafcast-report prints. Expected figures are worked out by hand in the comments.
#include "readers/runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace trafcast::readers {
namespace {

// A directory of its own for one test, removed afterwards.
struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        static int count = 0;
        path = std::filesystem::temp_directory_path() /
               ("trafcast-runs-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
        std::filesystem::create_directories(path);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    void write(file_kind kind, const std::string& text) const {
        std::ofstream(path / file_name(kind), std::ios::binary) << text;
    }
};

// Every run of a file as the reader gives them: scanned for each run number in turn, each run
// read on its own pass.
struct read_back {
    std::vector<std::vector<row>> runs;
    std::size_t malformed = 0;
};

read_back read_runs(const std::string& text, file_kind kind) {
    temp_dir dir;
    dir.write(kind, text);
    read_back out;
    file_reader f(kind);
    std::string error;
    EXPECT_TRUE(f.open(dir.path.string(), error)) << error;
    EXPECT_TRUE(f.scan(0, error)) << error;
    out.malformed = f.malformed();
    const std::size_t total = f.runs();
    for (std::size_t n = 1; n <= total; ++n) {
        EXPECT_TRUE(f.scan(n, error)) << error;
        EXPECT_EQ(f.runs(), total);
        EXPECT_TRUE(f.rewind(error)) << error;
        std::vector<row> lines;
        row r;
        while (f.next(r)) lines.push_back(r);
        EXPECT_EQ(f.error(), "");
        EXPECT_EQ(lines.size(), f.run_lines());
        out.runs.push_back(lines);
    }
    return out;
}

std::vector<std::size_t> sizes(const read_back& f) {
    std::vector<std::size_t> out;
    for (const auto& r : f.runs) out.push_back(r.size());
    return out;
}

std::vector<std::int32_t> offsets(const std::vector<row>& r) {
    std::vector<std::int32_t> out;
    for (const auto& line : r) out.push_back(line.offset());
    return out;
}

// One estim.txt line: the same prediction for all four methods of a direction, and the eight
// errors as the program writes them (upload and download of extrapolation, plain, volatility,
// final).
std::string estim_line(int offset, int sma_up, int sma_down, int pred_up, int pred_down,
                       const std::vector<std::string>& errors) {
    std::ostringstream s;
    s << offset << ' ' << sma_up << ' ' << sma_down;
    for (std::size_t m = 0; m < 4; ++m)
        s << ' ' << pred_up << ' ' << pred_down << ' ' << errors[2 * m] << ' ' << errors[2 * m + 1];
    return s.str() + "\n";
}

const std::vector<std::string> hundreds(8, "100");

// A first tick: every prediction is the SMA, every error 100.
std::string first_tick(int offset, int up, int down) {
    return estim_line(offset, up, down, up, down, hundreds);
}
// A later tick whose predictions differ from its SMA.
std::string later_tick(int offset, int up, int down) {
    return estim_line(offset, up, down, up + 7, down + 7, std::vector<std::string>(8, "3.5"));
}

TEST(RunsParse, Lines) {
    struct Case {
        const char* name;
        file_kind kind;
        const char* line;
        bool ok;
    };
    const Case cases[] = {
        {"second line", file_kind::alltrafic, "12 900 450", true},
        {"negative int", file_kind::zintr, "-10 0 -5", true},
        {"too few fields", file_kind::alltrafic, "12 900", false},
        {"too many fields", file_kind::alltrafic, "12 900 450 1", false},
        {"not a number", file_kind::alltrafic, "12 9x0 450", false},
        {"fraction in an int field", file_kind::zintr, "10 1.5 2", false},
        {"beyond 32 bits", file_kind::alltrafic, "2147483648 1 1", false},
        {"int limit", file_kind::alltrafic, "-2147483648 2147483647 0", true},
        {"empty", file_kind::alltrafic, "", false},
        {"errors inf, nan, -nan, exponent", file_kind::estim,
         "40 1200 0 1400 7 8.33333 inf 1100 0 25 nan 1075 0 1.66657e+06 -nan 1237 0 0 inf", true},
        {"inf in an int field of estim.txt", file_kind::estim,
         "40 1200 0 inf 7 8.33333 inf 1100 0 25 nan 1075 0 16 nan 1237 0 0 inf", false},
        {"int fields only in data.txt", file_kind::data,
         "40 90 10 55 20 1200 1000 1180 990 300 7 1500 1007 900 993", true},
        {"a double in data.txt", file_kind::data,
         "40 90 10 55 20 1200 1000 1180 990 300 7 1500 1007 900 9.5", false},
        {"8.5x in an error field", file_kind::estim,
         "40 1200 0 1400 7 8.5x inf 1100 0 25 nan 1075 0 16 nan 1237 0 0 inf", false},
        {"8.5x in the last error field", file_kind::estim,
         "40 1200 0 1400 7 8.5 inf 1100 0 25 nan 1075 0 16 nan 1237 0 0 8.5x", false},
        {"8x in an int field", file_kind::zintr, "10 8x 2", false},
        {"a carriage return before the line end", file_kind::alltrafic, "12 900 450\r", true},
        {"an error beyond the doubles", file_kind::estim,
         "40 1200 0 1400 7 1e999 inf 1100 0 25 nan 1075 0 16 nan 1237 0 0 inf", false},
    };
    for (const auto& c : cases) {
        row r;
        EXPECT_EQ(parse_line(c.line, c.kind, r), c.ok) << c.name;
    }
    row r;
    ASSERT_TRUE(parse_line("12 900 450", file_kind::alltrafic, r));
    EXPECT_EQ(r.offset(), 12);
    EXPECT_EQ(r.field(2), 900);
    EXPECT_EQ(r.field(3), 450);
    ASSERT_TRUE(parse_line("2147483647 -2147483648 -1", file_kind::zintr, r));
    EXPECT_EQ(r.offset(), INT32_MAX);
    EXPECT_EQ(r.field(2), INT32_MIN);
    EXPECT_EQ(r.field(3), -1);
    ASSERT_TRUE(
        parse_line("40 1200 0 1400 7 8.33333 inf 1100 0 25 nan 1075 0 1.66657e+06 -nan "
                   "1237 0 0 inf",
                   file_kind::estim, r));
    EXPECT_EQ(r.field(2), 1200);
    EXPECT_EQ(r.field(16), 1237);
    EXPECT_DOUBLE_EQ(r.error(6), 8.33333);
    EXPECT_TRUE(std::isinf(r.error(7)));
    EXPECT_TRUE(std::isnan(r.error(11)));
    EXPECT_DOUBLE_EQ(r.error(14), 1.66657e6);
    EXPECT_TRUE(std::isnan(r.error(15)));
}

// A data.txt line at an offset; the indicator fields do not matter to the cuts.
std::string data_line(int offset) {
    return std::to_string(offset) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(RunsSplit, OnlyAnOffsetThatDoesNotGrowStartsARun) {
    struct Case {
        const char* name;
        file_kind kind;
        std::string text;
        std::vector<std::size_t> want;
    };
    std::string data_gaps;
    for (int off : {50, 60, 100, 110, 120, 40, 50}) data_gaps += data_line(off);
    const Case cases[] = {
        // Seconds 0 1 3 | 0 2 | 2: the second 2 repeats, so it starts a third run.
        {"seconds fall back or repeat",
         file_kind::alltrafic,
         "0 1 1\n1 2 2\n3 3 3\n0 4 4\n2 5 5\n2 6 6\n",
         {3, 2, 1}},
        {"a pause in the seconds is no cut", file_kind::alltrafic, "0 1 1\n1 1 1\n900 1 1\n", {3}},
        // Late ticks skip the chunks of quiet boundaries: 10 20 then 60, and 70.
        {"skipped chunks are no cut", file_kind::zintr, "10 1 1\n20 1 1\n60 1 1\n70 1 1\n", {4}},
        {"chunks start again after a new start",
         file_kind::zintr,
         "10 1 1\n20 1 1\n30 1 1\n10 1 1\n20 1 1\n",
         {3, 2}},
        {"the step of data.txt may change; a fall back cuts", file_kind::data, data_gaps, {5, 2}},
        {"a tick after a pause that looks like a first tick is no cut",
         file_kind::estim,
         first_tick(50, 1000, 400) + later_tick(60, 1100, 420) + first_tick(150, 900, 300) +
             later_tick(160, 950, 310),
         {4}},
        {"two first-tick lines with other SMAs one after the other",
         file_kind::estim,
         first_tick(50, 1000, 400) + first_tick(70, 800, 300) + later_tick(80, 850, 310),
         {3}},
        {"an all-zero nan line inside a run is no cut",
         file_kind::estim,
         first_tick(50, 1000, 400) + later_tick(60, 1000, 410) +
             estim_line(70, 0, 0, 0, 0, std::vector<std::string>(8, "nan")) +
             later_tick(80, 10, 720),
         {4}},
        {"the clock set back to an earlier offset",
         file_kind::estim,
         first_tick(50, 1000, 400) + later_tick(60, 1100, 420) + later_tick(70, 1100, 420) +
             later_tick(60, 1000, 400) + later_tick(70, 1000, 400),
         {3, 2}},
        {"a repeated offset",
         file_kind::estim,
         first_tick(50, 1000, 400) + later_tick(60, 1100, 420) + later_tick(60, 1100, 420),
         {2, 1}},
    };
    for (const auto& c : cases) {
        const read_back f = read_runs(c.text, c.kind);
        EXPECT_EQ(sizes(f), c.want) << c.name;
        EXPECT_EQ(f.malformed, 0u) << c.name;
    }
}

// An on/off replay through the scheduler that fires late ticks, written out by hand: chunkint 10,
// settings 10 5 3 2 4, bursts with pauses over chunk boundaries. The offsets of every file jump
// over the quiet chunks, and the first tick after each pause repeats its SMAs in every
// prediction; each file is still one run.
TEST(RunsSplit, OnOffReplayIsOneRun) {
    std::string persec, zintr, data;
    for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 33, 34, 35, 36, 71, 72, 73})
        persec += std::to_string(s) + " 500 200\n";
    for (int t : {10, 30, 70}) zintr += std::to_string(t) + " 200 500\n";
    for (int t : {50, 60, 100, 110, 200}) data += data_line(t);
    const std::string estim = first_tick(50, 1000, 400) + later_tick(60, 1100, 420) +
                              first_tick(100, 900, 300) + later_tick(110, 950, 310) +
                              first_tick(200, 800, 350);
    EXPECT_EQ(sizes(read_runs(persec, file_kind::alltrafic)), (std::vector<std::size_t>{19}));
    EXPECT_EQ(sizes(read_runs(zintr, file_kind::zintr)), (std::vector<std::size_t>{3}));
    EXPECT_EQ(sizes(read_runs(data, file_kind::data)), (std::vector<std::size_t>{5}));
    EXPECT_EQ(sizes(read_runs(estim, file_kind::estim)), (std::vector<std::size_t>{5}));

    // The naive forecast takes the SMA two lines back, whatever the offsets: upload SMAs 1000
    // 1100 900 950 800 give 100 * 100 / 900, 150 * 100 / 950 and 100 * 100 / 800.
    temp_dir dir;
    dir.write(file_kind::estim, estim);
    file_reader f(file_kind::estim);
    std::string error;
    ASSERT_TRUE(f.open(dir.path.string(), error) && f.scan(0, error)) << error;
    run_report rep;
    ASSERT_TRUE(make_report(f, 1, rep, error)) << error;
    EXPECT_EQ(rep.ticks, 5u);
    EXPECT_EQ(rep.first_offset, 50);
    EXPECT_EQ(rep.last_offset, 200);
    const error_stats& naive_up = rep.stats[upload][naive];
    EXPECT_EQ(naive_up.count, 3u);
    EXPECT_DOUBLE_EQ(naive_up.median, 12.5);
    EXPECT_NEAR(naive_up.mean, (10000.0 / 900 + 15000.0 / 950 + 12.5) / 3, 1e-12);
}

TEST(RunsSplit, MalformedLinesAreSkippedAndCounted) {
    // A torn line and a blank one between the runs: skipped, the cut still falls at 0.
    const read_back f = read_runs("0 1 1\n5 2 2\n7 3\n\n0 4 4\n1 5 5", file_kind::alltrafic);
    EXPECT_EQ(sizes(f), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(f.malformed, 2u);
    EXPECT_EQ(offsets(f.runs[1]), (std::vector<std::int32_t>{0, 1}));
}

TEST(RunsRead, CrlfLineEnds) {
    const read_back f = read_runs("0 10 20\r\n1 11 21\r\n0 12 22\r\n", file_kind::alltrafic);
    EXPECT_EQ(f.malformed, 0u);
    ASSERT_EQ(sizes(f), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(f.runs[0][1].field(3), 21);
    EXPECT_EQ(f.runs[1][0].field(2), 12);
}

// The chosen run and the passes over it: the last by default, a number beyond the runs chooses
// nothing, and a later pass reads the lines the first pass counted even when the file has grown
// or been renamed since.
TEST(RunsRead, ChosenRunAndLaterPasses) {
    temp_dir dir;
    dir.write(file_kind::zintr, "10 1 1\n20 2 2\n10 3 3\n20 4 4\n30 5 5\n");
    file_reader f(file_kind::zintr);
    std::string error;
    ASSERT_TRUE(f.open(dir.path.string(), error)) << error;
    ASSERT_TRUE(f.scan(0, error)) << error;
    EXPECT_EQ(f.runs(), 2u);
    EXPECT_EQ(f.run_lines(), 3u);
    ASSERT_TRUE(f.scan(3, error)) << error;
    EXPECT_EQ(f.run_lines(), 0u);
    ASSERT_TRUE(f.scan(1, error)) << error;
    EXPECT_EQ(f.run_lines(), 2u);
    ASSERT_TRUE(f.scan(0, error)) << error;

    // Appended to and rotated between the passes.
    std::ofstream(dir.path / "zintr.txt", std::ios::app) << "40 6 6\n50 7 7\n";
    std::filesystem::rename(dir.path / "zintr.txt", dir.path / "zintr.txt.1");
    dir.write(file_kind::zintr, "99 9 9\n");
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(f.rewind(error)) << error;
        row r;
        std::vector<std::int32_t> seen;
        while (f.next(r)) seen.push_back(r.field(2));
        EXPECT_EQ(seen, (std::vector<std::int32_t>{3, 4, 5})) << "pass " << pass;
        EXPECT_EQ(f.error(), "");
    }
    f.choose_none();
    ASSERT_TRUE(f.rewind(error)) << error;
    row r;
    EXPECT_FALSE(f.next(r));
}

// A file cut short between the first pass and a later one (logrotate's copytruncate, a restart
// in the same directory): the pass ends at the new end with an error naming the file, and a
// report of it fails instead of giving figures over the lines that are left.
TEST(RunsRead, FileThatShrankIsAnError) {
    temp_dir dir;
    std::string text;
    for (int tick = 1; tick <= 6; ++tick) text += later_tick(10 * tick, 1000, 400);
    dir.write(file_kind::estim, text);
    file_reader f(file_kind::estim);
    std::string error;
    ASSERT_TRUE(f.open(dir.path.string(), error)) << error;
    ASSERT_TRUE(f.scan(0, error)) << error;
    ASSERT_EQ(f.run_lines(), 6u);
    std::filesystem::resize_file(dir.path / "estim.txt", text.find("40 "));

    ASSERT_TRUE(f.rewind(error)) << error;
    row r;
    std::size_t lines = 0;
    while (f.next(r)) ++lines;
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(f.error().find("estim.txt"), std::string::npos) << f.error();
    EXPECT_NE(f.error().find("shrank"), std::string::npos) << f.error();

    run_report rep;
    error.clear();
    EXPECT_FALSE(make_report(f, 1, rep, error));
    EXPECT_NE(error.find("shrank"), std::string::npos) << error;
}

TEST(RunsRead, WhatCannotBeRead) {
    temp_dir dir;
    std::string error;
    file_reader missing(file_kind::zintr);
    EXPECT_FALSE(missing.open(dir.path.string(), error));
    EXPECT_NE(error.find("zintr.txt"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    std::filesystem::create_directory(dir.path / "estim.txt");
    file_reader directory(file_kind::estim);
    error.clear();
    EXPECT_FALSE(directory.open(dir.path.string(), error));
    EXPECT_NE(error.find("estim.txt"), std::string::npos) << error;

    // A FIFO under a file's name is refused at once: no writer ever comes.
    ASSERT_EQ(::mkfifo((dir.path / "data.txt").c_str(), 0600), 0);
    file_reader fifo(file_kind::data);
    error.clear();
    EXPECT_FALSE(fifo.open(dir.path.string(), error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(RunsStats, Summarize) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> values;
        std::size_t count;
        double median, mean;
        std::size_t infs, nans;
    };
    const Case cases[] = {
        {"odd count", {5, 1, 3}, 3, 3, 3, 0, 0},
        {"even count: mean of the middle two", {4, 1, 3, 10}, 4, 3.5, 4.5, 0, 0},
        {"inf and nan counted apart", {inf, 2, nan, 6, -nan}, 2, 4, 4, 1, 2},
        {"negative infinity is infinite too", {-inf, 1}, 1, 1, 1, 1, 0},
        {"absolute values", {-8, 2}, 2, 5, 5, 0, 0},
        {"single value", {0}, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<double> values = c.values;
        const error_stats s = summarize(values);
        EXPECT_EQ(s.count, c.count) << c.name;
        EXPECT_DOUBLE_EQ(s.median, c.median) << c.name;
        EXPECT_DOUBLE_EQ(s.mean, c.mean) << c.name;
        EXPECT_EQ(s.inf, c.infs) << c.name;
        EXPECT_EQ(s.nan, c.nans) << c.name;
    }
    std::vector<double> empty;
    const error_stats none = summarize(empty);
    EXPECT_EQ(none.count + none.inf + none.nan, 0u);
}

// Finite errors near the largest double: their sum overflows, their mean and median do not.
TEST(RunsStats, HugeFiniteErrorsKeepAFiniteMean) {
    const double most = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        std::vector<double> values;
        double median, mean;
    };
    const Case cases[] = {
        {"three of the largest", {most, most, -most}, most, most},
        {"two middle values whose sum overflows", {most, most / 2}, most * 0.75, most * 0.75},
        {"a thousand of 1e306", std::vector<double>(1000, 1e306), 1e306, 1e306},
        {"huge and small together", {1e308, 1e308, 4, 8}, (1e308 + 8) / 2, 5e307 + 3},
    };
    for (const auto& c : cases) {
        std::vector<double> values = c.values;
        const error_stats s = summarize(values);
        EXPECT_TRUE(std::isfinite(s.mean)) << c.name;
        EXPECT_NEAR(s.median / c.median, 1, 1e-12) << c.name;
        EXPECT_NEAR(s.mean / c.mean, 1, 1e-12) << c.name;
    }
}

TEST(RunsStats, NaiveError) {
    EXPECT_DOUBLE_EQ(naive_error(900, 1200), 25);  // 300 * 100 / 1200
    EXPECT_DOUBLE_EQ(naive_error(1500, 1200), 25);
    EXPECT_DOUBLE_EQ(naive_error(1200, 1200), 0);
    EXPECT_TRUE(std::isinf(naive_error(7, 0)));
    EXPECT_TRUE(std::isnan(naive_error(0, 0)));
    // The hundredfold difference needs more than 32 bits: 2147483646 * 100.
    EXPECT_DOUBLE_EQ(naive_error(2147483647, 1), 214748364600.0);
    EXPECT_DOUBLE_EQ(naive_error(-2147483647 - 1, 2147483647), 429496729500.0 / 2147483647.0);
}

// Two runs in a directory: an old one of two ticks, then one of six.
class ReportFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir.path / "estim.txt")
            // run 1: two ticks
            << first_tick(50, 900, 300)
            << later_tick(60, 950, 320)
            // run 2: six ticks, a torn line and a stray word in between
            << first_tick(50, 1000, 400) << estim_line(60, 1200, 400, 1300, 410, hundreds)
            << "70 1100 500 1\n"
            << estim_line(70, 1100, 500, 1, 1, {"10", "4", "20", "8", "30", "nan", "5", "2"})
            << "garbage\n"
            << estim_line(80, 1000, 0, 1, 1, {"40", "inf", "10", "inf", "20", "inf", "15", "inf"})
            << estim_line(90, 1250, 250, 1, 1, {"0", "16.6667", "30", "20", "10", "30", "25", "12"})
            << estim_line(100, 1300, 400, 1, 1,
                          {"8.33333", "1.5", "2", "nan", "1e+06", "0.5", "1", "0.25"});
    }
    temp_dir dir;
};

TEST_F(ReportFixture, FiguresOfTheLastRun) {
    file_reader f(file_kind::estim);
    std::string error;
    ASSERT_TRUE(f.open(dir.path.string(), error)) << error;
    ASSERT_TRUE(f.scan(0, error)) << error;
    EXPECT_EQ(f.malformed(), 2u);
    ASSERT_EQ(f.runs(), 2u);
    run_report rep;
    ASSERT_TRUE(make_report(f, 2, rep, error)) << error;
    EXPECT_EQ(rep.run_total, 2u);
    EXPECT_EQ(rep.ticks, 6u);
    EXPECT_EQ(rep.first_offset, 50);
    EXPECT_EQ(rep.last_offset, 100);

    struct Want {
        direction d;
        std::size_t method;
        std::size_t count;
        double median, mean;
        std::size_t infs, nans;
    };
    // Ticks 3 to 6 only: the 100s of the first two ticks stay out.
    const Want want[] = {
        // upload extrapolation 10 40 0 8.33333: sorted 0 8.33333 10 40
        {upload, 0, 4, (8.33333 + 10) / 2, 58.33333 / 4, 0, 0},
        {upload, 1, 4, 15, 15.5, 0, 0},           // 20 10 30 2
        {upload, 2, 4, 25, 1000060.0 / 4, 0, 0},  // 30 20 10 1e+06
        {upload, 3, 4, 10, 11.5, 0, 0},           // 5 15 25 1
        // naive, SMA 1000 1200 | 1100 1000 1250 1300:
        // 100/11, 20, 12, 300/13: median (12 + 20) / 2, mean 9176/143 / 4
        {upload, 4, 4, 16, 2294.0 / 143, 0, 0},
        {download, 0, 3, 4, (4 + 16.6667 + 1.5) / 3, 1, 0},  // 4 inf 16.6667 1.5
        {download, 1, 2, 14, 14, 1, 1},                      // 8 inf 20 nan
        {download, 2, 2, 15.25, 15.25, 1, 1},                // nan inf 30 0.5
        {download, 3, 3, 2, 14.25 / 3, 1, 0},                // 2 inf 12 0.25
        // naive, SMA 400 400 | 500 0 250 400: 20, inf (400 against 0), 100, 100
        {download, 4, 3, 100, 220.0 / 3, 1, 0},
    };
    for (const auto& w : want) {
        const error_stats& s = rep.stats[w.d][w.method];
        const std::string name = std::string(direction_names[w.d]) + " " + method_names[w.method];
        EXPECT_EQ(s.count, w.count) << name;
        EXPECT_NEAR(s.median, w.median, 1e-9) << name;
        EXPECT_NEAR(s.mean, w.mean, 1e-9) << name;
        EXPECT_EQ(s.inf, w.infs) << name;
        EXPECT_EQ(s.nan, w.nans) << name;
    }

    const std::string text = format_report(rep);
    EXPECT_EQ(text.substr(0, text.find('\n')), "run 2 of 2: 6 ticks, offsets 50 to 100");
    EXPECT_NE(text.find("errors over ticks 3 to 6 (4 ticks)"), std::string::npos) << text;
    // The row of the upload naive forecast, read back as fields.
    std::istringstream rows(text);
    std::string line;
    bool found = false;
    while (std::getline(rows, line)) {
        std::istringstream fields(line);
        std::string dirname, method, count, median, mean, infs, nans;
        fields >> dirname >> method >> count >> median >> mean >> infs >> nans;
        if (dirname == "upload" && method == "naive") {
            found = true;
            EXPECT_EQ(count, "4");
            EXPECT_EQ(median, "16");
            EXPECT_EQ(mean, "16.042");  // 16.041958 to six digits
            EXPECT_EQ(infs + nans, "00");
        }
    }
    EXPECT_TRUE(found) << text;
}

TEST_F(ReportFixture, RunOfTwoTicksCoversNothing) {
    file_reader f(file_kind::estim);
    std::string error;
    ASSERT_TRUE(f.open(dir.path.string(), error)) << error;
    ASSERT_TRUE(f.scan(1, error)) << error;
    run_report rep;
    ASSERT_TRUE(make_report(f, 1, rep, error)) << error;
    EXPECT_EQ(rep.ticks, 2u);
    EXPECT_EQ(rep.first_offset, 50);
    EXPECT_EQ(rep.last_offset, 60);
    for (const auto& per_direction : rep.stats)
        for (const auto& s : per_direction) EXPECT_EQ(s.count + s.inf + s.nan, 0u);
    const std::string text = format_report(rep);
    EXPECT_NE(text.find("errors over no ticks"), std::string::npos) << text;
    EXPECT_NE(
        text.find("download  final               0            -            -       0       0"),
        std::string::npos)
        << text;
}

// A file longer than the reader's 64 KiB buffer, lines cut across its ends, and no newline after
// the last line: two runs of 6000 and 4000 seconds, nothing malformed.
TEST(RunsRead, LongFileLineByLine) {
    std::string text;
    for (int s = 0; s < 6000; ++s) text += std::to_string(s) + " 123456 7890\n";
    for (int s = 0; s < 4000; ++s) text += std::to_string(s) + " 42 " + std::to_string(s) + "\n";
    text.pop_back();
    ASSERT_GT(text.size(), 2u * 65536);
    const read_back f = read_runs(text, file_kind::alltrafic);
    EXPECT_EQ(f.malformed, 0u);
    ASSERT_EQ(sizes(f), (std::vector<std::size_t>{6000, 4000}));
    EXPECT_EQ(f.runs[0][5999].field(2), 123456);
    EXPECT_EQ(f.runs[1][3999].offset(), 3999);
    EXPECT_EQ(f.runs[1][3999].field(3), 3999);
}

// A line far longer than any the monitor writes (garbage without a newline, across several
// buffers) is one malformed line and is never held whole; the lines around it are read.
TEST(RunsRead, OverlongLineIsMalformed) {
    const std::string garbage(300000, '7');
    const std::string just_too_long = std::string(max_line - 4, ' ') + "1 2 3";
    const read_back f =
        read_runs("0 1 1\n" + garbage + "\n1 2 2\n" + just_too_long + "\n2 3 3\n" + garbage,
                  file_kind::alltrafic);
    EXPECT_EQ(f.malformed, 3u);
    ASSERT_EQ(sizes(f), (std::vector<std::size_t>{3}));
    EXPECT_EQ(offsets(f.runs[0]), (std::vector<std::int32_t>{0, 1, 2}));
}

// A bounded run keeps the generation before in NAME.1: it is read first and NAME goes on from
// it as one stream, across the reader's buffer, so a run that began in NAME.1 is one run.
TEST(RunsRead, OlderGenerationThenTheFile) {
    temp_dir dir;
    std::string older, newer;
    // 5000 seconds of about 20 bytes: NAME.1 alone is longer than one 64 KiB buffer.
    for (int s = 0; s < 5000; ++s) older += std::to_string(s) + " 1234567 89012\n";
    for (int s = 5000; s < 5100; ++s) newer += std::to_string(s) + " 1 2\n";
    newer += "0 7 7\n1 8 8\n";  // a second run, begun in NAME
    ASSERT_GT(older.size(), 65536u);
    std::ofstream(dir.path / "alltrafic.txt.1", std::ios::binary) << older;
    dir.write(file_kind::alltrafic, newer);
    file_reader f(file_kind::alltrafic);
    std::string error;
    ASSERT_TRUE(f.open(dir.path.string(), error)) << error;
    ASSERT_TRUE(f.scan(1, error)) << error;
    EXPECT_EQ(f.runs(), 2u);
    EXPECT_EQ(f.run_lines(), 5100u);
    ASSERT_TRUE(f.rewind(error)) << error;
    row r;
    std::int32_t want = 0;
    bool in_order = true;
    while (f.next(r)) in_order = in_order && r.offset() == want++;
    EXPECT_TRUE(in_order);
    EXPECT_EQ(want, 5100);
    EXPECT_EQ(f.error(), "");
    ASSERT_TRUE(f.scan(0, error)) << error;
    EXPECT_EQ(f.run_lines(), 2u);

    // NAME.1 the very file NAME is (a rotation between the two opens): read once.
    temp_dir same;
    same.write(file_kind::zintr, "10 1 1\n20 2 2\n");
    std::filesystem::create_hard_link(same.path / "zintr.txt", same.path / "zintr.txt.1");
    file_reader once(file_kind::zintr);
    ASSERT_TRUE(once.open(same.path.string(), error)) << error;
    ASSERT_TRUE(once.scan(0, error)) << error;
    EXPECT_EQ(once.run_lines(), 2u);

    // A NAME.1 that is no regular file is refused, naming it.
    temp_dir odd;
    odd.write(file_kind::data, "");
    std::filesystem::create_directory(odd.path / "data.txt.1");
    file_reader refused(file_kind::data);
    EXPECT_FALSE(refused.open(odd.path.string(), error));
    EXPECT_NE(error.find("data.txt.1"), std::string::npos) << error;
}

}  // namespace
}  // namespace trafcast::readers
