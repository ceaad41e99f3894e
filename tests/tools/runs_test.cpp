// Reading the output files back: line parsing, cutting files into runs, and the accuracy figures
// trafcast-report prints. Expected figures are worked out by hand in the comments.
#include "tools/runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace trafcast::tools {
namespace {

// Checks the reading side step by step: parse_line turns a line into a row, split_text and
// read_file gather rows into runs, and make_report and format_report turn one run into figures and
// text. Most inputs are short texts built by estim_line and its two wrappers, and the cuts are
// compared through sizes and offsets. The report tests share a small estim.txt that their fixture
// writes to a temporary directory, while the long-file test writes its own.
std::vector<std::size_t> sizes(const file_runs& f) {
    std::vector<std::size_t> out;
    for (const auto& r : f.runs) out.push_back(r.size());
    return out;
}

// Shows which lines landed in a run, where sizes only tells how many.
std::vector<std::int32_t> offsets(const run& r) {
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
    // Method m takes errors[2m] for upload and errors[2m + 1] for download, so the vector needs
    // eight entries. With the offset and the two SMAs in front, the line has 3 + 4 * 4 = 19
    // fields.
    for (int m = 0; m < 4; ++m)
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
    // The 7 added to each prediction and the errors of 3.5 take away both marks of a first tick,
    // so such a line can start a run only through its offset.
    return estim_line(offset, up, down, up + 7, down + 7, std::vector<std::string>(8, "3.5"));
}

TEST(RunsParse, Lines) {
    struct Case {
        const char* name;
        file_kind kind;
        const char* line;
        bool ok;
    };
    // The integer limits are tried from both sides: -2147483648 and 2147483647 pass, 2147483648
    // does not. In estim.txt only the error fields may hold fractions, inf or nan; the SMAs and
    // predictions stay integers.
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
    };
    for (const auto& c : cases) {
        row r;
        EXPECT_EQ(parse_line(c.line, c.kind, r), c.ok) << c.name;
    }
    // Fields count from 1 and the offset is field 1, so 900 is field 2. The same row is then
    // filled again from a longer line, which must replace what it held.
    row r;
    ASSERT_TRUE(parse_line("12 900 450", file_kind::alltrafic, r));
    EXPECT_EQ(r.offset(), 12);
    EXPECT_EQ(r.field(2), 900);
    EXPECT_EQ(r.field(3), 450);
    ASSERT_TRUE(
        parse_line("40 1200 0 1400 7 8.33333 inf 1100 0 25 nan 1075 0 1.66657e+06 -nan "
                   "1237 0 0 inf",
                   file_kind::estim, r));
    // In estim.txt the errors stand at fields 6 and 7, 10 and 11, 14 and 15, 18 and 19, each pair
    // after the two predictions of its method.
    EXPECT_DOUBLE_EQ(r.field(6), 8.33333);
    EXPECT_TRUE(std::isinf(r.field(7)));
    EXPECT_TRUE(std::isnan(r.field(11)));
    EXPECT_DOUBLE_EQ(r.field(14), 1.66657e6);
    EXPECT_TRUE(std::isnan(r.field(15)));
}

TEST(RunsSplit, OffsetThatDoesNotGrowStartsARun) {
    // Seconds 0 1 3 | 0 2 | 2: the second 2 repeats, so it starts a third run.
    const file_runs f =
        split_text("0 1 1\n1 2 2\n3 3 3\n0 4 4\n2 5 5\n2 6 6\n", file_kind::alltrafic);
    // A gap alone is no cut in alltrafic.txt: 1 to 3 and 0 to 2 stay inside their runs.
    EXPECT_EQ(sizes(f), (std::vector<std::size_t>{3, 2, 1}));
    EXPECT_EQ(f.malformed, 0u);
}

TEST(RunsSplit, MalformedLinesAreSkippedAndCounted) {
    // A torn line and a blank one between the runs: skipped, the cut still falls at 0.
    const file_runs f = split_text("0 1 1\n5 2 2\n7 3\n\n0 4 4\n1 5 5", file_kind::alltrafic);
    EXPECT_EQ(sizes(f), (std::vector<std::size_t>{2, 2}));
    // The two are "7 3", one field short, and the blank line. The last line has no newline and
    // still counts as a row.
    EXPECT_EQ(f.malformed, 2u);
    EXPECT_EQ(offsets(f.runs[1]), (std::vector<std::int32_t>{0, 1}));
}

