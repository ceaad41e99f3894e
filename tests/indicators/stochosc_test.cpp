// stochosc_test.cpp: the stochastic oscillator, %K over the chunk window and %D over the
// indicator records, and the temporary record it keeps only for the length of a call.
#include <cstdint>
#include <cstring>
#include <vector>

#include "accounting/numeric.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::st;

using test::patterned;

struct span {
    std::int32_t min, max, last;
};

// The means play no part in the oscillator.
subrange chunk(span upl, span dwn) {
    return test::chunk_record({upl.last, upl.min, upl.max, 55555},
                              {dwn.last, dwn.min, dwn.max, 44444});
}

trendind with_k(std::int32_t kupl, std::int32_t kdwn) {
    trendind r = patterned();
    r.kupl = kupl;
    r.kdwn = kdwn;
    return r;
}

bool same_series(const trendseries& a, const trendseries& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || std::memcmp(&i->second, &j->second, sizeof i->second) != 0)
            return false;
    return true;
}

class StochoscTest : public test::Pipeline {
  protected:
    void SetUp() override {
        test::Pipeline::SetUp();
        cfg.chunkint = 10;
    }
};

// %K = ceil(rise / range * 100.0): the quotient first, so 7 / 100 * 100.0 is a hair above 7.
TEST_F(StochoscTest, PercentKOfOneChunk) {
    struct Case {
        const char* name;
        span upl, dwn;
        std::int32_t kupl, kdwn;
    };
    const Case cases[] = {
        {"rise 7 of 100 gives 8; 1 of 3 gives 34", {50, 150, 57}, {0, 3, 1}, 8, 34},
        {"rise 29 of 100 gives 29; flat gives 0", {0, 100, 29}, {10, 10, 10}, 29, 0},
        {"rise equal to the range; rise 0", {5, 905, 905}, {20, 60, 20}, 100, 0},
        {"no traffic at all gives 0", {0, 0, 0}, {100, 200, 150}, 0, 50},
        {"rise and range beyond 32 bits",
         {int_min, int_max, 0},
         {int_min, int_max, int_max},
         51,
         100},
        // Every second above the 100000000 floor: the minimum stays at the floor.
        {"minimum floor", {150000000, 300000000, 200000000}, {0, 200, 50}, 50, 25},
        {"minimum floor, download", {0, 200, 50}, {150000000, 300000000, 200000000}, 25, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st.trenddata.clear();
        st.subcapdata.clear();
        cfg.stochint = 1;
        cfg.stochintd = 1;
        // A chunk before the window must not widen the range.
        st.subcapdata.emplace(20, chunk({0, 1000000000, 0}, {0, 1000000000, 0}));
        st.subcapdata.emplace(30, chunk(c.upl, c.dwn));
        st.oscdata = patterned();

        stochosc(st, 3);

        EXPECT_EQ(st.oscdata.kupl, c.kupl);
        EXPECT_EQ(st.oscdata.kdwn, c.kdwn);
        // Nothing else in the D window: %D is the current %K.
        EXPECT_EQ(st.oscdata.dupl, c.kupl);
        EXPECT_EQ(st.oscdata.ddwn, c.kdwn);
    }
}

TEST_F(StochoscTest, RangeSpansEveryChunkOfTheWindow) {
    cfg.stochint = 2;
    cfg.stochintd = 1;
    st.subcapdata.emplace(10, chunk({0, 1000000, 0}, {0, 1000000, 0}));  // before the window
    st.subcapdata.emplace(20, chunk({100, 500, 300}, {10, 20, 20}));
    st.subcapdata.emplace(30, chunk({200, 400, 250}, {5, 15, 15}));

    stochosc(st, 3);

    // Upload: minimum 100, maximum 500, last 250: 150 / 400 = 37.5 -> 38.
    EXPECT_EQ(st.oscdata.kupl, 38);
    // Download: minimum 5, maximum 20, last 15: 10 / 15 = 66.7 -> 67.
    EXPECT_EQ(st.oscdata.kdwn, 67);
}

TEST_F(StochoscTest, PercentDOverTheIndicatorRecords) {
    struct Earlier {
        std::int32_t key, kupl, kdwn;
    };
    struct Case {
        const char* name;
        std::int32_t stochint, stochintd, n;
        std::vector<Earlier> boundaries;  // each stored twice, as a moving-average tick does
        std::int32_t dupl, ddwn;
    };
    // The newest chunk gives %K 70 upload and 29 download; the chunk before it is flat (0, 0).
    const Case cases[] = {
        // ceil((70 + 2 * 40) / 3) = 50 and ceil((29 + 2 * 10) / 3) = ceil(16.3) = 17.
        {.name = "one earlier boundary",
         .stochint = 1,
         .stochintd = 2,
         .n = 3,
         .boundaries = {{10, 99, 99}, {20, 40, 10}},
         .dupl = 50,
         .ddwn = 17},
        // D window from 20: ceil((70 + 2 * (40 + 50 + 60)) / 7) = ceil(52.9) = 53,
        // ceil((29 + 2 * (0 + 1 + 2)) / 7) = 5.
        {.name = "three earlier boundaries",
         .stochint = 2,
         .stochintd = 2,
         .n = 5,
         .boundaries = {{10, 99, 99}, {20, 40, 0}, {30, 50, 1}, {40, 60, 2}},
         .dupl = 53,
         .ddwn = 5},
        {.name = "before the first moving-average tick %D is %K",
         .stochint = 2,
         .stochintd = 3,
         .n = 5,
         .boundaries = {},
         .dupl = 70,
         .ddwn = 29},
        // The D window starts at the newest boundary: the earlier ones stay out.
        {.name = "stochintd 1 with stochint 1",
         .stochint = 1,
         .stochintd = 1,
         .n = 5,
         .boundaries = {{30, 40, 40}, {40, 40, 40}},
         .dupl = 70,
         .ddwn = 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st.trenddata.clear();
        st.subcapdata.clear();
        cfg.stochint = c.stochint;
        cfg.stochintd = c.stochintd;
        const std::int32_t key = c.n * cfg.chunkint;
        st.subcapdata.emplace(key - cfg.chunkint, chunk({0, 0, 0}, {0, 0, 0}));
        st.subcapdata.emplace(key, chunk({0, 10, 7}, {0, 100, 29}));
        for (const auto& e : c.boundaries) {
            st.trenddata.emplace(e.key, with_k(e.kupl, e.kdwn));
            st.trenddata.emplace(e.key, with_k(e.kupl, e.kdwn));
        }
        st.oscdata = patterned();

        stochosc(st, c.n);

        EXPECT_EQ(st.oscdata.kupl, 70);
        EXPECT_EQ(st.oscdata.kdwn, 29);
        EXPECT_EQ(st.oscdata.dupl, c.dupl);
        EXPECT_EQ(st.oscdata.ddwn, c.ddwn);
    }
}

TEST_F(StochoscTest, EmptyKWindow) {
    struct Case {
        const char* name;
        std::int32_t stochintd;
        std::int32_t dupl, ddwn;
    };
    // n 5, stochint 2: the K window starts at 40 and holds no chunk, so the running key stays
    // at 30. Last 0, minimum 100000000, maximum 0: rise and range both -100000000, %K 100.
    const Case cases[] = {
        // The D window starts at 40 as well; nothing lies in it, so %D is 0.
        {"stochintd 1", 1, 0, 0},
        // D window from 20: the records under 20 (%K 40/10) and 30 (%K 60/20), twice each, and
        // the temporary one under 30: ceil((80 + 120 + 100) / 5) = 60, ceil((20 + 40 + 100) / 5)
        // = 32.
        {"stochintd 2", 2, 60, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st.trenddata.clear();
        st.subcapdata.clear();
        cfg.stochint = 2;
        cfg.stochintd = c.stochintd;
        st.subcapdata.emplace(20, chunk({0, 500, 100}, {0, 500, 100}));
        st.subcapdata.emplace(30, chunk({0, 500, 100}, {0, 500, 100}));
        st.trenddata.emplace(20, with_k(40, 10));
        st.trenddata.emplace(20, with_k(40, 10));
        st.trenddata.emplace(30, with_k(60, 20));
        st.trenddata.emplace(30, with_k(60, 20));
        st.oscdata = patterned();
        const trendseries before = st.trenddata;

        stochosc(st, 5);

        EXPECT_EQ(st.oscdata.kupl, 100);
        EXPECT_EQ(st.oscdata.kdwn, 100);
        EXPECT_EQ(st.oscdata.dupl, c.dupl);
        EXPECT_EQ(st.oscdata.ddwn, c.ddwn);
        // Only the temporary record under the running key 30 goes: the two records an earlier
        // tick stored there stay, as they were.
        EXPECT_TRUE(same_series(st.trenddata, before)) << "trenddata changed";
    }
}

TEST_F(StochoscTest, TemporaryRecordNeverSurvives) {
    cfg.stochint = 2;
    cfg.stochintd = 2;
    st.subcapdata.emplace(20, chunk({0, 100, 50}, {0, 100, 50}));
    st.subcapdata.emplace(30, chunk({0, 100, 20}, {0, 100, 80}));
    st.trenddata.emplace(10, with_k(10, 10));
    st.trenddata.emplace(10, with_k(11, 11));
    st.trenddata.emplace(20, with_k(30, 30));
    st.trenddata.emplace(20, with_k(31, 31));
    const trendseries before = st.trenddata;

    stochosc(st, 3);

    EXPECT_TRUE(same_series(st.trenddata, before)) << "trenddata changed";
    EXPECT_EQ(st.oscdata.kupl, 20);
    EXPECT_EQ(st.oscdata.kdwn, 80);
    // D window from 0: ceil((10 + 11 + 30 + 31 + 20) / 5) = 21; (10 + 11 + 30 + 31 + 80) / 5
    // = 32.4 -> 33.
    EXPECT_EQ(st.oscdata.dupl, 21);
    EXPECT_EQ(st.oscdata.ddwn, 33);
}

TEST_F(StochoscTest, RecordUnderTheRunningKeyCountsAndStays) {
    cfg.stochint = 1;
    cfg.stochintd = 1;
    st.subcapdata.emplace(30, chunk({0, 10, 7}, {0, 100, 29}));
    st.trenddata.emplace(20, with_k(90, 90));
    st.trenddata.emplace(30, with_k(10, 51));
    const trendseries before = st.trenddata;

    stochosc(st, 3);

    // The D window is key 30 alone: the old record there and the temporary one.
    EXPECT_EQ(st.oscdata.dupl, 40);  // (10 + 70) / 2
    EXPECT_EQ(st.oscdata.ddwn, 40);  // (51 + 29) / 2
    EXPECT_TRUE(same_series(st.trenddata, before)) << "trenddata changed";
}

// Chunks missing from the %K window (boundaries without traffic): the running key ends at the
// newest chunk of the window, below the tick's own boundary, on the key of an earlier
// moving-average tick. That tick's Bollinger and estimation copies stay.
TEST_F(StochoscTest, MissingChunksLeaveAnEarlierTicksRecordsInPlace) {
    cfg.stochint = 3;
    cfg.stochintd = 2;
    // Tick n 7 with chunkint 10: K window from 50; only the chunk under 50 lies in it (60 and
    // 70 were quiet boundaries), so the running key ends at 50, where an earlier tick stored two
    // records. Chunk 50: last 30, min 10, max 90 upload; last 5, min 5, max 45 download.
    st.subcapdata.emplace(40, chunk({0, 1000, 500}, {0, 1000, 500}));
    st.subcapdata.emplace(50, chunk({10, 90, 30}, {5, 45, 5}));
    st.trenddata.emplace(40, with_k(70, 70));
    st.trenddata.emplace(40, with_k(70, 70));
    st.trenddata.emplace(50, with_k(40, 80));
    st.trenddata.emplace(50, with_k(44, 84));
    const trendseries before = st.trenddata;

    stochosc(st, 7);

    // %K: (30 - 10) / 80 -> 25; (5 - 5) / 40 -> 0. D window from 20: the four records and the
    // temporary one: ceil((70 + 70 + 40 + 44 + 25) / 5) = ceil(49.8) = 50; ceil((70 + 70 + 80
    // + 84 + 0) / 5) = ceil(60.8) = 61.
    EXPECT_EQ(st.oscdata.kupl, 25);
    EXPECT_EQ(st.oscdata.kdwn, 0);
    EXPECT_EQ(st.oscdata.dupl, 50);
    EXPECT_EQ(st.oscdata.ddwn, 61);
    EXPECT_TRUE(same_series(st.trenddata, before)) << "trenddata changed";
}

TEST_F(StochoscTest, WritesOnlyItsFourFields) {
    cfg.stochint = 2;
    cfg.stochintd = 1;
    st.subcapdata.emplace(20, chunk({100, 500, 300}, {10, 20, 20}));
    st.subcapdata.emplace(30, chunk({200, 400, 250}, {5, 15, 15}));
    st.oscdata = patterned();
    const trendind before = st.oscdata;

    stochosc(st, 3);

    EXPECT_TRUE(test::only_changed(before, st.oscdata, &trendind::kupl, &trendind::kdwn,
                                   &trendind::dupl, &trendind::ddwn))
        << "a field outside the oscillator changed";
    EXPECT_EQ(st.oscdata.kupl, 38);
    EXPECT_EQ(st.oscdata.dupl, 38);
}

}  // namespace
}  // namespace trafcast
