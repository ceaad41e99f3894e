// Chunk aggregation: the chunk record condensed from the per-second records of a window, its
// line in "zintr.txt" and the opening text of its console line.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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

// Feeds hand-made per-second records to chunker and checks its three outputs: the record in
// st.subcapdata, the line in zintr.txt and the console text. store fills st.capdata, chunker(st,
// t) condenses the window that starts at t - chunkint, and record_at and text make the result
// comparable. The tests share st, cfg and the files of the working directory, so the table of
// windows clears them between its cases. The later tests cover repeated ticks, an old file, and a
// file that cannot be opened or written.
struct Second {
    std::int32_t key, upl, dwn;
};

// Puts the eight numbers into one string, so a single comparison covers the record and a failure
// shows it whole, upload before download.
std::string text(const subrange& r) {
    return "last " + std::to_string(r.lastupl) + "/" + std::to_string(r.lastdwn) + " min " +
           std::to_string(r.minupl) + "/" + std::to_string(r.mindwn) + " max " +
           std::to_string(r.maxupl) + "/" + std::to_string(r.maxdwn) + " avg " +
           std::to_string(r.avgupl) + "/" + std::to_string(r.avgdwn);
}

class Chunker : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        // The first value is chunkint, so a tick at t starts its window at t - 2 unless a test
        // sets cfg.chunkint itself.
        test::set_settings({2, 5, 3, 1, 2});
    }
    static void store(const std::vector<Second>& seconds) {
        // dualint takes the download first, while Second lists the upload first: {2, 100, 50} is
        // stored as dualint{50, 100}. Without the swap the directions would change places in the
        // expectations.
        for (const auto& s : seconds) st.capdata.insert({s.key, dualint{s.dwn, s.upl}});
    }
    // Null stands for no record and also for several under t, so a test that gets a pointer knows
    // the record is the only one. The pointer leads into st.subcapdata and must not be used after
    // that record is gone.
    static const subrange* record_at(std::int32_t t) {
        if (st.subcapdata.count(t) != 1) return nullptr;
        return &st.subcapdata.find(t)->second;
    }
};

struct WindowCase {
    const char* name;
    std::int32_t chunkint, t;
    std::vector<Second> seconds;
    subrange want;  // last, min, max, avg; upload before download
};

// The minimum starts from this value and can only be lowered. Uploads of 150000000, 200000000 and
// 100000001 are all above it, so their reported minimum is 100000000.
constexpr std::int32_t floor_min = 100000000;

