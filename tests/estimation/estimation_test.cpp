// estimation_test.cpp: extrapolation, rule estimates, their combination, the percent errors of
// earlier predictions, the console line, the two report files and the estimation copy.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "accounting/numeric.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::st;

using test::fields_of;
using test::patterned;

// The inputs of one direction: the SMA, standard deviation and %K of this tick, the SMA and %K
// of the previous one.
struct Dir {
    // Brace lists fill these by position: {1000, 997, 7, 0, 20} is SMA 1000, previous SMA 997, sd
    // 7, %K 0 now and %K 20 one tick before. All five share one type, so a swapped pair still
    // compiles and only shifts the expected numbers.
    std::int32_t sma, psma, sd, k, pk;
};

// The previous record gets only its SMA and %K. Its predictions stay as the caller left them, so
// with a zeroed record the errors of the tick are measured against predictions of 0.
void set_upload(trendind& now, trendind& prev, const Dir& d) {
    now.smaupl = d.sma;
    now.sdupl = d.sd;
    now.kupl = d.k;
    prev.smaupl = d.psma;
    prev.kupl = d.pk;
}

// Kept apart from the upload setter so that one tick can carry a different case in each direction.
// An estimate that read a field of the other direction would then miss its expected value.
void set_download(trendind& now, trendind& prev, const Dir& d) {
    now.smadwn = d.sma;
    now.sddwn = d.sd;
    now.kdwn = d.k;
    prev.smadwn = d.psma;
    prev.kdwn = d.pk;
}

// Builds the records that a tick finds, calls estimation on them and leaves the results in
// st.oscdata, st.trenddata, the console text and the report files for the tests to check. With 10
// seconds to a chunk, index 4 works on key 40 and looks back to key 30. trenddata holds several
// records under one key, so a test that runs ticks in a loop must clear it or move on to the next
// index.
class EstimationTest : public test::Pipeline {
  protected:
    void SetUp() override {
        test::Pipeline::SetUp();
        // Set after the base class has done its set-up, so that nothing done there can replace it.
        // The keys 30, 40 and 50 written out in the tests all rest on this 10.
        cfg.chunkint = 10;
    }

    // The state a moving-average tick at chunk index `idx` leaves for estimation: the previous
    // tick's Bollinger copy `prev` and this tick's, a copy of oscdata.
    void run_tick(std::int32_t idx, const trendind& now, const trendind& prev) {
        // Every call adds records and replaces none. A second call for the next index would put
        // another record under the key the first one filled, which is why tests of successive
        // ticks emplace their records by hand.
        st.trenddata.emplace((idx - 1) * cfg.chunkint, prev);
        st.oscdata = now;
        // The copy must be taken after oscdata is set and before estimation runs: estimation
        // writes its results into oscdata, and this record has to keep the state from before them.
        st.trenddata.emplace(idx * cfg.chunkint, st.oscdata);
        estimation(st, idx);
    }

    // Runs each case in upload beside the next one in download, as the inputs of a tick at
    // chunk index 4, and hands the two to `check` after the tick.
    template <typename Case, std::size_t count, typename Check>
    void run_pairs(const Case (&cases)[count], Check check) {
        for (std::size_t i = 0; i < count; ++i) {
            const Case& up = cases[i];
            // The index wraps, so the last case runs beside the first and every case is tried once
            // in each direction.
            const Case& dn = cases[(i + 1) % count];
            SCOPED_TRACE(std::string("upload: ") + up.name + "; download: " + dn.name);
            // Without this, the records of the last pair would stay under keys 30 and 40, ahead of
            // the new ones, and the tick could be compared with the wrong previous record.
            st.trenddata.clear();
            trendind now{}, prev{};
            set_upload(now, prev, up.in);
            set_download(now, prev, dn.in);

            run_tick(4, now, prev);

            check(up, dn);
        }
    }
};

