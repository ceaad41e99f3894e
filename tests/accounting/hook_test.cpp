// The listener list of the frame hook: every listener told every frame's events in the order
// added, one taken off leaving the others, a full list refusing more.
#include "accounting/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounting/series.h"
#include "listeners/metrics.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::st;

using test::driven_now;

// What each call told, as "listener:events" with the events spelt out.
std::vector<std::string> told;

std::string spelt(const frame_events& e) {
    std::string s;
    if (e.closed) s += "closed ";
    if (e.chunk) s += "chunk ";
    if (e.stoch) s += "stoch ";
    if (e.mavg) s += "mavg ";
    return s;
}

template <int N>
void listener(void*, const station&, const frame_events& events) {
    told.push_back(std::to_string(N) + ":" + spelt(events));
}

class Listeners : public test::Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        told.clear();
        // Ticks every 2 seconds, all three kinds due together.
        test::set_settings({2, 1, 1, 1, 2});
    }
    void TearDown() override {
        for (listenfn l : {listener<1>, listener<2>, listener<3>, listener<4>, listener<5>})
            remove_listener(st, l, nullptr);
        Pipeline::TearDown();
    }
    // One upload frame at each offset from `from` to `to`.
    void frames(int from, int to) {
        for (int offset = from; offset <= to; ++offset) {
            driven_now = 1'700'000'000 + offset;
            packet_save(st, 100, true);
        }
    }
};

// A frame at every second: the first closes nothing; each later one closes the second before
// it; the ticks are due at every even offset from 2 on.
const char* const closed = "closed ";
const char* const ticked = "closed chunk stoch mavg ";

TEST_F(Listeners, TwoListenersAreBothToldEveryEventInTheOrderAdded) {
    ASSERT_TRUE(add_listener(st, listener<1>, nullptr));
    ASSERT_TRUE(add_listener(st, listener<2>, nullptr));
    frames(0, 4);
    const std::vector<std::string> want = {
        std::string("1:") + closed, std::string("2:") + closed, std::string("1:") + ticked,
        std::string("2:") + ticked, std::string("1:") + closed, std::string("2:") + closed,
        std::string("1:") + ticked, std::string("2:") + ticked,
    };
    EXPECT_EQ(told, want);
}

TEST_F(Listeners, RemovingOneLeavesTheOther) {
    ASSERT_TRUE(add_listener(st, listener<1>, nullptr));
    ASSERT_TRUE(add_listener(st, listener<2>, nullptr));
    ASSERT_TRUE(add_listener(st, listener<3>, nullptr));
    frames(0, 1);
    EXPECT_TRUE(remove_listener(st, listener<2>, nullptr));
    EXPECT_FALSE(remove_listener(st, listener<2>, nullptr)) << "no longer on the list";
    EXPECT_FALSE(remove_listener(st, listener<4>, nullptr)) << "never on it";
    frames(2, 2);
    EXPECT_EQ(told,
              (std::vector<std::string>{std::string("1:") + closed, std::string("2:") + closed,
                                        std::string("3:") + closed, std::string("1:") + ticked,
                                        std::string("3:") + ticked}));
    // A listener added again goes to the end.
    told.clear();
    ASSERT_TRUE(add_listener(st, listener<2>, nullptr));
    frames(3, 3);
    EXPECT_EQ(told,
              (std::vector<std::string>{std::string("1:") + closed, std::string("3:") + closed,
                                        std::string("2:") + closed}));
    // The last one gone: nobody is told, and the run's own files go on.
    EXPECT_TRUE(remove_listener(st, listener<1>, nullptr));
    EXPECT_TRUE(remove_listener(st, listener<3>, nullptr));
    EXPECT_TRUE(remove_listener(st, listener<2>, nullptr));
    EXPECT_EQ(st.listening, 0u);
    told.clear();
    frames(4, 5);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(lines("alltrafic.txt").size(), 5u);
}

TEST_F(Listeners, AFullListRefusesMoreAndKeepsItsListeners) {
    static_assert(max_listeners == 4, "the table below adds one more than fit");
    for (listenfn l : {listener<1>, listener<2>, listener<3>, listener<4>})
        ASSERT_TRUE(add_listener(st, l, nullptr));
    EXPECT_FALSE(add_listener(st, listener<5>, nullptr)) << "the list is full";
    frames(0, 1);
    EXPECT_EQ(told,
              (std::vector<std::string>{std::string("1:") + closed, std::string("2:") + closed,
                                        std::string("3:") + closed, std::string("4:") + closed}));
    // Room again once one is taken off.
    ASSERT_TRUE(remove_listener(st, listener<1>, nullptr));
    EXPECT_TRUE(add_listener(st, listener<5>, nullptr));
}

// The metrics file is one listener among others: it no longer displaces one added before it,
// and its end takes off only itself.
TEST_F(Listeners, TheMetricsFileListensBesideAnother) {
    ASSERT_TRUE(add_listener(st, listener<1>, nullptr));
    metrics_file metrics;
    start_metrics(st, metrics, "m.prom", "eth0", "02:00:00:00:00:01");
    frames(0, 2);
    stop_metrics(st, metrics);
    frames(3, 3);
    EXPECT_EQ(told,
              (std::vector<std::string>{std::string("1:") + closed, std::string("1:") + ticked,
                                        std::string("1:") + closed}));
    const std::string text = file_text("m.prom");
    EXPECT_NE(text.find("trafcast_frames_total{interface=\"eth0\",station=\"02:00:00:00:00:01\","
                        "direction=\"upload\"} 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("trafcast_capturing{interface=\"eth0\",station=\"02:00:00:00:00:01\"} 0\n"),
              std::string::npos);
}

TEST_F(Listeners, NoListenerOrTheSameOneTwiceIsRefused) {
    EXPECT_FALSE(add_listener(st, nullptr, nullptr));
    ASSERT_TRUE(add_listener(st, listener<1>, nullptr));
    EXPECT_FALSE(add_listener(st, listener<1>, nullptr)) << "told once per frame, not twice";
    frames(0, 1);
    EXPECT_EQ(told, std::vector<std::string>{std::string("1:") + closed});
}

}  // namespace
}  // namespace trafcast
