// history_state_test.cpp: the head of the forecaster's state file: written and read back, what
// is refused, and the checksum of a history's hours (values from an FNV-1a 64 reckoned apart).
#include "listeners/history_state.h"

#include <gtest/gtest.h>

#include <string>

namespace trafcast {
namespace {

// 2026-03-01T10:00:00Z.
constexpr std::int64_t H = 1772359200;

TEST(HistoryState, TheChecksumOfTheHours) {
    history_digest d;
    // A digest with no hour added already holds a value other than zero.
    EXPECT_EQ(d.sum, 0xcbf29ce484222325u) << "FNV-1a's offset basis for no hour";
    d.add({H, 1, 2, 3600});
    EXPECT_EQ(d.sum, 0xca4fecc9ef37ce19u);
    EXPECT_EQ(d.hours, 1u);
    EXPECT_EQ(d.last, H);
    // The second hour carries on from the sum of the first, so this value covers both hours in
    // order. The same two hours give the checksum 201fdf2846f1b3f7 in the written head below.
    d.add({H + 3600, 5, 6, 10});
    EXPECT_EQ(d.sum, 0x201fdf2846f1b3f7u);
    // Every field and the order count.
    const forecast::hour_record hours[] = {
        {H, 1, 2, 3600}, {H, 2, 1, 3600}, {H, 1, 2, 3599}, {H + 3600, 1, 2, 3600}};
    // The first three hours share their start and their count of one, so only the sum can tell
    // them apart: the second swaps up and down, the third has one second less.
    for (const auto& a : hours)
        for (const auto& b : hours) {
            history_digest x, y;
            x.add(a);
            y.add(b);
            // Addresses tell whether both loops stand on the same element: of the 16 pairs, the 4
            // of an hour with itself must be equal, the other 12 not.
            EXPECT_EQ(x == y, &a == &b);
        }
}

TEST(HistoryState, TheHeadIsWrittenAndReadBack) {
    state_head head;
    head.station = "02:00:00:00:00:0a";
    head.ipv6 = true;
    head.upto.add({H, 1, 2, 3600});
    head.upto.add({H + 3600, 5, 6, 10});
    // The second line is no forecaster's text: the head must read back without the blob being
    // understood.
    const std::string blob = "trafcast-forecaster-state 1\nanything\n";
    const std::string text = state_file_text(head, blob);
    EXPECT_EQ(text,
              "# trafcast forecaster state, format 1\n"
              "# station 02:00:00:00:00:0a, IPv4 and IPv6\n"
              "# history 2026-03-01T11:00:00Z 2 201fdf2846f1b3f7\n" +
                  blob);
    state_head back;
    std::string_view got;
    std::string why;
    // The fields checked below mean nothing after a failed read, so the test ends here in that
    // case.
    ASSERT_TRUE(read_state_file(text, back, got, why)) << why;
    EXPECT_EQ(back.station, head.station);
    EXPECT_EQ(back.ipv6, true);
    EXPECT_EQ(back.upto, head.upto);
    EXPECT_EQ(got, blob);
}

TEST(HistoryState, AnythingButAWholeHeadIsRefused) {
    const std::string title = "# trafcast forecaster state, format 1\n";
    const std::string station = "# station 02:00:00:00:00:01, IPv4 only\n";
    // The checksum is that of the single hour {H, 1, 2, 3600} reckoned in the first test.
    const std::string history = "# history 2026-03-01T10:00:00Z 1 ca4fecc9ef37ce19\n";
    struct Case {
        const char* name;
        // The count of 20 digits would still fit an unsigned 64-bit integer, so its refusal cannot
        // be left to an overflow check.
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"a history file", "# trafcast hourly history: UTC hour\n"},
        {"another format", "# trafcast forecaster state, format 2\n" + station + history},
        {"no newline after the title", "# trafcast forecaster state, format 1"},
        {"no station line", title + history},
        {"a damaged station line", title + "# station 02:00:00:00:01, IPv4 only\n" + history},
        {"no history line", title + station},
        {"a history line without its newline", title + station + history.substr(0, 40)},
        {"the hour not an hour",
         title + station + "# history 2026-03-01T10:30:00Z 1 ca4fecc9ef37ce19\n"},
        {"no hour count", title + station + "# history 2026-03-01T10:00:00Z ca4fecc9ef37ce19\n"},
        {"a checksum too short",
         title + station + "# history 2026-03-01T10:00:00Z 1 ca4fecc9ef37ce1\n"},
        {"a checksum in capitals",
         title + station + "# history 2026-03-01T10:00:00Z 1 CA4FECC9EF37CE19\n"},
        {"a count too long",
         title + station +
             "# history 2026-03-01T10:00:00Z 12345678901234567890 ca4fecc9ef37ce19\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_head head;
        std::string_view blob;
        // Made anew for each case, so that a reason left by an earlier one cannot satisfy the
        // check below.
        std::string why;
        EXPECT_FALSE(read_state_file(c.text, head, blob, why));
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
}  // namespace trafcast