// Rule estimates from the formulas; e.g. SMA 1000, P's SMA 997, sd 7: d = 3, r = 0.007,
// volatility rule 1000 + 3 * 0.993 = 1002.979 (low) and 1000 - 3 * 1.007 = 996.979 (high).
TEST_F(EstimationTest, ExtrapolationAndRuleEstimates) {
    struct Case {
        const char* name;
        Dir in;
        // With d the SMA less the previous SMA, extr is SMA + d. kest and kvest go by the current
        // %K, pkest and pkvest by the previous one. The low band gives SMA + d and the middle band
        // the SMA. The high band gives SMA - |d|, so it points down even when the SMA falls: 10
        // after 45 gives 10 - 35 = -25 in both outer bands.
        std::int32_t extr, kest, pkest, kvest, pkvest;
    };
    // The volatility estimates scale the change by r, the sd over the SMA: SMA + d(1 - r) in the
    // low band, SMA - |d|(1 + r) in the high one. An SMA of 0 makes r infinite or not a number. In
    // "no change with SMA 0" the product 0 * -inf is not a number, and the estimate has to be 0.
    // Converting such a value, or one out of range, straight to an integer is undefined in C++, so
    // these rows pin both outcomes.
    const Case cases[] = {
        {.name = "no change: every estimate is the SMA",
         .in = {1234, 1234, 50, 10, 90},
         .extr = 1234,
         .kest = 1234,
         .pkest = 1234,
         .kvest = 1234,
         .pkvest = 1234},
        {.name = "no change with SMA 0",
         .in = {0, 0, 40, 10, 90},
         .extr = 0,
         .kest = 0,
         .pkest = 0,
         .kvest = 0,
         .pkvest = 0},
        {.name = "%K 0 and 20 take the low band",
         .in = {1000, 997, 7, 0, 20},
         .extr = 1003,
         .kest = 1003,
         .pkest = 1003,
         .kvest = 1002,
         .pkvest = 1002},
        {.name = "%K 21 and 79 take the middle band",
         .in = {1000, 997, 7, 21, 79},
         .extr = 1003,
         .kest = 1000,
         .pkest = 1000,
         .kvest = 1000,
         .pkvest = 1000},
        {.name = "%K 80 and 100 take the high band",
         .in = {1000, 997, 7, 80, 100},
         .extr = 1003,
         .kest = 997,
         .pkest = 997,
         .kvest = 996,
         .pkvest = 996},
        {.name = "%K 20 low, 21 middle",
         .in = {1000, 997, 7, 20, 21},
         .extr = 1003,
         .kest = 1003,
         .pkest = 1000,
         .kvest = 1002,
         .pkvest = 1000},
        {.name = "%K 79 middle, 80 high",
         .in = {1000, 997, 7, 79, 80},
         .extr = 1003,
         .kest = 1000,
         .pkest = 997,
         .kvest = 1000,
         .pkvest = 996},
        // d = -35, r = 0.3: 10 - 24.5 = -14.5 -> -14 and 10 - 45.5 = -35.5 -> -35.
        {.name = "falling SMA truncates toward zero",
         .in = {10, 45, 3, 10, 90},
         .extr = -25,
         .kest = -25,
         .pkest = -25,
         .kvest = -14,
         .pkvest = -35},
        // d = 200, r = 0.25: 1200 + 150 and 1200 - 250.
        {.name = "volatility rule with r 0.25",
         .in = {1200, 1000, 300, 10, 90},
         .extr = 1400,
         .kest = 1400,
         .pkest = 1000,
         .kvest = 1350,
         .pkvest = 950},
        {.name = "current %K 90, previous 10",
         .in = {1000, 997, 7, 90, 10},
         .extr = 1003,
         .kest = 997,
         .pkest = 1003,
         .kvest = 996,
         .pkvest = 1002},
        // r is +inf: 0 + (-500)(-inf) and 0 - 500 inf clamp to the limits.
        {.name = "SMA 0 below a previous 500",
         .in = {0, 500, 40, 10, 90},
         .extr = -500,
         .kest = -500,
         .pkest = -500,
         .kvest = int_max,
         .pkvest = int_min},
        {.name = "SMA 0 in the middle band",
         .in = {0, 500, 40, 50, 50},
         .extr = -500,
         .kest = 0,
         .pkest = 0,
         .kvest = 0,
         .pkvest = 0},
        {.name = "all zero",
         .in = {0, 0, 0, 10, 90},
         .extr = 0,
         .kest = 0,
         .pkest = 0,
         .kvest = 0,
         .pkvest = 0},
        // d = 4294967295 does not fit 32 bits; the estimates clamp.
        {.name = "rise beyond 32 bits",
         .in = {int_max, int_min, 0, 10, 90},
         .extr = int_max,
         .kest = int_max,
         .pkest = int_min,
         .kvest = int_max,
         .pkvest = int_min},
        {.name = "fall beyond 32 bits",
         .in = {int_min, int_max, 0, 10, 90},
         .extr = int_min,
         .kest = int_min,
         .pkest = int_min,
         .kvest = int_min,
         .pkvest = int_min},
    };
    run_pairs(cases, [](const Case& up, const Case& dn) {
        EXPECT_EQ(st.oscdata.extrupl, up.extr);
        EXPECT_EQ(st.oscdata.kestupl, up.kest);
        EXPECT_EQ(st.oscdata.pkestupl, up.pkest);
        EXPECT_EQ(st.oscdata.kvestupl, up.kvest);
        EXPECT_EQ(st.oscdata.pkvestupl, up.pkvest);
        EXPECT_EQ(st.oscdata.extrdwn, dn.extr);
        EXPECT_EQ(st.oscdata.kestdwn, dn.kest);
        EXPECT_EQ(st.oscdata.pkestdwn, dn.pkest);
        EXPECT_EQ(st.oscdata.kvestdwn, dn.kvest);
        EXPECT_EQ(st.oscdata.pkvestdwn, dn.pkvest);
    });
}

