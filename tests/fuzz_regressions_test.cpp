// Inputs the pipeline fuzzer (tests/fuzz) found faults with, kept as plain cases: each runs a
// few seconds of frames through the whole chain and checks that accounting is intact. Under the
// sanitized build (scripts/test) the same cases also prove the arithmetic has no undefined
// behaviour.
#include <cstdint>
#include <string>
#include <vector>

#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::reset_state;
using test::st;

using test::driven_now;
using test::Pipeline;

struct extreme_settings {
    const char* what;
    test::settings s;
};

class FuzzRegressions : public Pipeline {};

// Settings at the int limits make the reach of the history windows (chunk length times the
// longest window in chunks) far larger than 64 bits hold when multiplied naively. The series
// must keep every record then, and no overflow may happen on the way.
TEST_F(FuzzRegressions, WindowReachBeyondSixtyFourBitsKeepsEveryRecord) {
    const std::int32_t max = 2147483647, min = -2147483647 - 1;
    const std::vector<extreme_settings> cases = {
        {"all at the maximum", {max, max, max, max, max}},
        {"%D window at the minimum", {max, 0, max, min, 1}},
        {"all at the minimum", {min, min, min, min, min}},
        {"huge chunks, long %D", {min, 3, max, max, min}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        test::set_settings(c.s);
        const std::int64_t start = driven_now;

        // Second 0: 100 up; second 1: 50 down; second 2: 30 up.
        packet_save(st, 100, true);
        driven_now = start + 1;
        packet_save(st, 50, false);
        driven_now = start + 2;
        packet_save(st, 30, true);
        driven_now = start;

        // Second 0 closes at second 1, second 1 at 2, each with its own frame alone.
        ASSERT_EQ(st.capdata.size(), 2u);
        auto it = st.capdata.begin();
        EXPECT_EQ(it->first, 1);
        EXPECT_EQ(it->second.upl, 100);
        EXPECT_EQ(it->second.dwn, 0);
        ++it;
        EXPECT_EQ(it->first, 2);
        EXPECT_EQ(it->second.upl, 0);
        EXPECT_EQ(it->second.dwn, 50);
        EXPECT_EQ(st.livesec, 2);
        EXPECT_EQ(st.uplsecsum, 30);
        EXPECT_EQ(st.dwnsecsum, 0);
    }
    const std::vector<std::string> expected = {"0 0 100", "1 50 0", "0 0 100", "1 50 0",
                                               "0 0 100", "1 50 0", "0 0 100", "1 50 0"};
    EXPECT_EQ(lines("alltrafic.txt"), expected);
}

}  // namespace
}  // namespace trafcast