TEST(RunsSplit, ChunksAreOneChunkApart) {
    // A run with chunkint 10 that ended after its first chunk, then a run with chunkint 30:
    // 30 is above 10, but not 10 + 10.
    const file_runs f = split_text("10 1 1\n30 1 1\n60 1 1\n90 1 1\n", file_kind::zintr);
    // A run's first offset is also its step here. After 10 only 20 would continue the run, so 30
    // opens a new one, which 60 and 90 continue in steps of 30.
    EXPECT_EQ(sizes(f), (std::vector<std::size_t>{1, 3}));
    const file_runs g = split_text("10 1 1\n20 1 1\n30 1 1\n10 1 1\n20 1 1\n", file_kind::zintr);
    EXPECT_EQ(sizes(g), (std::vector<std::size_t>{3, 2}));
}

TEST(RunsSplit, TicksKeepTheirStep) {
    // data.txt: 50 60 then 100 110 120; 100 - 60 is not the step 10.
    std::string text;
    // A data.txt line needs fifteen integers. Only the offset matters to the cuts, so zeros fill
    // the rest.
    for (int off : {50, 60, 100, 110, 120})
        text += std::to_string(off) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    EXPECT_EQ(sizes(split_text(text, file_kind::data)), (std::vector<std::size_t>{2, 3}));
}

