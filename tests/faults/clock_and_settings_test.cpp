// clock_and_settings_test.cpp: inputs nobody plans for. A wall clock that is set back and
// forward while the monitor runs, settings at the edges of 32 bits, and frames whose fields lie
// about their size. None of them may crash the program or make it read or compute outside what
// it owns; the run goes on and the files stay well-formed. The suite is also built with
// AddressSanitizer and UndefinedBehaviorSanitizer, which turn any such slip into a failure.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/series.h"
#include "capture/classify.h"
#include "tests/support.h"
#include "tools/harness/frames.h"

namespace trafcast {
namespace {

using test::cfg;
using test::reset_state;
using test::st;

using test::driven_now;

constexpr std::int32_t imin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t imax = std::numeric_limits<std::int32_t>::max();

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// The number of decimal digits at the start of s.
std::size_t leading_digits(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
}

// -?(0|[1-9][0-9]*)
bool is_int(std::string_view f) {
    if (!f.empty() && f.front() == '-') f.remove_prefix(1);
    const std::size_t n = leading_digits(f);
    return n > 0 && n == f.size() && (f.front() != '0' || n == 1);
}

// A double as the reports write it: general format, precision 6, or inf / nan:
// -?(inf|nan|[0-9]+(\.[0-9]+)?(e[+-][0-9]{2,3})?)
bool is_double(std::string_view f) {
    if (!f.empty() && f.front() == '-') f.remove_prefix(1);
    if (f == "inf" || f == "nan") return true;
    std::size_t n = leading_digits(f);
    if (n == 0) return false;
    f.remove_prefix(n);
    if (!f.empty() && f.front() == '.') {
        f.remove_prefix(1);
        if ((n = leading_digits(f)) == 0) return false;
        f.remove_prefix(n);
    }
    if (!f.empty() && f.front() == 'e') {
        if (f.size() < 2 || (f[1] != '+' && f[1] != '-')) return false;
        f.remove_prefix(2);
        n = leading_digits(f);
        if (n < 2 || n > 3) return false;
        f.remove_prefix(n);
    }
    return f.empty();
}

// Lines of one report file: every line has `count` fields, each an int unless its position
// (1-based) is listed in `doubles`. Lines end with exactly one newline and hold single spaces.
void expect_well_formed(const std::string& text, const char* name, std::size_t count,
                        const std::vector<std::size_t>& doubles = {}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << "partial last line";
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        SCOPED_TRACE("line " + std::to_string(n + 1) + ": " + line);
        ASSERT_EQ(line.find("  "), std::string::npos);
        ASSERT_FALSE(line.empty());
        ASSERT_NE(line.front(), ' ');
        ASSERT_NE(line.back(), ' ');
        auto f = fields(line);
        ASSERT_EQ(f.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            bool dbl = false;
            for (std::size_t d : doubles) dbl = dbl || d == i + 1;
            EXPECT_TRUE(dbl ? is_double(f[i]) : is_int(f[i])) << "field " << i + 1 << ": " << f[i];
        }
    }
}

class Clock : public test::Pipeline {
  protected:
    std::int64_t start = 0;
    void SetUp() override {
        Pipeline::SetUp();
        start = driven_now;
    }
    void frame_at(std::int64_t offset, std::int32_t bytes, bool upload = true) {
        driven_now = start + offset;
        packet_save(st, bytes, upload);
    }
    void expect_files_well_formed() {
        expect_well_formed(file_text("alltrafic.txt"), "alltrafic.txt", 3);
        expect_well_formed(file_text("zintr.txt"), "zintr.txt", 3);
        expect_well_formed(file_text("data.txt"), "data.txt", 15);
        expect_well_formed(file_text("estim.txt"), "estim.txt", 19, {6, 7, 10, 11, 14, 15, 18, 19});
    }
};

// Steps back (to earlier offsets, to the start itself and before it) and forward: each frame
// of a new offset closes the second before it, and the record goes in under the new offset as
// it comes. Records under one key stay in insertion order.
TEST_F(Clock, StepsBackAndForwardUseOffsetsAsTheyCome) {
    cfg.chunkint = 10;
    cfg.mavgint = cfg.stochint = 1000;  // no indicator tick in this run
    struct step {
        std::int64_t offset;
        std::int32_t bytes;
    };
    const step steps[] = {{0, 10},  {1, 20},  {3, 40}, {1, 80},  {1, 160},
                          {0, 320}, {1, 640}, {-5, 5}, {1000, 1}};
    for (const step& s : steps) frame_at(s.offset, s.bytes);

    // Each line: the closing second, its download (none) and its upload, the frames of that
    // second alone (80 + 160 in the second stretch at 1).
    EXPECT_EQ(lines("alltrafic.txt"),
              (std::vector<std::string>{"0 0 10", "1 0 20", "3 0 40", "1 0 240", "0 0 320",
                                        "1 0 640", "-5 0 5"}));
    std::vector<std::pair<std::int32_t, std::int32_t>> got;
    for (const auto& [key, rec] : st.capdata) got.emplace_back(key, rec.upl);
    EXPECT_EQ(got, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                       {-5, 640}, {0, 240}, {1, 10}, {1, 40}, {1, 320}, {3, 20}, {1000, 5}}));
    EXPECT_EQ(st.livesec, 1000);
    EXPECT_EQ(st.uplsecsum, 1);
    // The chunk ticks of 10 to 990 had no counted frame: the frame at 1000 fires one late tick
    // for the boundary 1000, over the records from 990 on (the one under 1000).
    EXPECT_EQ(console_text(), "starttime " + std::to_string(start) + " \nCas 1000\xC2\xA0");
    EXPECT_EQ(lines("zintr.txt"), std::vector<std::string>{"1000 5 0"});
}

