// bollinger_test.cpp: squared deviation, standard deviation and bands, and the Bollinger copy
// that the step leaves in trenddata.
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

// Only the last second enters the deviation.
subrange chunk_ending(std::int32_t lastupl, std::int32_t lastdwn) {
    return test::chunk_record({lastupl, 3, 999999, 4444}, {lastdwn, 3, 999999, 4444});
}

trendind with_sqdev(double upl, double dwn) {
    trendind r = patterned();
    r.sqdevupl = upl;
    r.sqdevdwn = dwn;
    return r;
}

class BollingerTest : public test::Pipeline {
  protected:
    void SetUp() override {
        test::Pipeline::SetUp();
        cfg.chunkint = 10;
    }
};

TEST_F(BollingerTest, DeviationAndBands) {
    struct Earlier {
        std::int32_t key;
        double upl, dwn;
    };
    struct Case {
        const char* name;
        std::int32_t bollint;
        std::int32_t smaupl, smadwn;
        bool chunk;  // a chunk record under the tick's key
        std::int32_t lastupl, lastdwn;
        std::vector<Earlier> boundaries;  // each stored twice, as a moving-average tick does
        double sqdevupl, sqdevdwn;
        std::int32_t sdupl, sddwn, bandhiupl, bandhidwn, bandloupl, bandlodwn;
    };
    // The tick is chunk index 4, key 40. The count starts at 1 and the walk adds the
    // provisional record, so a first tick divides by 2: ceil(sqrt(100 / 2)) = 8.
    const Case cases[] = {
        {.name = "first tick, deviations +10 and -10",
         .bollint = 3,
         .smaupl = 100,
         .smadwn = 1000,
         .chunk = true,
         .lastupl = 110,
         .lastdwn = 990,
         .boundaries = {},
         .sqdevupl = 100.0,
         .sqdevdwn = 100.0,
         .sdupl = 8,
         .sddwn = 8,
         .bandhiupl = 108,
         .bandhidwn = 1008,
         .bandloupl = 92,
         .bandlodwn = 992},
        // (2 * 400 + 100) / 4 = 225 -> 15; (2 * 2500 + 0) / 4 = 1250 -> 35.4 -> 36.
        {.name = "one earlier boundary in the window",
         .bollint = 2,
         .smaupl = 100,
         .smadwn = 1000,
         .chunk = true,
         .lastupl = 110,
         .lastdwn = 1000,
         .boundaries = {{20, 1e6, 1e6}, {30, 400.0, 2500.0}},
         .sqdevupl = 100.0,
         .sqdevdwn = 0.0,
         .sdupl = 15,
         .sddwn = 36,
         .bandhiupl = 115,
         .bandhidwn = 1036,
         .bandloupl = 85,
         .bandlodwn = 964},
        // 100000^2 = 1e10 is far beyond 32 bits; ceil(sqrt(5e9)) = 70711. The download
        // deviation 2147483647 - (-2147483648) = 4294967295 squares to 1.8446744065119617e19;
        // its standard deviation 3037000500 clamps to the int maximum.
        {.name = "huge deviations",
         .bollint = 3,
         .smaupl = 0,
         .smadwn = int_min,
         .chunk = true,
         .lastupl = 100000,
         .lastdwn = int_max,
         .boundaries = {},
         .sqdevupl = 1e10,
         .sqdevdwn = 4294967295.0 * 4294967295.0,
         .sdupl = 70711,
         .sddwn = int_max,
         .bandhiupl = 70711,
         .bandhidwn = -1,
         .bandloupl = -70711,
         .bandlodwn = int_min},
        // d = -2147483000: sd = ceil(sqrt(4.611683235289e18 / 2)) = 1518499792;
        // 2147483000 + 1518499792 saturates high, -2147483000 - 1518499792 low.
        {.name = "bands saturate at the int limits",
         .bollint = 3,
         .smaupl = 2147483000,
         .smadwn = -2147483000,
         .chunk = true,
         .lastupl = 0,
         .lastdwn = 0,
         .boundaries = {},
         .sqdevupl = 4611683235289000000.0,
         .sqdevdwn = 4611683235289000000.0,
         .sdupl = 1518499792,
         .sddwn = 1518499792,
         .bandhiupl = int_max,
         .bandhidwn = -628983208,
         .bandloupl = 628983208,
         .bandlodwn = int_min},
        // The same with the directions swapped: the download upper band saturates high and
        // the upload lower band low.
        {.name = "bands saturate at the int limits, mirrored",
         .bollint = 3,
         .smaupl = -2147483000,
         .smadwn = 2147483000,
         .chunk = true,
         .lastupl = 0,
         .lastdwn = 0,
         .boundaries = {},
         .sqdevupl = 4611683235289000000.0,
         .sqdevdwn = 4611683235289000000.0,
         .sdupl = 1518499792,
         .sddwn = 1518499792,
         .bandhiupl = -628983208,
         .bandhidwn = int_max,
         .bandloupl = int_min,
         .bandlodwn = 628983208},
        {.name = "bollint 0 walks nothing",
         .bollint = 0,
         .smaupl = 100,
         .smadwn = 1000,
         .chunk = true,
         .lastupl = 110,
         .lastdwn = 990,
         .boundaries = {{30, 400.0, 400.0}},
         .sqdevupl = 100.0,
         .sqdevdwn = 100.0,
         .sdupl = 0,
         .sddwn = 0,
         .bandhiupl = 100,
         .bandhidwn = 1000,
         .bandloupl = 100,
         .bandlodwn = 1000},
        {.name = "negative bollint walks nothing",
         .bollint = -2,
         .smaupl = 100,
         .smadwn = 1000,
         .chunk = true,
         .lastupl = 110,
         .lastdwn = 990,
         .boundaries = {{30, 400.0, 400.0}},
         .sqdevupl = 100.0,
         .sqdevdwn = 100.0,
         .sdupl = 0,
         .sddwn = 0,
         .bandhiupl = 100,
         .bandhidwn = 1000,
         .bandloupl = 100,
         .bandlodwn = 1000},
        {.name = "bollint 1 walks the tick's own key",
         .bollint = 1,
         .smaupl = 100,
         .smadwn = 1000,
         .chunk = true,
         .lastupl = 110,
         .lastdwn = 990,
         .boundaries = {{30, 400.0, 400.0}},
         .sqdevupl = 100.0,
         .sqdevdwn = 100.0,
         .sdupl = 8,
         .sddwn = 8,
         .bandhiupl = 108,
         .bandhidwn = 1008,
         .bandloupl = 92,
         .bandlodwn = 992},
        // Last taken as 0: 30^2 = 900 -> ceil(sqrt(450)) = 22.
        {.name = "no chunk record under the key",
         .bollint = 3,
         .smaupl = 30,
         .smadwn = 0,
         .chunk = false,
         .lastupl = 0,
         .lastdwn = 0,
         .boundaries = {},
         .sqdevupl = 900.0,
         .sqdevdwn = 0.0,
         .sdupl = 22,
         .sddwn = 0,
         .bandhiupl = 52,
         .bandhidwn = 0,
         .bandloupl = 8,
         .bandlodwn = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st.trenddata.clear();
        st.subcapdata.clear();
        cfg.bollint = c.bollint;
        // A chunk before the key must not be mistaken for this boundary's.
        st.subcapdata.emplace(30, chunk_ending(7000000, 7000000));
        if (c.chunk) st.subcapdata.emplace(40, chunk_ending(c.lastupl, c.lastdwn));
        for (const auto& e : c.boundaries) {
            st.trenddata.emplace(e.key, with_sqdev(e.upl, e.dwn));
            st.trenddata.emplace(e.key, with_sqdev(e.upl, e.dwn));
        }
        st.oscdata = patterned();
        st.oscdata.smaupl = c.smaupl;
        st.oscdata.smadwn = c.smadwn;

        bollinger(st, 4);

        EXPECT_EQ(st.oscdata.sqdevupl, c.sqdevupl);
        EXPECT_EQ(st.oscdata.sqdevdwn, c.sqdevdwn);
        EXPECT_EQ(st.oscdata.sdupl, c.sdupl);
        EXPECT_EQ(st.oscdata.sddwn, c.sddwn);
        EXPECT_EQ(st.oscdata.bandhiupl, c.bandhiupl);
        EXPECT_EQ(st.oscdata.bandhidwn, c.bandhidwn);
        EXPECT_EQ(st.oscdata.bandloupl, c.bandloupl);
        EXPECT_EQ(st.oscdata.bandlodwn, c.bandlodwn);
        // The Bollinger copy: one record under the key, equal to oscdata on return.
        ASSERT_EQ(st.trenddata.count(40), 1u);
        EXPECT_EQ(std::memcmp(&st.trenddata.find(40)->second, &st.oscdata, sizeof st.oscdata), 0);
        EXPECT_EQ(st.trenddata.size(), 1 + 2 * c.boundaries.size());
    }
}

TEST_F(BollingerTest, RecordsUnderTheKeyCountAndAreReplacedByOne) {
    cfg.bollint = 1;
    st.subcapdata.emplace(40, chunk_ending(110, 1010));
    st.trenddata.emplace(30, with_sqdev(1e6, 1e6));
    st.trenddata.emplace(40, with_sqdev(400.0, 0.0));
    st.trenddata.emplace(40, with_sqdev(400.0, 0.0));
    st.trenddata.emplace(40, with_sqdev(400.0, 0.0));
    st.oscdata.smaupl = 100;
    st.oscdata.smadwn = 1000;

    bollinger(st, 4);

    // Three old records and the provisional one: (3 * 400 + 100) / 5 = 260 -> 16.1 -> 17;
    // download 100 / 5 = 20 -> 4.5 -> 5.
    EXPECT_EQ(st.oscdata.sdupl, 17);
    EXPECT_EQ(st.oscdata.sddwn, 5);
    ASSERT_EQ(st.trenddata.count(40), 1u);
    EXPECT_EQ(std::memcmp(&st.trenddata.find(40)->second, &st.oscdata, sizeof st.oscdata), 0);
    EXPECT_EQ(st.trenddata.count(30), 1u);
}

TEST_F(BollingerTest, WritesOnlyItsEightFields) {
    cfg.bollint = 2;
    st.subcapdata.emplace(40, chunk_ending(110, 990));
    st.oscdata = patterned();
    st.oscdata.smaupl = 100;
    st.oscdata.smadwn = 1000;
    const trendind before = st.oscdata;

    bollinger(st, 4);

    EXPECT_TRUE(test::only_changed(before, st.oscdata, &trendind::sqdevupl, &trendind::sqdevdwn,
                                   &trendind::sdupl, &trendind::sddwn, &trendind::bandhiupl,
                                   &trendind::bandhidwn, &trendind::bandloupl,
                                   &trendind::bandlodwn))
        << "a field outside the Bollinger step changed";
    EXPECT_EQ(st.oscdata.bandhiupl, 108);
}

}  // namespace
}  // namespace trafcast