TEST(RunsSplit, EstimCuts) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> want;
    };
    // A cut comes from an offset that falls back, from a broken step (60 to 100 after a step of
    // 10), or from a line that looks like a first tick. The look matters in the one-tick case: 50
    // to 70 has no earlier step to break, but the line at 70 has errors of 100 and predictions
    // equal to a new SMA. In the steady start the SMA is unchanged, so the line at 60 stays in the
    // run.
    const Case cases[] = {
        {"offset falls back",
         first_tick(50, 1000, 400) + later_tick(60, 1100, 420) + first_tick(50, 900, 300) +
             later_tick(60, 950, 310),
         {2, 2}},
        {"step broken",
         first_tick(50, 1000, 400) + later_tick(60, 1100, 420) + later_tick(100, 900, 300) +
             later_tick(110, 950, 310),
         {2, 2}},
        {"a one-tick run, then a run whose first tick comes later",
         first_tick(50, 1000, 400) + first_tick(70, 800, 300) + later_tick(80, 850, 310) +
             later_tick(90, 870, 320),
         {1, 3}},
        {"steady start: the second tick repeats the first one's SMA",
         first_tick(50, 1000, 400) + first_tick(60, 1000, 400) + later_tick(70, 1000, 400),
         {3}},
        {"a silent direction writes nan on the first tick",
         first_tick(50, 1000, 400) + later_tick(60, 1000, 410) +
             estim_line(100, 0, 700, 0, 700,
                        {"nan", "100", "nan", "100", "nan", "100", "nan", "100"}) +
             later_tick(110, 10, 720),
         {2, 2}},
        {"errors of 100 alone do not start a run: the second tick's prediction moved",
         first_tick(50, 1000, 400) + estim_line(60, 1100, 400, 1200, 400, hundreds) +
             later_tick(70, 1150, 400),
         {3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sizes(split_text(c.text, file_kind::estim)), c.want) << c.name;
}

TEST(RunsSplit, DataTakesTheCutsOfEstim) {
    // estim.txt sees two runs by the first-tick look of offset 70; data.txt, with the same
    // offsets, cannot tell on its own (70 - 50 has no step yet), and takes estim's cuts.
    const file_runs estim =
        split_text(first_tick(50, 1000, 400) + first_tick(70, 800, 300) + later_tick(80, 850, 310),
                   file_kind::estim);
    ASSERT_EQ(sizes(estim), (std::vector<std::size_t>{1, 2}));
    std::string text;
    for (int off : {50, 70, 80}) text += std::to_string(off) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    file_runs data = split_text(text, file_kind::data);
    // On its own data.txt takes 70 - 50 = 20 as the step, and 80 - 70 = 10 breaks it, so the cut
    // falls before 80. Both starting points are asserted because the alignment would prove nothing
    // if the cuts already agreed.
    ASSERT_EQ(sizes(data), (std::vector<std::size_t>{2, 1}));
    align_data_to_estim(data, estim);
    // The cut has moved from before 80 to before 70, and no row is lost.
    EXPECT_EQ(sizes(data), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(offsets(data.runs[1]), (std::vector<std::int32_t>{70, 80}));

    // Offsets that differ line for line: data.txt keeps its own cuts.
    file_runs other = split_text(text, file_kind::data);
    // One line against three: the rows cannot be paired, so there are no cuts to take over.
    const file_runs shorter = split_text(first_tick(50, 1000, 400), file_kind::estim);
    align_data_to_estim(other, shorter);
    EXPECT_EQ(sizes(other), (std::vector<std::size_t>{2, 1}));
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
    // The count, median and mean cover finite values only, taken as magnitudes. For inf, 2, nan,
    // 6, -nan that leaves 2 and 6: count 2, median 4, mean 4, with one infinity and two nans
    // counted beside them.
    const Case cases[] = {
        {"odd count", {5, 1, 3}, 3, 3, 3, 0, 0},
        {"even count: mean of the middle two", {4, 1, 3, 10}, 4, 3.5, 4.5, 0, 0},
        {"inf and nan counted apart", {inf, 2, nan, 6, -nan}, 2, 4, 4, 1, 2},
        {"negative infinity is infinite too", {-inf, 1}, 1, 1, 1, 1, 0},
        {"absolute values", {-8, 2}, 2, 5, 5, 0, 0},
        {"single value", {0}, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const error_stats s = summarize(c.values);
        EXPECT_EQ(s.count, c.count) << c.name;
        EXPECT_DOUBLE_EQ(s.median, c.median) << c.name;
        EXPECT_DOUBLE_EQ(s.mean, c.mean) << c.name;
        EXPECT_EQ(s.inf, c.infs) << c.name;
        EXPECT_EQ(s.nan, c.nans) << c.name;
    }
    // With no values only the counts are checked; nothing is expected of the median or mean.
    const error_stats none = summarize({});
    EXPECT_EQ(none.count + none.inf + none.nan, 0u);
}

TEST(RunsStats, NaiveError) {
    // The error is a percentage of the second argument, the actual figure, and has no sign: 900
    // and 1500 are both 25 percent away from 1200. An actual figure of 0 gives inf, or nan when
    // the forecast is 0 too.
    EXPECT_DOUBLE_EQ(naive_error(900, 1200), 25);  // 300 * 100 / 1200
    EXPECT_DOUBLE_EQ(naive_error(1500, 1200), 25);
    EXPECT_DOUBLE_EQ(naive_error(1200, 1200), 0);
    EXPECT_TRUE(std::isinf(naive_error(7, 0)));
    EXPECT_TRUE(std::isnan(naive_error(0, 0)));
    // The hundredfold difference needs more than 32 bits: 2147483646 * 100.
    EXPECT_DOUBLE_EQ(naive_error(2147483647, 1), 214748364600.0);
    // Here the difference itself, 4294967295, is already beyond 32 bits. The lowest value is
    // written as -2147483647 - 1 so that the expression stays an int.
    EXPECT_DOUBLE_EQ(naive_error(-2147483647 - 1, 2147483647), 429496729500.0 / 2147483647.0);
}

// Two runs in a directory: an old one of two ticks, then one of six.
class ReportFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() /
              ("trafcast-runs-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The stream is a temporary, closed at the end of this statement, so the whole file is
        // written before a test reads it.
        std::ofstream(dir / "estim.txt")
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
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(ReportFixture, FiguresOfTheLastRun) {
    file_runs f;
    std::string error;
    ASSERT_TRUE(read_file(dir.string(), file_kind::estim, f, error)) << error;
    // The two are the torn line "70 1100 500 1" and "garbage". Neither splits the second run,
    // because the rows around them keep the step of 10.
    EXPECT_EQ(f.malformed, 2u);
    ASSERT_EQ(sizes(f), (std::vector<std::size_t>{2, 6}));
    // The last two arguments are the run's number and the number of runs; they appear in the
    // heading as "run 2 of 2".
    const run_report rep = make_report(f.runs[1], 2, 2);
    EXPECT_EQ(rep.ticks, 6u);
    EXPECT_EQ(rep.first_offset, 50);
    EXPECT_EQ(rep.last_offset, 100);

    // Methods 0 to 3 follow the order of estim_line, and 4 is the naive forecast, which takes the
    // SMA of two ticks earlier. Upload at tick 3 is 1100 against 1000, so 100 * 100 / 1100 =
    // 100/11; tick 4 is 1000 against 1200, so 20. The first two ticks have nothing that far back.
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
        // The figures and both name tables share the same indexes, so a failure names the row it
        // belongs to.
        const error_stats& s = rep.stats[w.d][w.method];
        const std::string name = std::string(direction_names[w.d]) + " " + method_names[w.method];
        EXPECT_EQ(s.count, w.count) << name;
        // The means are sums of rounded fractions, so they are compared within a small tolerance,
        // while the counts must match exactly.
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
        // Reading by whitespace keeps this check free of the column widths. Headings pass through
        // the same loop and are dropped, since their first two words are not "upload naive".
        std::istringstream fields(line);
        std::string dirname, method, count, median, mean, infs, nans;
        fields >> dirname >> method >> count >> median >> mean >> infs >> nans;
        if (dirname == "upload" && method == "naive") {
            found = true;
            EXPECT_EQ(count, "4");
            EXPECT_EQ(median, "16");
            EXPECT_EQ(mean, "16.042");  // 16.041958 to six digits
            // These are strings, so the sum joins them: "0" and "0" give "00".
            EXPECT_EQ(infs + nans, "00");
        }
    }
    // Without this the test would pass when no row matched, as the checks inside the loop would
    // not run.
    EXPECT_TRUE(found) << text;
}

TEST_F(ReportFixture, RunOfTwoTicksCoversNothing) {
    file_runs f;
    std::string error;
    ASSERT_TRUE(read_file(dir.string(), file_kind::estim, f, error)) << error;
    // Figures start at the third tick, so a run of two has a heading and offsets but no errors to
    // count.
    const run_report rep = make_report(f.runs[0], 1, 2);
    EXPECT_EQ(rep.ticks, 2u);
    EXPECT_EQ(rep.first_offset, 50);
    EXPECT_EQ(rep.last_offset, 60);
    for (const auto& per_direction : rep.stats)
        for (const auto& s : per_direction) EXPECT_EQ(s.count + s.inf + s.nan, 0u);
    const std::string text = format_report(rep);
    EXPECT_NE(text.find("errors over no ticks"), std::string::npos) << text;
    // The row is matched with its exact spacing, so this check also fixes the column widths. An
    // empty row shows dashes for the median and mean, not zeros.
    EXPECT_NE(
        text.find("download  final               0            -            -       0       0"),
        std::string::npos)
        << text;
}

TEST_F(ReportFixture, MissingFileIsNamed) {
    file_runs f;
    std::string error;
    // The fixture writes estim.txt alone, so asking for the chunk file fails, and the message has
    // to say which file it was.
    EXPECT_FALSE(read_file(dir.string(), file_kind::zintr, f, error));
    EXPECT_NE(error.find("zintr.txt"), std::string::npos) << error;
}

}  // namespace
}  // namespace trafcast::tools

namespace trafcast::tools {
namespace {

// A file longer than the reader's 64 KiB buffer, lines cut across its ends, and no newline after
// the last line: two runs of 6000 and 4000 seconds, nothing malformed.
TEST(RunsRead, LongFileLineByLine) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("trafcast-runs-long-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string text;
    // The second column and the line endings are fixed, while the offsets grow from one digit to
    // four, so line lengths vary. The second loop starts again at 0, and that fall from 5999 is
    // the only cut.
    for (int s = 0; s < 6000; ++s) text += std::to_string(s) + " 123456 7890\n";
    for (int s = 0; s < 4000; ++s) text += std::to_string(s) + " 42 " + std::to_string(s) + "\n";
    text.pop_back();
    // Makes sure the text still spans more than two full buffers if the loops above are changed.
    ASSERT_GT(text.size(), 2u * 65536);
    std::ofstream(dir / "alltrafic.txt", std::ios::binary) << text;
    file_runs f;
    std::string error;
    // The result is kept and the directory removed before the first assertion, because a failed
    // ASSERT leaves the test at once.
    const bool ok = read_file(dir.string(), file_kind::alltrafic, f, error);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(f.malformed, 0u);
    ASSERT_EQ(sizes(f), (std::vector<std::size_t>{6000, 4000}));
    // These are the last rows of the two runs. In the second run field 3 repeats the offset, so a
    // final line cut short for want of a newline would show.
    EXPECT_EQ(f.runs[0][5999].field(2), 123456);
    EXPECT_EQ(f.runs[1][3999].offset(), 3999);
    EXPECT_EQ(f.runs[1][3999].field(3), 3999);
}

}  // namespace
}  // namespace trafcast::tools