// A step forward over due seconds fires one late chunk tick for the boundary reached, and the
// schedule goes on from there; a step back then pauses the ticks until the clock is past that
// point again: the series never go back in time.
TEST_F(Clock, ChunkTicksCatchUpAfterAForwardStepAndPauseWhenTheClockComesBack) {
    cfg.chunkint = 5;
    cfg.mavgint = cfg.stochint = 1000;
    for (int s = 0; s <= 12; ++s) frame_at(s, 100);     // ticks at 5 and 10
    for (int s = 101; s <= 110; ++s) frame_at(s, 100);  // late at 101 for 100, then 105, 110
    // Every closed second held its one frame: 100 bytes, whatever key it was stored under, so
    // every chunk mean is 100.
    const std::vector<std::string> five = {"5 100 0", "10 100 0", "100 100 0", "105 100 0",
                                           "110 100 0"};
    EXPECT_EQ(lines("zintr.txt"), five);
    for (int s = 13; s <= 21; ++s) frame_at(s, 100);  // back: 15 and 20 lie behind 110
    EXPECT_EQ(lines("zintr.txt"), five);
    for (int s = 111; s <= 115; ++s) frame_at(s, 100);  // past 110 again: 115 is on time
    auto six = five;
    six.push_back("115 100 0");
    EXPECT_EQ(lines("zintr.txt"), six);
    EXPECT_EQ(lines("alltrafic.txt").size(), 13u + 10u + 9u + 5u - 1u);
    expect_files_well_formed();
}

// A long erratic run with every tick busy: steps of every size in both directions, a clock
// before the start, and a clock past 2038, where whole seconds since the epoch leave 32 bits.
TEST_F(Clock, ErraticClockWithEveryTickCompletesWellFormed) {
    test::set_settings({2, 2, 1, 2, 2});
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::int32_t>((seed >> 8) % 1000);
    };
    std::int64_t offset = 0;
    std::int64_t previous = 0;
    std::size_t closings = 0;
    frame_at(0, 100);
    for (int i = 0; i < 3000; ++i) {
        const std::int32_t r = next();
        if (r < 600)
            offset += 1;  // the ordinary case
        else if (r < 700)
            offset -= r % 7;  // a small step back, to the same second when 0
        else if (r < 780)
            offset -= 50 + r;  // a large step back, possibly before the start
        else if (r < 860)
            offset += 30 + r;  // a large step forward
        else if (r < 870)
            offset = std::int64_t{1} << 31;  // past 2038 and back below it
        else if (r < 880)
            offset = -start;  // the epoch itself
        frame_at(offset, 14 + r * 61, r % 2 == 0);
        // The clock is read as 32 bits, so offsets are compared as 32 bits too.
        const auto now32 = static_cast<std::int32_t>(start + offset);
        const auto prev32 = static_cast<std::int32_t>(start + previous);
        if (now32 != prev32) ++closings;
        previous = offset;
    }
    EXPECT_EQ(lines("alltrafic.txt").size(), closings);
    expect_files_well_formed();
    EXPECT_FALSE(lines("zintr.txt").empty());
    EXPECT_FALSE(lines("estim.txt").empty());
}

// Settings at the edges of 32 bits, and products of settings that leave them. Start-up refuses
// only a zero chunkint, stochint or stochintd; everything else reaches the pipeline.
struct settings_case {
    const char* name;
    test::settings s;
};

class ExtremeSettings : public Clock, public ::testing::WithParamInterface<settings_case> {};

