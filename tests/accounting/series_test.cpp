// The ordering rules every step relies on when it walks a series, and the fresh-process state.
#include <cstring>
#include <vector>

#include "accounting/numeric.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::reset_state;
using test::st;

using test::Pipeline;

// Pins down how the three series in the shared state st order, copy and erase their records, then
// checks what reset_state puts back. The tests fill the series by hand and look at them through
// iterators, without passing a frame through the program. Expected walks and sizes are exact, so a
// test has to begin with empty series; leftover records would shift them. The last test dirties
// the state on purpose and compares it field by field after the reset.
class Series : public Pipeline {};

// Upload values of capdata in walk order.
std::vector<std::int32_t> walk_upl(capseries::const_iterator from) {
    // The second number of an inserted record is its upl, so {5, {0, 51}} adds 51 to the walk; a
    // walk from the end gives an empty vector.
    std::vector<std::int32_t> out;
    for (auto pos = from; pos != st.capdata.cend(); ++pos) out.push_back(pos->second.upl);
    return out;
}

TEST_F(Series, EqualKeysKeepInsertionOrderAmongAscendingKeys) {
    st.capdata.insert({5, {0, 51}});
    st.capdata.insert({7, {0, 70}});
    st.capdata.insert({5, {0, 52}});
    st.capdata.insert({3, {0, 30}});
    st.capdata.insert({5, {0, 53}});

    EXPECT_EQ(walk_upl(st.capdata.cbegin()), (std::vector<std::int32_t>{30, 51, 52, 53, 70}));
    // A walk from the lower-bound of 5 starts at the first record stored under 5.
    EXPECT_EQ(walk_upl(st.capdata.lower_bound(5)), (std::vector<std::int32_t>{51, 52, 53, 70}));
    // A key between two stored keys yields the next one up.
    EXPECT_EQ(walk_upl(st.capdata.lower_bound(6)), (std::vector<std::int32_t>{70}));
}

TEST_F(Series, LowerBoundBeyondTheLastKeyYieldsTheEnd) {
    st.capdata.insert({1, {1, 1}});
    st.capdata.insert({4, {4, 4}});
    st.subcapdata.insert({10, {}});
    st.trenddata.insert({10, st.oscdata});

    EXPECT_EQ(st.capdata.lower_bound(5), st.capdata.end());
    EXPECT_TRUE(walk_upl(st.capdata.lower_bound(5)).empty());
    EXPECT_EQ(st.subcapdata.lower_bound(11), st.subcapdata.end());
    // The only stored key is 10, so a search for int_max must come back as the end and not as the
    // last record.
    EXPECT_EQ(st.trenddata.lower_bound(int_max), st.trenddata.end());
    // Negative keys (a clock set back) order below zero.
    st.capdata.insert({-3, {0, -3}});
    EXPECT_EQ(st.capdata.begin()->first, -3);
}

TEST_F(Series, TwoRecordsUnderOneKeyLowerBoundFirstEraseBoth) {
    // The two records under 40 differ in smaupl, which is how the test tells which one an iterator
    // stands on.
    trendind first{};
    first.smaupl = 111;
    trendind second{};
    second.smaupl = 222;
    st.trenddata.insert({40, first});
    st.trenddata.insert({30, trendind{}});
    st.trenddata.insert({40, second});
    st.trenddata.insert({50, trendind{}});

    auto pos = st.trenddata.lower_bound(40);
    ASSERT_NE(pos, st.trenddata.end());
    EXPECT_EQ(pos->first, 40);
    EXPECT_EQ(pos->second.smaupl, 111);
    ++pos;
    ASSERT_NE(pos, st.trenddata.end());
    EXPECT_EQ(pos->second.smaupl, 222);

    // Erasing by key removes the whole group and returns its size: four records less the two under
    // 40 leave those under 30 and 50.
    EXPECT_EQ(st.trenddata.erase(40), 2u);
    EXPECT_EQ(st.trenddata.count(40), 0u);
    EXPECT_EQ(st.trenddata.size(), 2u);
    // Erasing an absent key changes nothing.
    EXPECT_EQ(st.trenddata.erase(45), 0u);
    EXPECT_EQ(st.trenddata.size(), 2u);
    EXPECT_EQ(st.trenddata.lower_bound(40)->first, 50);
}