TEST_F(EstimationTest, FirstCallComparesTheTickWithItself) {
    // No earlier tick: the lookup of key 30 yields this tick's own Bollinger copy, so d = 0.
    st.oscdata.smaupl = 1200;
    st.oscdata.sdupl = 300;
    st.oscdata.kupl = 90;
    st.oscdata.smadwn = 1000;
    st.oscdata.sddwn = 7;
    st.oscdata.kdwn = 10;
    // The only record in the map, stored before the call as the Bollinger step would leave it. The
    // %K of 90 and 10 pick the high and the low band, yet with d = 0 both lead back to the SMA,
    // whatever the sd.
    st.trenddata.emplace(40, st.oscdata);

    estimation(st, 4);

    for (std::int32_t v :
         {st.oscdata.extrupl, st.oscdata.kestupl, st.oscdata.pkestupl, st.oscdata.kvestupl,
          st.oscdata.pkvestupl, st.oscdata.kavgupl, st.oscdata.kvavgupl, st.oscdata.estupl})
        EXPECT_EQ(v, 1200);
    for (std::int32_t v :
         {st.oscdata.extrdwn, st.oscdata.kestdwn, st.oscdata.pkestdwn, st.oscdata.kvestdwn,
          st.oscdata.pkvestdwn, st.oscdata.kavgdwn, st.oscdata.kvavgdwn, st.oscdata.estdwn})
        EXPECT_EQ(v, 1000);
}

// Each mean is (a + b) / 2 truncated toward zero, formed beyond 32 bits.
TEST_F(EstimationTest, Combinations) {
    struct Case {
        const char* name;
        Dir in;
        // kavg is the mean of the two plain rule estimates, kvavg that of the two volatility ones.
        // est is the mean of the extrapolation and kvavg; kavg does not enter it. The row "-3 and
        // 0 give -1" shows this: (-3 + 0) / 2 = -1.5 gives -1, where kavg -1 with kvavg 0 would
        // give 0.
        std::int32_t kavg, kvavg, est;
    };
    // The sums of the extreme rows need more than 32 bits: int_min - 500 halves to -1073742074,
    // and int_max + int_min is -1, which halves to 0 and not to -1.
    const Case cases[] = {
        // Plain 1003 and 1000; volatility 1002 and 1000; final (1003 + 1001) / 2.
        {"1003 and 1000 give 1001", {1000, 997, 7, 10, 50}, 1001, 1001, 1002},
        // Volatility -14 twice; final (-25 + -14) / 2 = -19.5 -> -19.
        {"-14 and -25 give -19", {10, 45, 3, 10, 10}, -25, -14, -19},
        // d = -3, r = 0 / 0: the volatility rule gives 0; plain -3 and 0.
        {"-3 and 0 give -1", {0, 3, 0, 10, 50}, -1, 0, -1},
        // d = -1, r = 0: plain 7 and 8; volatility 7 and 8; final (7 + 7) / 2.
        {"7 and 8 give 7", {8, 9, 0, 10, 50}, 7, 7, 7},
        {"int max and int max", {0, 500, 40, 10, 10}, -500, int_max, 1073741573},
        {"int min and int min", {0, 500, 40, 90, 90}, -500, int_min, -1073742074},
        {"int max and int min give 0", {0, 500, 40, 10, 90}, -500, 0, -250},
        {"everything at int max", {int_max, int_min, 0, 10, 10}, int_max, int_max, int_max},
        {"everything at int min", {int_min, int_max, 0, 90, 90}, int_min, int_min, int_min},
    };
    run_pairs(cases, [](const Case& up, const Case& dn) {
        EXPECT_EQ(st.oscdata.kavgupl, up.kavg);
        EXPECT_EQ(st.oscdata.kvavgupl, up.kvavg);
        EXPECT_EQ(st.oscdata.estupl, up.est);
        EXPECT_EQ(st.oscdata.kavgdwn, dn.kavg);
        EXPECT_EQ(st.oscdata.kvavgdwn, dn.kvavg);
        EXPECT_EQ(st.oscdata.estdwn, dn.est);
    });
}