TEST_P(ExtremeSettings, FiveMinutesOfTrafficCompleteWellFormed) {
    test::set_settings(GetParam().s);
    constexpr int seconds = 300;
    for (int s = 0; s < seconds; ++s) {
        // Sizes from the smallest IPv4 frame to the largest total length the field can hold.
        frame_at(s, 14 + (s * 7919) % 65536, true);
        frame_at(s, 14 + (s * 104729) % 65536, false);
        frame_at(s, 34, s % 3 == 0);
        if (s == 150) {
            // One second whose upload leaves the signed 32-bit range: 40000 frames of 65549.
            for (int i = 0; i < 40000; ++i) frame_at(s, 65549, true);
        }
    }
    // One line per closed second, whatever the settings.
    EXPECT_EQ(lines("alltrafic.txt").size(), static_cast<std::size_t>(seconds - 1));
    expect_files_well_formed();
}

const settings_case extreme_cases[] = {
    {"all_one", {1, 1, 1, 1, 1}},
    {"mavgint_zero", {1, 0, 1, 1, 1}},
    {"bollint_zero", {1, 1, 1, 1, 0}},
    {"bollint_negative", {1, 1, 1, 1, -5}},
    {"bollint_int_min", {1, 1, 1, 1, imin}},
    {"bollint_int_max", {1, 1, 1, 1, imax}},
    {"mavgint_negative", {3, -2, 1, 1, 2}},
    {"chunkint_negative", {-1, 1, 1, 1, 1}},
    {"chunkint_minus_three_all_negative", {-3, -1, -1, -1, -1}},
    {"chunkint_int_min", {imin, 1, 1, 1, 1}},
    {"chunkint_int_max", {imax, 1, 1, 1, 1}},
    {"all_int_min", {imin, imin, imin, imin, imin}},
    {"all_int_max", {imax, imax, imax, imax, imax}},
    {"stochint_int_max", {1, 1, imax, 1, 1}},
    {"stochint_int_min", {1, 1, imin, 1, 1}},
    {"stochintd_int_min", {1, 1, 2, imin, 1}},
    {"stochintd_int_max", {1, 1, 2, imax, 1}},
    // 65536 x 65536 is 2^32: due seconds and windows wrap to the start itself.
    {"chunk_and_stoch_65536", {65536, 1, 65536, 1, 1}},
    {"all_65536", {65536, 65536, 65536, 65536, 65536}},
    {"stoch_and_stochintd_65536", {1, 1, 65536, 65536, 1}},
    // 46341 squared is just past 2^31.
    {"all_46341", {46341, 46341, 46341, 46341, 46341}},
    {"small_chunks_wrapping_stoch", {2, 1, 1073741824, 3, 1}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExtremeSettings, ::testing::ValuesIn(extreme_cases),
                         [](const ::testing::TestParamInfo<settings_case>& test) {
                             return std::string(test.param.name);
                         });

// Malformed frames: exactly-sized heap copies, so any read past the captured bytes is caught
// by AddressSanitizer.
class Malformed : public test::Pipeline {
  protected:
    // A frame to (or from) the monitored station with the given header byte 14 and total
    // length, then cut to `caplen` bytes.
    std::unique_ptr<std::uint8_t[]> make(std::uint32_t caplen, bool to_station, std::uint8_t b14,
                                         std::uint16_t total, bool other = false) {
        const std::uint8_t peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const std::uint8_t third[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
        const std::uint8_t* dst = other ? third : to_station ? st.mac : peer;
        const std::uint8_t* src = other ? peer : to_station ? peer : st.mac;
        std::vector<std::uint8_t> full = harness::classifier_frame(dst, src, total, b14, caplen);
        auto buf = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[caplen]);
        if (caplen > 0) std::memcpy(buf.get(), full.data(), caplen);
        return buf;
    }
};

struct frame_case {
    const char* what;
    std::uint32_t caplen;
    bool to_station;
    bool other = false;         // between two other stations
    std::uint8_t b14 = 0x45;    // version and header length
    std::uint16_t total = 100;  // IPv4 total length
    std::int32_t counted = -1;  // bytes handed to accounting; -1 for none
    const char* console = "";   // besides the starttime line
};

TEST_F(Malformed, FramesAreHandledByTheirFieldsWithinTheCapturedBytes) {
    const frame_case cases[] = {
        // Too short to hold both addresses, the header length and the total length.
        {.what = "caplen 0", .caplen = 0, .to_station = true},
        {.what = "caplen 1", .caplen = 1, .to_station = true},
        {.what = "caplen 6", .caplen = 6, .to_station = true},
        {.what = "caplen 12", .caplen = 12, .to_station = false},
        {.what = "caplen 14", .caplen = 14, .to_station = true},
        {.what = "caplen 15 bad header", .caplen = 15, .to_station = true, .b14 = 0x44},
        {.what = "caplen 16", .caplen = 16, .to_station = false},
        {.what = "caplen 17", .caplen = 17, .to_station = true},
        // Just long enough: the length field wins over the captured length.
        {.what = "caplen 18, total 1500",
         .caplen = 18,
         .to_station = true,
         .total = 1500,
         .counted = 1514},
        {.what = "caplen 18, total 65535",
         .caplen = 18,
         .to_station = false,
         .total = 65535,
         .counted = 65549},
        {.what = "caplen 18, total 0", .caplen = 18, .to_station = true, .total = 0, .counted = 14},
        {.what = "caplen 20, total 19",
         .caplen = 20,
         .to_station = false,
         .total = 19,
         .counted = 33},
        {.what = "caplen 60, total 40",
         .caplen = 60,
         .to_station = true,
         .total = 40,
         .counted = 54},
        {.what = "caplen 64, total 65535",
         .caplen = 64,
         .to_station = true,
         .total = 65535,
         .counted = 65549},
        // Header length nibble below 5: reported, never counted, whoever the frame is for.
        {.what = "nibble 0",
         .caplen = 18,
         .to_station = true,
         .b14 = 0x40,
         .console = " Spatne zadana adresa: 0 bytes\n"},
        {.what = "nibble 1",
         .caplen = 18,
         .to_station = false,
         .b14 = 0x41,
         .console = " Spatne zadana adresa: 4 bytes\n"},
        {.what = "nibble 2",
         .caplen = 18,
         .to_station = true,
         .b14 = 0x42,
         .console = " Spatne zadana adresa: 8 bytes\n"},
        {.what = "nibble 3",
         .caplen = 40,
         .to_station = true,
         .b14 = 0x43,
         .console = " Spatne zadana adresa: 12 bytes\n"},
        {.what = "nibble 4",
         .caplen = 18,
         .to_station = false,
         .b14 = 0x44,
         .total = 65535,
         .console = " Spatne zadana adresa: 16 bytes\n"},
        {.what = "nibble 4, other stations",
         .caplen = 18,
         .to_station = true,
         .other = true,
         .b14 = 0x44,
         .console = " Spatne zadana adresa: 16 bytes\n"},
        {.what = "nibble 4, version 0",
         .caplen = 18,
         .to_station = true,
         .b14 = 0x04,
         .console = " Spatne zadana adresa: 16 bytes\n"},
        // Nibble 5 and up counts; the version half of the byte is not looked at.
        {.what = "nibble 5, version 0",
         .caplen = 18,
         .to_station = true,
         .b14 = 0x05,
         .counted = 114},
        {.what = "nibble 15", .caplen = 18, .to_station = false, .b14 = 0x4f, .counted = 114},
        {.what = "other stations", .caplen = 60, .to_station = true, .other = true},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        cfg.mavgint = 1000;  // with the default 0 a moving-average tick would print at the start
        console_text();
        auto frame = make(c.caplen, c.to_station, c.b14, c.total, c.other);
        classify_frame(st, frame.get(), c.caplen);
        std::string out = console_text();
        if (c.counted < 0) {
            EXPECT_EQ(st.starttime, 0) << "counted";
            EXPECT_EQ(st.uplsecsum, 0);
            EXPECT_EQ(st.dwnsecsum, 0);
            EXPECT_EQ(out, c.console);
        } else {
            EXPECT_EQ(c.to_station ? st.uplsecsum : st.dwnsecsum, c.counted);
            EXPECT_EQ(c.to_station ? st.dwnsecsum : st.uplsecsum, 0);
            EXPECT_EQ(out, "starttime " + std::to_string(driven_now) + " \n");
        }
    }
}

// A whole minute of the frames above mixed into ordinary traffic: only the well-formed ones
// of the station count, and the file totals say so.
TEST_F(Malformed, MixedIntoTrafficOnlyValidStationFramesCount) {
    cfg.chunkint = 5;
    cfg.mavgint = cfg.stochint = cfg.stochintd = cfg.bollint = 1;
    const std::int64_t start = driven_now;
    for (int s = 0; s < 60; ++s) {
        driven_now = start + s;
        for (std::uint32_t caplen = 0; caplen < 18; ++caplen) {
            auto f = make(caplen, true, 0x45, 1000);
            classify_frame(st, f.get(), caplen);
        }
        auto bad = make(34, true, 0x44, 1000);
        classify_frame(st, bad.get(), 34);
        auto up = make(18, true, 0x45, 986);  // counts 1000
        classify_frame(st, up.get(), 18);
        auto down = make(34, false, 0x46, 486);  // counts 500
        classify_frame(st, down.get(), 34);
    }
    // Every closed second: its own upload and download, nothing else.
    auto all = lines("alltrafic.txt");
    ASSERT_EQ(all.size(), 59u);
    for (std::size_t s = 0; s < 59; ++s) EXPECT_EQ(all[s], std::to_string(s) + " 500 1000");
}

}  // namespace
}  // namespace trafcast
