// The ordering rules every step relies on when it walks a series, and the fresh-process state.
#include <cstring>
#include <vector>

#include "accounting/numeric.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::Pipeline;

class Series : public Pipeline {};

// Upload values of capdata in walk order.
std::vector<std::int32_t> walk_upl(capseries::const_iterator from) {
    std::vector<std::int32_t> out;
    for (auto pos = from; pos != capdata.cend(); ++pos) out.push_back(pos->second.upl);
    return out;
}

TEST_F(Series, EqualKeysKeepInsertionOrderAmongAscendingKeys) {
    capdata.insert({5, {0, 51}});
    capdata.insert({7, {0, 70}});
    capdata.insert({5, {0, 52}});
    capdata.insert({3, {0, 30}});
    capdata.insert({5, {0, 53}});

    EXPECT_EQ(walk_upl(capdata.cbegin()), (std::vector<std::int32_t>{30, 51, 52, 53, 70}));
    // A walk from the lower-bound of 5 starts at the first record stored under 5.
    EXPECT_EQ(walk_upl(capdata.lower_bound(5)), (std::vector<std::int32_t>{51, 52, 53, 70}));
    // A key between two stored keys yields the next one up.
    EXPECT_EQ(walk_upl(capdata.lower_bound(6)), (std::vector<std::int32_t>{70}));
}

TEST_F(Series, LowerBoundBeyondTheLastKeyYieldsTheEnd) {
    capdata.insert({1, {1, 1}});
    capdata.insert({4, {4, 4}});
    subcapdata.insert({10, {}});
    trenddata.insert({10, oscdata});

    EXPECT_EQ(capdata.lower_bound(5), capdata.end());
    EXPECT_TRUE(walk_upl(capdata.lower_bound(5)).empty());
    EXPECT_EQ(subcapdata.lower_bound(11), subcapdata.end());
    EXPECT_EQ(trenddata.lower_bound(int_max), trenddata.end());
    // Negative keys (a clock set back) order below zero.
    capdata.insert({-3, {0, -3}});
    EXPECT_EQ(capdata.begin()->first, -3);
}

TEST_F(Series, TwoRecordsUnderOneKeyLowerBoundFirstEraseBoth) {
    trendind first{};
    first.smaupl = 111;
    trendind second{};
    second.smaupl = 222;
    trenddata.insert({40, first});
    trenddata.insert({30, trendind{}});
    trenddata.insert({40, second});
    trenddata.insert({50, trendind{}});

    auto pos = trenddata.lower_bound(40);
    ASSERT_NE(pos, trenddata.end());
    EXPECT_EQ(pos->first, 40);
    EXPECT_EQ(pos->second.smaupl, 111);
    ++pos;
    ASSERT_NE(pos, trenddata.end());
    EXPECT_EQ(pos->second.smaupl, 222);

    EXPECT_EQ(trenddata.erase(40), 2u);
    EXPECT_EQ(trenddata.count(40), 0u);
    EXPECT_EQ(trenddata.size(), 2u);
    // Erasing an absent key changes nothing.
    EXPECT_EQ(trenddata.erase(45), 0u);
    EXPECT_EQ(trenddata.size(), 2u);
    EXPECT_EQ(trenddata.lower_bound(40)->first, 50);
}

TEST_F(Series, StoredRecordIsACopyOfTheWorkingRecord) {
    oscdata.smaupl = 1200;
    oscdata.kdwn = 40;
    oscdata.sqdevupl = 2.5;
    trenddata.insert({10, oscdata});

    oscdata.smaupl = 9;
    oscdata.kdwn = 99;
    oscdata.sqdevupl = 7.0;

    const trendind& stored = trenddata.find(10)->second;
    EXPECT_EQ(stored.smaupl, 1200);
    EXPECT_EQ(stored.kdwn, 40);
    EXPECT_DOUBLE_EQ(stored.sqdevupl, 2.5);
}

// trendind is 30 ints and 10 doubles with no padding, so an all-zero record is all-zero bytes.
static_assert(sizeof(trendind) == 30 * sizeof(std::int32_t) + 10 * sizeof(double));

bool all_zero(const trendind& r) {
    unsigned char zero[sizeof(trendind)] = {};
    return std::memcmp(&r, zero, sizeof r) == 0;
}

TEST_F(Series, ResetStateGivesAFreshProcess) {
    test::set_settings({3, -4, 5, 6, 7});
    capdata.insert({1, {2, 3}});
    subcapdata.insert({10, {1, 2, 3, 4, 5, 6, 7, 8}});
    std::memset(&oscdata, 0x11, sizeof oscdata);
    trenddata.insert({10, oscdata});
    starttime = 1'700'000'000;
    livesec = 12;
    uplsecsum = 500;
    dwnsecsum = 600;
    chint = 1'700'000'020;
    secto = 2;
    sect = 1;
    slacksec = 17;
    chunkticks = 9;
    stochticks = 8;
    mavgticks = 7;
    latechunkticks = 3;
    latestochticks = 2;
    latemavgticks = 1;

    reset_state();

    EXPECT_EQ(chunkint, 10);
    EXPECT_EQ(mavgint, 0);
    EXPECT_EQ(stochint, 0);
    EXPECT_EQ(stochintd, 0);
    EXPECT_EQ(bollint, 0);
    EXPECT_TRUE(capdata.empty());
    EXPECT_TRUE(subcapdata.empty());
    EXPECT_TRUE(trenddata.empty());
    EXPECT_TRUE(all_zero(oscdata));
    EXPECT_EQ(starttime, 0);
    EXPECT_EQ(livesec, 0);
    EXPECT_EQ(uplsecsum, 0);
    EXPECT_EQ(dwnsecsum, 0);
    EXPECT_EQ(chint, 0);
    EXPECT_EQ(secto, 0);
    EXPECT_EQ(sect, 0);
    EXPECT_EQ(slacksec, 3600);
    EXPECT_EQ(chunkticks, 0u);
    EXPECT_EQ(stochticks, 0u);
    EXPECT_EQ(mavgticks, 0u);
    EXPECT_EQ(latechunkticks, 0u);
    EXPECT_EQ(latestochticks, 0u);
    EXPECT_EQ(latemavgticks, 0u);
}

}  // namespace
}  // namespace trafcast