TEST_F(EstimationTest, PercentErrorsAndHowTheyAreWritten) {
    struct Case {
        const char* name;
        std::int32_t pval, sma;
        // The error is |prediction - SMA| * 100 / SMA, with the current SMA as divisor. The
        // expected values are written as that product over the SMA because they are compared
        // exactly: dividing first could round differently.
        double err;  // NaN: not a number
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"900 against 1200", 900, 1200, 25.0, "25"},
        {"1000 against 1200", 1000, 1200, 20000.0 / 1200.0, "16.6667"},
        {"1100 against 1200", 1100, 1200, 10000.0 / 1200.0, "8.33333"},
        {"1201 against 1200", 1201, 1200, 100.0 / 1200.0, "0.0833333"},
        {"50000 against 3", 50000, 3, 4999700.0 / 3.0, "1.66657e+06"},
        {"equal to the SMA", 1200, 1200, 0.0, "0"},
        {"7 against 0", 7, 0, inf, "inf"},
        {"0 against 0", 0, 0, nan, "nan"},
        {"hundredfold beyond 32 bits", int_max, 1, 214748364600.0, "2.14748e+11"},
        {"difference beyond 32 bits", int_min, int_max, 429496729500.0 / 2147483647.0, "200"},
    };
    const std::size_t count = std::size(cases);
    // Pairs the cases as run_pairs does, but with its own loop, since here the previous record
    // needs predictions and the report has to be read after each tick.
    for (std::size_t i = 0; i < count; ++i) {
        const Case& up = cases[i];
        const Case& dn = cases[(i + 1) % count];
        SCOPED_TRACE(std::string("upload: ") + up.name + "; download: " + dn.name);
        st.trenddata.clear();
        // The report is appended to, so the line of the last pair has to go for the file to hold
        // exactly one line below. data.txt keeps growing, but is not read here.
        std::filesystem::remove("estim.txt");
        trendind now{}, prev{};
        // Equal SMAs keep d at 0, so only the predictions stored next decide the errors.
        set_upload(now, prev, {up.sma, up.sma, 0, 50, 50});
        set_download(now, prev, {dn.sma, dn.sma, 0, 50, 50});
        // One value in all four predictions lets a single expected error serve all four error
        // fields of a direction.
        prev.extrupl = prev.kavgupl = prev.kvavgupl = prev.estupl = up.pval;
        prev.extrdwn = prev.kavgdwn = prev.kvavgdwn = prev.estdwn = dn.pval;

        run_tick(4, now, prev);

        for (double e : {st.oscdata.extrerrupl, st.oscdata.kavgerrupl, st.oscdata.kvavgerrupl,
                         st.oscdata.esterrupl}) {
            // A NaN is unequal even to itself, so EXPECT_EQ would fail on the right result.
            if (std::isnan(up.err))
                EXPECT_TRUE(std::isnan(e));
            else
                EXPECT_EQ(e, up.err);
        }
        for (double e : {st.oscdata.extrerrdwn, st.oscdata.kavgerrdwn, st.oscdata.kvavgerrdwn,
                         st.oscdata.esterrdwn}) {
            if (std::isnan(dn.err))
                EXPECT_TRUE(std::isnan(e));
            else
                EXPECT_EQ(e, dn.err);
        }
        const auto estim = lines("estim.txt");
        ASSERT_EQ(estim.size(), 1u);
        const auto f = fields_of(estim[0]);
        ASSERT_EQ(f.size(), 19u);
        // Positions count from 1. A line holds the key, the two SMAs, then four groups of upload
        // prediction, download prediction, upload error and download error: 1 + 2 + 4 * 4 = 19
        // fields. The upload errors are therefore 6, 10, 14 and 18, each with its download error
        // next to it.
        for (const unsigned pos : {6u, 10u, 14u, 18u})
            EXPECT_EQ(f[pos - 1], up.text) << "field " << pos;
        for (const unsigned pos : {7u, 11u, 15u, 19u})
            EXPECT_EQ(f[pos - 1], dn.text) << "field " << pos;
    }
}

