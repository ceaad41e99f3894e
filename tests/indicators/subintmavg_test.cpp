// subintmavg_test.cpp: the simple and exponential moving averages of the chunk means.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "accounting/numeric.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::reset_state;
using test::st;

using test::patterned;

// Only the means enter the moving averages; the rest is noise that must not.
subrange chunk_with_means(std::int32_t upl, std::int32_t dwn) {
    return test::chunk_record({77777, 1, 99999, upl}, {66666, 2, 88888, dwn});
}

trendind with_ema(std::int32_t upl, std::int32_t dwn) {
    trendind r = patterned();
    r.emaupl = upl;
    r.emadwn = dwn;
    return r;
}

class SubintmavgTest : public test::Pipeline {};

struct Case {
    const char* name;
    std::int32_t stochint;
    std::vector<std::pair<std::int32_t, std::int32_t>> means;  // (upload, download), oldest first
    bool earlier_record;                                       // an indicator record at S
    std::int32_t prevupl, prevdwn;                             // its emaupl, emadwn
    std::int32_t smaupl, smadwn, emaupl, emadwn;
};

// Expected values from the moving-average formulas, e.g. stochint 3: alpha = 2/7,
// W = 1200 + 900 (5/7) + 1500 (5/7)^2 = 2608.163, E = W alpha + (5/7)^4 1000 = 1005.497.
const Case cases[] = {
    {.name = "three chunks with an earlier average",
     .stochint = 3,
     .means = {{1200, 30}, {900, 60}, {1500, 90}},
     .earlier_record = true,
     .prevupl = 1000,
     .prevdwn = 50,
     .smaupl = 1200,
     .smadwn = 60,
     .emaupl = 1005,
     .emadwn = 46},
    {.name = "three chunks without an earlier average",
     .stochint = 3,
     .means = {{1200, 30}, {900, 60}, {1500, 90}},
     .earlier_record = false,
     .prevupl = 0,
     .prevdwn = 0,
     .smaupl = 1200,
     .smadwn = 60,
     .emaupl = 745,
     .emadwn = 33},
    {.name = "stochint 1 is the newest chunk alone",
     .stochint = 1,
     .means = {{1000, 7}},
     .earlier_record = false,
     .prevupl = 0,
     .prevdwn = 0,
     .smaupl = 1000,
     .smadwn = 7,
     .emaupl = 666,
     .emadwn = 4},
    {.name = "order counts: rising",
     .stochint = 2,
     .means = {{100, 201}, {201, 100}},
     .earlier_record = false,
     .prevupl = 0,
     .prevdwn = 0,
     .smaupl = 150,
     .smadwn = 150,
     .emaupl = 88,
     .emadwn = 104},
    {.name = "order counts: falling",
     .stochint = 2,
     .means = {{201, 100}, {100, 201}},
     .earlier_record = false,
     .prevupl = 0,
     .prevdwn = 0,
     .smaupl = 150,
     .smadwn = 150,
     .emaupl = 104,
     .emadwn = 88},
    {.name = "empty window decays the earlier average",
     .stochint = 3,
     .means = {},
     .earlier_record = true,
     .prevupl = 1000,
     .prevdwn = 300,
     .smaupl = 0,
     .smadwn = 0,
     .emaupl = 714,
     .emadwn = 214},
    {.name = "sums beyond 32 bits give the true mean",
     .stochint = 2,
     .means = {{int_max, int_min}, {int_max, int_min}},
     .earlier_record = false,
     .prevupl = 0,
     .prevdwn = 0,
     .smaupl = int_max,
     .smadwn = int_min,
     .emaupl = 1374389534,
     .emadwn = -1374389534},
};

TEST_F(SubintmavgTest, AveragesOfTheWindow) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        cfg.chunkint = 10;
        cfg.stochint = c.stochint;
        const std::int32_t t = 100;                            // the tick's offset
        const std::int32_t b = t - c.stochint * cfg.chunkint;  // what the scheduler passes
        const std::int32_t s = b + cfg.chunkint;               // the window start
        // The window's chunks sit on the boundaries that end at t.
        std::int32_t key = t - static_cast<std::int32_t>(c.means.size() - 1) * cfg.chunkint;
        for (const auto& [upl, dwn] : c.means) {
            st.subcapdata.emplace(key, chunk_with_means(upl, dwn));
            key += cfg.chunkint;
        }
        // A chunk and an indicator record just before the window must not count.
        st.subcapdata.emplace(s - cfg.chunkint, chunk_with_means(1000000, 1000000));
        st.trenddata.emplace(s - cfg.chunkint, with_ema(500000, 500000));
        if (c.earlier_record) {
            // Two records under the window start: the first one stored is the one read.
            st.trenddata.emplace(s, with_ema(c.prevupl, c.prevdwn));
            st.trenddata.emplace(s, with_ema(400000, 400000));
            st.trenddata.emplace(s + cfg.chunkint, with_ema(300000, 300000));
        }
        st.oscdata = patterned();
        const trendind before = st.oscdata;

        subintmavg(st, b);

        EXPECT_EQ(st.oscdata.smaupl, c.smaupl);
        EXPECT_EQ(st.oscdata.smadwn, c.smadwn);
        EXPECT_EQ(st.oscdata.emaupl, c.emaupl);
        EXPECT_EQ(st.oscdata.emadwn, c.emadwn);
        EXPECT_TRUE(test::only_changed(before, st.oscdata, &trendind::smaupl, &trendind::smadwn,
                                       &trendind::emaupl, &trendind::emadwn))
            << "a field outside the moving averages changed";
    }
}

TEST_F(SubintmavgTest, LeavesTheSeriesAlone) {
    cfg.chunkint = 10;
    cfg.stochint = 2;
    st.subcapdata.emplace(20, chunk_with_means(100, 200));
    st.subcapdata.emplace(30, chunk_with_means(300, 400));
    st.trenddata.emplace(20, with_ema(150, 260));
    st.trenddata.emplace(20, with_ema(150, 260));

    subintmavg(st, 10);

    EXPECT_EQ(st.subcapdata.size(), 2u);
    EXPECT_EQ(st.trenddata.size(), 2u);
    // alpha = 0.4: W = 100 + 300 * 0.6 = 280, E = 280 * 0.4 + 0.6^3 * 150 = 144.4.
    EXPECT_EQ(st.oscdata.smaupl, 200);
    EXPECT_EQ(st.oscdata.emaupl, 144);
    // W = 200 + 400 * 0.6 = 440, E = 440 * 0.4 + 0.216 * 260 = 232.16.
    EXPECT_EQ(st.oscdata.smadwn, 300);
    EXPECT_EQ(st.oscdata.emadwn, 232);
}

}  // namespace
}  // namespace trafcast