TEST_F(Series, StoredRecordIsACopyOfTheWorkingRecord) {
    st.oscdata.smaupl = 1200;
    st.oscdata.kdwn = 40;
    st.oscdata.sqdevupl = 2.5;
    st.trenddata.insert({10, st.oscdata});

    st.oscdata.smaupl = 9;
    st.oscdata.kdwn = 99;
    st.oscdata.sqdevupl = 7.0;

    const trendind& stored = st.trenddata.find(10)->second;
    EXPECT_EQ(stored.smaupl, 1200);
    EXPECT_EQ(stored.kdwn, 40);
    EXPECT_DOUBLE_EQ(stored.sqdevupl, 2.5);
}

// trendind is 30 ints and 10 doubles with no padding, so an all-zero record is all-zero bytes.
static_assert(sizeof(trendind) == 30 * sizeof(std::int32_t) + 10 * sizeof(double));

bool all_zero(const trendind& r) {
    unsigned char zero[sizeof(trendind)] = {};
    // The byte comparison covers all 40 fields at once. It is stricter than == on doubles: -0.0
    // has its sign bit set and would fail.
    return std::memcmp(&r, zero, sizeof r) == 0;
}

TEST_F(Series, ResetStateGivesAFreshProcess) {
    // None of these five settings equals the 10 or 0 expected after the reset, so one that is left
    // alone shows up.
    test::set_settings({3, -4, 5, 6, 7});
    st.capdata.insert({1, {2, 3}});
    st.subcapdata.insert({10, {1, 2, 3, 4, 5, 6, 7, 8}});
    // Each int becomes 0x11111111 and each double a non-zero value, so a field the reset skips
    // fails all_zero.
    std::memset(&st.oscdata, 0x11, sizeof st.oscdata);
    st.trenddata.insert({10, st.oscdata});
    st.starttime = 1'700'000'000;
    st.livesec = 12;
    st.uplsecsum = 500;
    st.dwnsecsum = 600;
    st.chint = 1'700'000'020;
    st.secto = 2;
    st.sect = 1;
    cfg.slacksec = 17;
    st.chunkticks = 9;
    st.stochticks = 8;
    st.mavgticks = 7;
    st.latechunkticks = 3;
    st.latestochticks = 2;
    st.latemavgticks = 1;

    reset_state();

    EXPECT_EQ(cfg.chunkint, 10);
    EXPECT_EQ(cfg.mavgint, 0);
    EXPECT_EQ(cfg.stochint, 0);
    EXPECT_EQ(cfg.stochintd, 0);
    EXPECT_EQ(cfg.bollint, 0);
    EXPECT_TRUE(st.capdata.empty());
    EXPECT_TRUE(st.subcapdata.empty());
    EXPECT_TRUE(st.trenddata.empty());
    EXPECT_TRUE(all_zero(st.oscdata));
    EXPECT_EQ(st.starttime, 0);
    EXPECT_EQ(st.livesec, 0);
    EXPECT_EQ(st.uplsecsum, 0);
    EXPECT_EQ(st.dwnsecsum, 0);
    EXPECT_EQ(st.chint, 0);
    EXPECT_EQ(st.secto, 0);
    EXPECT_EQ(st.sect, 0);
    // Like chunkint, slacksec comes back to a non-zero value: 3600 in place of the 17 set above.
    EXPECT_EQ(cfg.slacksec, 3600);
    EXPECT_EQ(st.chunkticks, 0u);
    EXPECT_EQ(st.stochticks, 0u);
    EXPECT_EQ(st.mavgticks, 0u);
    EXPECT_EQ(st.latechunkticks, 0u);
    EXPECT_EQ(st.latestochticks, 0u);
    EXPECT_EQ(st.latemavgticks, 0u);
}

}  // namespace
}  // namespace trafcast