// The worked tick: chunk index 4 of 10 seconds, every input given.
TEST_F(EstimationTest, WholeTick) {
    trendind now{};
    now.smaupl = 1200;
    now.smadwn = 1000;
    now.emaupl = 1180;
    now.emadwn = 990;
    now.kupl = 90;
    now.kdwn = 10;
    now.dupl = 55;
    now.ddwn = 20;
    now.sdupl = 300;
    now.sddwn = 7;
    now.bandhiupl = 1500;
    now.bandhidwn = 1007;
    now.bandloupl = 900;
    now.bandlodwn = 993;
    trendind prev{};
    prev.smaupl = 1000;
    prev.smadwn = 997;
    prev.kupl = 50;
    prev.kdwn = 15;
    prev.extrupl = 1100;
    prev.extrdwn = 990;
    prev.kavgupl = 900;
    prev.kavgdwn = 1003;
    prev.kvavgupl = 1000;
    prev.kvavgdwn = 1001;
    prev.estupl = 1150;
    prev.estdwn = 995;

    run_tick(4, now, prev);

    // Upload has d = 200 and r = 0.25. The current %K of 90 takes the high band, 1200 - 200 and
    // 1200 - 250; the previous 50 takes the middle one, 1200 twice. The means are 1100 and 1075,
    // and the final estimate is (1400 + 1075) / 2 = 1237.5, cut to 1237.
    EXPECT_EQ(st.oscdata.extrupl, 1400);
    EXPECT_EQ(st.oscdata.kestupl, 1000);
    EXPECT_EQ(st.oscdata.pkestupl, 1200);
    EXPECT_EQ(st.oscdata.kvestupl, 950);
    EXPECT_EQ(st.oscdata.pkvestupl, 1200);
    EXPECT_EQ(st.oscdata.extrdwn, 1003);
    EXPECT_EQ(st.oscdata.kestdwn, 1003);
    EXPECT_EQ(st.oscdata.pkestdwn, 1003);
    EXPECT_EQ(st.oscdata.kvestdwn, 1002);
    EXPECT_EQ(st.oscdata.pkvestdwn, 1002);
    EXPECT_EQ(st.oscdata.kavgupl, 1100);
    EXPECT_EQ(st.oscdata.kvavgupl, 1075);
    EXPECT_EQ(st.oscdata.estupl, 1237);
    EXPECT_EQ(st.oscdata.kavgdwn, 1003);
    EXPECT_EQ(st.oscdata.kvavgdwn, 1002);
    EXPECT_EQ(st.oscdata.estdwn, 1002);

    // The console line reports the download direction only: its SMA, extrapolation and final
    // estimate.
    EXPECT_EQ(console_text(), "SMA 1000 extrapolace 1003 odhad 1002\n");
    EXPECT_EQ(lines("data.txt"), std::vector<std::string>{
                                     "40 90 10 55 20 1200 1000 1180 990 300 7 1500 1007 900 993"});
    // The errors judge the predictions stored in the previous record, not those printed beside
    // them: 1400 is the new extrapolation, while 8.33333 comes from the earlier 1100 against the
    // SMA of 1200.
    EXPECT_EQ(lines("estim.txt"),
              std::vector<std::string>{"40 1200 1000 1400 1003 8.33333 1 1100 1003 25 0.3 1075 "
                                       "1002 16.6667 0.1 1237 1002 4.16667 0.5"});
    // Every line ends with exactly one newline.
    EXPECT_EQ(file_text("data.txt").back(), '\n');
    EXPECT_EQ(file_text("estim.txt").back(), '\n');
}