TEST_F(Chunker, Window) {
    // In the last case t - 10 is below the 32-bit range and wraps to int_max - 8. Key int_max - 7
    // is past that start and counts, key 0 lies before it and does not. In the case of the walk
    // through the end, key 6 counts although t is 4: (10 + 30) / 2 gives 20.
    const WindowCase cases[] = {
        {"worked example: 121 / 3 drops the remainder",
         2,
         4,
         {{2, 100, 50}, {3, 300, 1}, {4, 200, 70}},
         {200, 70, 100, 1, 300, 70, 200, 40}},
        {"t - chunkint counts, t - chunkint - 1 does not",
         2,
         4,
         {{1, 1000, 1000}, {2, 10, 20}, {4, 30, 40}},
         {30, 40, 10, 20, 30, 40, 20, 30}},
        {"minimum starts at the 100000000 floor",
         2,
         4,
         {{2, 150000000, 5}, {3, 200000000, 6}, {4, 100000001, 7}},
         {100000001, 7, floor_min, 5, 200000000, 7, 150000000, 6}},
        {"a direction without traffic is all zero",
         2,
         4,
         {{2, 5, 0}, {3, 7, 0}},
         {7, 0, 5, 0, 7, 0, 6, 0}},
        {"missing seconds are not counted as zero",
         10,
         10,
         {{9, 100, 0}, {10, 300, 0}},
         {300, 0, 100, 0, 300, 0, 200, 0}},
        {"means truncate: 5 / 2 and 3 / 2", 2, 4, {{3, 2, 1}, {4, 3, 2}}, {3, 2, 2, 1, 3, 2, 2, 1}},
        {"the walk runs through the end of the series",
         2,
         4,
         {{3, 10, 10}, {6, 30, 30}},
         {30, 30, 10, 10, 30, 30, 20, 20}},
        {"records under one key count in insertion order",
         2,
         4,
         {{3, 10, 1}, {3, 20, 2}},
         {20, 2, 10, 1, 20, 2, 15, 1}},
        {"three seconds of 2000000000: the sum needs 64 bits",
         2,
         4,
         {{2, 2000000000, 0}, {3, 2000000000, 0}, {4, 2000000000, 0}},
         {2000000000, 0, floor_min, 0, 2000000000, 0, 2000000000, 0}},
        {"values at the int limit",
         1,
         5,
         {{4, int_max, int_max}, {5, int_max, int_max - 1}},
         {int_max, int_max - 1, floor_min, floor_min, int_max, int_max, int_max, int_max - 1}},
        {"window start wraps as a 32-bit subtraction",
         10,
         int_min + 1,
         {{0, 1000, 1000}, {int_max - 7, 7, 9}},
         {7, 9, 7, 9, 7, 9, 7, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        // chunker appends to the file, so a line left by the case before would break the exact
        // comparison below.
        std::remove("zintr.txt");
        // Called for its effect: it drops what was printed so far, and the check below sees this
        // case's text alone.
        console_text();
        cfg.chunkint = c.chunkint;
        store(c.seconds);

        chunker(st, c.t);

        ASSERT_EQ(st.subcapdata.size(), 1u);
        const subrange* got = record_at(c.t);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(text(*got), text(c.want));
        const std::string t = std::to_string(c.t);
        EXPECT_EQ(file_text("zintr.txt"), t + " " + std::to_string(c.want.avgupl) + " " +
                                              std::to_string(c.want.avgdwn) + "\n");
        // The two bytes are a no-break space in UTF-8. No newline follows, since the console line
        // is continued.
        EXPECT_EQ(console_text(), "Cas " + t + "\xC2\xA0");
        // The per-second series is read, never changed.
        EXPECT_EQ(st.capdata.size(), c.seconds.size());
    }
}

// Key 1 lies before the start at 8, so there is nothing to divide by. The means must come out as
// 0, and the record, the file line and the console text are still due.
TEST_F(Chunker, EmptyWindowGivesZeroMeans) {
    store({{1, 500, 600}});
    chunker(st, 10);  // window starts at 8
    const subrange* got = record_at(10);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->avgupl, 0);
    EXPECT_EQ(got->avgdwn, 0);
    EXPECT_EQ(lines("zintr.txt"), std::vector<std::string>{"10 0 0"});
    EXPECT_EQ(console_text(), "Cas 10\xC2\xA0");
}

TEST_F(Chunker, ConsoleTextsRunOnOneLineAndFileGrowsByOneLinePerCall) {
    store({{1, 10, 1}, {2, 20, 2}, {3, 30, 3}, {4, 40, 4}});
    chunker(st, 2);
    chunker(st, 4);
    EXPECT_EQ(console_text(),
              "Cas 2\xC2\xA0"
              "Cas 4\xC2\xA0");
    // Tick 2 walks keys 0..4 (through the end): 100 / 4 and 10 / 4; tick 4 walks 2..4.
    EXPECT_EQ(file_text("zintr.txt"), "2 25 2\n4 30 3\n");
    EXPECT_EQ(st.subcapdata.size(), 2u);
}

TEST_F(Chunker, SecondRecordUnderTheSameKeyGoesAfterTheFirst) {
    store({{3, 10, 1}});
    chunker(st, 4);
    st.capdata.insert({4, dualint{3, 50}});
    chunker(st, 4);
    ASSERT_EQ(st.subcapdata.count(4), 2u);
    // Records under one key keep their order of insertion, so lower_bound gives the first call's
    // record. The second call sees both seconds: (10 + 50) / 2 is 30 and (1 + 3) / 2 is 2.
    auto pos = st.subcapdata.lower_bound(4);
    EXPECT_EQ(pos->second.avgupl, 10);
    ++pos;
    EXPECT_EQ(pos->second.avgupl, 30);
    EXPECT_EQ(pos->second.avgdwn, 2);
}

TEST_F(Chunker, ExistingZintrIsKept) {
    {
        std::ofstream old("zintr.txt");
        // The second line is not in the format of the file, which shows that old content is kept
        // without being understood.
        old << "10 1 2\nearlier run\n";
    }
    store({{2, 100, 50}, {3, 300, 1}, {4, 200, 70}});
    chunker(st, 4);
    EXPECT_EQ(file_text("zintr.txt"), "10 1 2\nearlier run\n4 200 40\n");
}

TEST_F(Chunker, UnopenableZintrLosesTheLineOnly) {
    // A directory under that name makes opening it for writing fail, whatever rights the test runs
    // with.
    std::filesystem::create_directory("zintr.txt");
    store({{2, 100, 50}, {3, 300, 1}, {4, 200, 70}});
    chunker(st, 4);
    ASSERT_NE(record_at(4), nullptr);
    EXPECT_EQ(record_at(4)->avgupl, 200);
    EXPECT_EQ(console_text(), "Cas 4\xC2\xA0");

    // The next call tries the file again.
    std::filesystem::remove("zintr.txt");
    // The window now starts at 4 and holds key 4 alone, hence 200 and 70. The line of tick 4 is
    // not made up for.
    chunker(st, 6);
    EXPECT_EQ(lines("zintr.txt"), std::vector<std::string>{"6 200 70"});
}

// A line that cannot be written whole leaves the file as it was: with the file size limited to
// two bytes past the old content, "4 200 40\n" would otherwise leave "4 " behind.
TEST_F(Chunker, LineIsWrittenWholeOrNotAtAll) {
    {
        std::ofstream old("zintr.txt");
        old << "old\n";
    }
    store({{2, 100, 50}, {3, 300, 1}, {4, 200, 70}});

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process; ignored, it lets the write past the limit fail with an
    // error that chunker can handle.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    // Four bytes of "old\n" and two more. Just the soft limit is lowered, so it can be raised
    // again without privileges.
    tight.rlim_cur = 6;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    chunker(st, 4);
    // Limit and handler are put back before anything is asserted, because a failed ASSERT leaves
    // the test at once and the tight limit would then hit the tests after it.
    const int restored = setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_EQ(restored, 0);

    EXPECT_EQ(file_text("zintr.txt"), "old\n");
    ASSERT_NE(record_at(4), nullptr);

    chunker(st, 6);
    EXPECT_EQ(file_text("zintr.txt"), "old\n6 200 70\n");
}

}  // namespace
}  // namespace trafcast