TEST_F(EstimationTest, WritesOnlyItsOwnFieldsAndLeavesThePreviousRecord) {
    trendind now = patterned();
    trendind prev = patterned();
    prev.smaupl = 90;
    prev.smadwn = 95;
    run_tick(4, now, prev);

    // The untouched local copy serves as the picture from before the call. A field newly written
    // by estimation has to be added to this list.
    EXPECT_TRUE(test::only_changed(
        now, st.oscdata, &trendind::extrupl, &trendind::extrdwn, &trendind::extrerrupl,
        &trendind::extrerrdwn, &trendind::kestupl, &trendind::kestdwn, &trendind::pkestupl,
        &trendind::pkestdwn, &trendind::kvestupl, &trendind::kvestdwn, &trendind::pkvestupl,
        &trendind::pkvestdwn, &trendind::kavgupl, &trendind::kavgdwn, &trendind::kvavgupl,
        &trendind::kvavgdwn, &trendind::estupl, &trendind::estdwn, &trendind::kavgerrupl,
        &trendind::kavgerrdwn, &trendind::kvavgerrupl, &trendind::kvavgerrdwn, &trendind::esterrupl,
        &trendind::esterrdwn))
        << "a field outside estimation changed";
    // SMA 101 against 90 (upload) and 102 against 95 (download): d = 11 and 7.
    EXPECT_EQ(st.oscdata.extrupl, 112);
    EXPECT_EQ(st.oscdata.extrdwn, 109);
    ASSERT_EQ(st.trenddata.count(30), 1u);
    // The bytes are compared, so a change to any field of the previous record shows without naming
    // the fields.
    EXPECT_EQ(std::memcmp(&st.trenddata.find(30)->second, &prev, sizeof prev), 0);
}

TEST_F(EstimationTest, EstimationCopyFollowsTheBollingerCopy) {
    trendind now{}, prev{};
    set_upload(now, prev, {1200, 1000, 300, 90, 50});
    set_download(now, prev, {1000, 997, 7, 10, 15});
    run_tick(4, now, prev);

    // Records under one key keep the order of their insertion, so lower_bound gives the Bollinger
    // copy and the next step the estimation copy. A lookup of the previous tick depends on that
    // order.
    auto at = st.trenddata.lower_bound(40);
    ASSERT_NE(at, st.trenddata.end());
    EXPECT_EQ(at->first, 40);
    // The Bollinger copy comes first and holds no estimate yet.
    EXPECT_EQ(std::memcmp(&at->second, &now, sizeof now), 0);
    ++at;
    ASSERT_NE(at, st.trenddata.end());
    EXPECT_EQ(at->first, 40);
    EXPECT_EQ(std::memcmp(&at->second, &st.oscdata, sizeof st.oscdata), 0);
    EXPECT_EQ(at->second.estupl, 1237);
    ++at;
    EXPECT_EQ(at, st.trenddata.end());
}

TEST_F(EstimationTest, MovingAverageTickLeavesTwoRecordsUnderTheKey) {
    cfg.bollint = 2;
    // The upload value 1210 lies 10 above the SMA of 1200, which gives the squared deviation of
    // 100 expected below.
    st.subcapdata.emplace(40, subrange{1210, 1005, 0, 0, 2000, 2000, 1200, 1000});
    trendind prev{};
    prev.smaupl = 1000;
    prev.smadwn = 997;
    prev.estupl = 4321;
    st.trenddata.emplace(30, prev);
    st.trenddata.emplace(30, prev);
    st.oscdata.smaupl = 1200;
    st.oscdata.smadwn = 1000;
    st.oscdata.estupl = 777;  // what the previous estimation left

    // The real step takes the place of run_tick here: bollinger stores its copy under key 40
    // itself, and estimation must follow it so that its own record comes second.
    bollinger(st, 4);
    estimation(st, 4);

    ASSERT_EQ(st.trenddata.count(40), 2u);
    auto at = st.trenddata.lower_bound(40);
    EXPECT_EQ(at->second.estupl, 777);  // the Bollinger copy, taken before estimation ran
    EXPECT_EQ(at->second.sqdevupl, 100.0);
    ++at;
    EXPECT_EQ(std::memcmp(&at->second, &st.oscdata, sizeof st.oscdata), 0);
    EXPECT_EQ(st.trenddata.count(30), 2u);
}

TEST_F(EstimationTest, ReportFilesOnlyGrow) {
    {
        // Each temporary stream closes at the end of its statement, so the text is in the file
        // before the tick appends to it.
        std::ofstream("estim.txt") << "an earlier run\nand its second line\n";
        std::ofstream("data.txt") << "1 2 3\n";
    }
    trendind now{}, prev{};
    set_upload(now, prev, {1200, 1000, 300, 90, 50});
    set_download(now, prev, {1000, 997, 7, 10, 15});

    run_tick(4, now, prev);
    auto estim = lines("estim.txt");
    ASSERT_EQ(estim.size(), 3u);
    EXPECT_EQ(estim[0], "an earlier run");
    EXPECT_EQ(estim[1], "and its second line");
    EXPECT_EQ(estim[2].substr(0, 3), "40 ");
    auto data = lines("data.txt");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], "1 2 3");

    st.oscdata.smaupl = 1300;
    // Done by hand because run_tick would add one more record under key 40. This copy still
    // carries the estimates of the first tick, since oscdata is not cleared between ticks.
    st.trenddata.emplace(50, st.oscdata);
    estimation(st, 5);
    estim = lines("estim.txt");
    ASSERT_EQ(estim.size(), 4u);
    EXPECT_EQ(estim[2].substr(0, 3), "40 ");
    EXPECT_EQ(estim[3].substr(0, 3), "50 ");
    EXPECT_EQ(lines("data.txt").size(), 3u);
}

TEST_F(EstimationTest, UnwritableReportLosesOnlyItsLine) {
    // A directory of that name makes opening the file for writing fail whatever rights the test
    // runs with, which removing the write permission would not do for root.
    std::filesystem::create_directory("data.txt");
    trendind now{}, prev{};
    set_upload(now, prev, {1200, 1000, 300, 90, 50});
    set_download(now, prev, {1000, 997, 7, 10, 15});

    run_tick(4, now, prev);

    EXPECT_EQ(console_text(), "SMA 1000 extrapolace 1003 odhad 1002\n");
    EXPECT_EQ(lines("estim.txt").size(), 1u);
    // The estimation copy is still stored although one report could not be written.
    EXPECT_EQ(st.trenddata.count(40), 2u);
}

// The first two calls find predictions of 0, the third those of the first call.
TEST_F(EstimationTest, ErrorsOfTheFirstCallsAgainstPredictionsOfZero) {
    // One expected text per direction is enough for four errors: the predictions compared are
    // either all 0 or, from the first call with d = 0, all equal to its SMA.
    struct Tick {
        std::int32_t idx, smaupl, smadwn;
        const char* errupl;  // all four upload errors
        const char* errdwn;  // all four download errors
        const char* console;
    };
    // Third tick: the first call predicted 1200 and 1000 (d = 0) in every field;
    // |1200 - 1250| * 100 / 1250 = 4 and |1000 - 1050| * 100 / 1050 = 4.7619.
    const Tick ticks[] = {
        {4, 1200, 1000, "100", "100", "SMA 1000 extrapolace 1000 odhad 1000\n"},
        {5, 1300, 1100, "100", "100", "SMA 1100 extrapolace 1200 odhad 1150\n"},
        {6, 1250, 1050, "4", "4.7619", "SMA 1050 extrapolace 1000 odhad 1025\n"},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.idx);
        st.oscdata.smaupl = t.smaupl;
        st.oscdata.smadwn = t.smadwn;
        st.oscdata.kupl = st.oscdata.kdwn = 50;                  // the middle band
        // Taken before the call, this copy holds the estimates of the call before. The third tick
        // finds the one under key 50, which still has 1200 and 1000 from the first call, so
        // predictions are judged two ticks later, while the previous SMA is that of the second
        // tick: 1050 - 1100 gives d = -50 and the extrapolation 1000.
        st.trenddata.emplace(t.idx * cfg.chunkint, st.oscdata);  // this tick's Bollinger copy

        estimation(st, t.idx);

        EXPECT_EQ(console_text(), t.console);
        const auto estim = lines("estim.txt");
        ASSERT_FALSE(estim.empty());
        const auto f = fields_of(estim.back());
        ASSERT_EQ(f.size(), 19u);
        for (const unsigned pos : {6u, 10u, 14u, 18u})
            EXPECT_EQ(f[pos - 1], t.errupl) << "field " << pos;
        for (const unsigned pos : {7u, 11u, 15u, 19u})
            EXPECT_EQ(f[pos - 1], t.errdwn) << "field " << pos;
    }
}

}  // namespace
}  // namespace trafcast
