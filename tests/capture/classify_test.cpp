// The frame classifier: which frames are the monitored station's, in which direction, and what
// size reaches per-second accounting. Counting is observed through the accounting state after
// the frame: with a driven clock the first counted frame lands in uplsecsum or dwnsecsum.
#include "capture/classify.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounting/series.h"
#include "tests/support.h"
#include "tools/harness/frames.h"

namespace trafcast {
namespace {

using test::reset_state;
using test::st;

using test::driven_now;
using test::Pipeline;
using mac = std::array<std::uint8_t, 6>;

using test::builtin_mac;

const mac other_a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const mac other_b{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// An Ethernet II frame carrying an IPv4 header: destination, source, ethertype 0x0800,
// byte 14 (version and header length), byte 15, total length at 16-17, then zero filler.
std::vector<std::uint8_t> make_frame(const mac& dst, const mac& src, std::uint16_t total_length,
                                     std::uint8_t byte14 = 0x45, std::size_t size = 60) {
    return harness::classifier_frame(dst.data(), src.data(), total_length, byte14, size);
}

// Hands the classifier the first `caplen` bytes of `f` in a heap block of exactly that size,
// so a read past the captured length is a heap overflow that ASan reports.
void classify_exact(const std::vector<std::uint8_t>& f, std::size_t caplen) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[caplen]);
    if (caplen > 0) std::memcpy(block.get(), f.data(), caplen);
    classify_frame(st, block.get(), static_cast<std::uint32_t>(caplen));
}

void classify(const std::vector<std::uint8_t>& f) {
    classify_exact(f, f.size());
}

// Settings as a real run has them; no tick is due within the first second.
void settings() {
    test::set_settings({10, 5, 3, 1, 2});
}

void fresh() {
    reset_state();
    settings();
}

class Classify : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        settings();
        me = builtin_mac();
    }
    bool nothing_counted() const {
        return st.starttime == 0 && st.uplsecsum == 0 && st.dwnsecsum == 0 && st.capdata.empty();
    }
    mac me{};
};

TEST_F(Classify, StationStartsAsTheBuiltInAddress) {
    EXPECT_EQ(0, std::memcmp(builtin_station, me.data(), 6));
}

struct CountCase {
    const char* name;
    int dst;  // 0: the station, 1: other_a, 2: other_b
    int src;
    std::uint16_t total_length;
    std::int32_t want_upl;
    std::int32_t want_dwn;
};

TEST_F(Classify, DirectionAndSize) {
    const CountCase cases[] = {
        {"to the station is upload, total length + 14", 0, 1, 576, 590, 0},
        {"from the station is download", 1, 0, 40, 0, 54},
        {"station to itself counts once, as upload", 0, 0, 100, 114, 0},
        {"total length 0 still counts the Ethernet header", 0, 1, 0, 14, 0},
        {"total length 65535 is read unsigned", 1, 0, 65535, 0, 65549},
        {"high byte of the total length counts", 0, 2, 0x0100, 270, 0},
        {"between two other stations nothing", 1, 2, 576, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        console_text();
        const mac* who[] = {&me, &other_a, &other_b};
        classify(make_frame(*who[c.dst], *who[c.src], c.total_length));
        EXPECT_EQ(st.uplsecsum, c.want_upl);
        EXPECT_EQ(st.dwnsecsum, c.want_dwn);
        const bool counted = c.want_upl != 0 || c.want_dwn != 0;
        // A counted first frame starts the clock, and the start line is the only text.
        EXPECT_EQ(console_text(),
                  counted ? "starttime " + std::to_string(driven_now) + " \n" : std::string());
        EXPECT_EQ(st.starttime != 0, counted);
    }
}

TEST_F(Classify, FramesOfOneSecondAddUp) {
    classify(make_frame(me, other_a, 576));
    classify(make_frame(other_a, me, 40));
    classify(make_frame(other_a, other_b, 1000));
    classify(make_frame(me, other_b, 86));
    EXPECT_EQ(st.uplsecsum, 590 + 100);
    EXPECT_EQ(st.dwnsecsum, 54);
}

TEST_F(Classify, HeaderLengthBelowTwentyIsReportedAndNotCounted) {
    struct Case {
        std::uint8_t byte14;
        const char* text;
    };
    const Case lengths[] = {
        {0x40, " Spatne zadana adresa: 0 bytes\n"},
        {0x41, " Spatne zadana adresa: 4 bytes\n"},
        {0x42, " Spatne zadana adresa: 8 bytes\n"},
        {0x43, " Spatne zadana adresa: 12 bytes\n"},
        {0x44, " Spatne zadana adresa: 16 bytes\n"},
        // Only the low four bits are the header length; the version is not looked at.
        {0xf4, " Spatne zadana adresa: 16 bytes\n"},
        {0x00, " Spatne zadana adresa: 0 bytes\n"},
    };
    struct Pair {
        const char* name;
        int dst, src;
    };
    const Pair pairs[] = {{"to the station", 0, 1},
                          {"from the station", 1, 0},
                          {"station to itself", 0, 0},
                          {"two other stations", 1, 2}};
    for (const auto& p : pairs) {
        for (const auto& c : lengths) {
            SCOPED_TRACE(std::string(p.name) + " " + c.text);
            fresh();
            console_text();
            const mac* who[] = {&me, &other_a, &other_b};
            classify(make_frame(*who[p.dst], *who[p.src], 576, c.byte14));
            EXPECT_EQ(console_text(), c.text);
            EXPECT_TRUE(nothing_counted());
        }
    }
}

TEST_F(Classify, HeaderLengthTwentyAndAboveCounts) {
    for (const std::uint8_t byte14 : {std::uint8_t{0x45}, std::uint8_t{0x46}, std::uint8_t{0x4f},
                                      std::uint8_t{0x65}, std::uint8_t{0x05}}) {
        SCOPED_TRACE(static_cast<int>(byte14));
        fresh();
        console_text();
        classify(make_frame(me, other_a, 100, byte14));
        EXPECT_EQ(st.uplsecsum, 114);
        EXPECT_EQ(console_text().find("Spatne"), std::string::npos);
    }
}

// The address test must give what comparing the formatted texts gives: equal bytes match
// whatever their value, and any one differing byte is no match.
TEST_F(Classify, AddressMatchIsExactForEveryByteValue) {
    const mac high{0xff, 0xfe, 0x80, 0xa0, 0x7f, 0x9c};
    std::memcpy(st.mac, high.data(), 6);

    classify(make_frame(high, other_a, 100));
    EXPECT_EQ(st.uplsecsum, 114);
    classify(make_frame(other_a, high, 200));
    EXPECT_EQ(st.dwnsecsum, 214);

    for (std::size_t i = 0; i < 6; ++i) {
        for (const std::uint8_t flip :
             {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0x20}}) {
            SCOPED_TRACE("byte " + std::to_string(i) + " xor " + std::to_string(flip));
            fresh();
            console_text();
            mac near = high;
            near[i] = static_cast<std::uint8_t>(near[i] ^ flip);
            classify(make_frame(near, other_a, 100));
            classify(make_frame(other_a, near, 100));
            EXPECT_TRUE(nothing_counted());
            EXPECT_EQ(console_text(), "");
        }
    }
}

TEST_F(Classify, BuiltInAddressWithHighBytesMatches) {
    // The built-in station address ends in 0xfe; frames carrying it are counted both ways.
    classify(make_frame(me, other_a, 10));
    classify(make_frame(other_a, me, 20));
    EXPECT_EQ(st.uplsecsum, 24);
    EXPECT_EQ(st.dwnsecsum, 34);
}

// Bytes 16-17 are the last ones read, so a capture of 18 bytes is the shortest that can be
// classified; the total length field wins over the captured length.
TEST_F(Classify, ShortCapturesAreNotCountedAndNotOverRead) {
    const auto up = make_frame(me, other_a, 1500);
    const auto down = make_frame(other_a, me, 1500);
    const auto bad_header = make_frame(me, other_a, 1500, 0x44);
    for (std::size_t caplen = 0; caplen < 18; ++caplen) {
        SCOPED_TRACE("caplen " + std::to_string(caplen));
        fresh();
        classify_exact(up, caplen);
        classify_exact(down, caplen);
        classify_exact(bad_header, caplen);
        EXPECT_TRUE(nothing_counted());
        EXPECT_EQ(console_text().find("starttime"), std::string::npos);
    }

    fresh();
    classify_exact(up, 18);
    EXPECT_EQ(st.uplsecsum, 1514);
    classify_exact(down, 18);
    EXPECT_EQ(st.dwnsecsum, 1514);
}

TEST_F(Classify, ParseMac) {
    struct Case {
        const char* text;
        bool ok;
        mac want;
    };
    const Case cases[] = {
        {"d8:5d:4c:f7:02:fe", true, {0xd8, 0x5d, 0x4c, 0xf7, 0x02, 0xfe}},
        {"00:00:00:00:00:00", true, {0, 0, 0, 0, 0, 0}},
        {"ff:ff:ff:ff:ff:ff", true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"0a:1b:2c:3d:4e:5f", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        // Frames are compared by their bytes, so either case names the same station.
        {"D8:5D:4C:F7:02:FE", true, {0xd8, 0x5d, 0x4c, 0xf7, 0x02, 0xfe}},
        {"d8:5d:4c:f7:02:fE", true, {0xd8, 0x5d, 0x4c, 0xf7, 0x02, 0xfe}},
        {"", false, {}},
        {"d8:5d:4c:f7:02:f", false, {}},
        {"d8:5d:4c:f7:02:fe0", false, {}},
        {"d8:5d:4c:f7:02:fe:", false, {}},
        {"d8:5d:4c:f7:02:fe ", false, {}},
        {"d8-5d-4c-f7-02-fe", false, {}},
        {"d8:5d:4c:f7:02-fe", false, {}},
        {"g8:5d:4c:f7:02:fe", false, {}},
        {"G8:5d:4c:f7:02:fe", false, {}},
        {"d8:5d:4c:f7:0z:fe", false, {}},
        {" 8:5d:4c:f7:02:fe", false, {}},
        {"+8:5d:4c:f7:02:fe", false, {}},
        {"8:5d:4c:f7:02:fe0", false, {}},
        {"d85d:4c:f7:02:fe:", false, {}},
        {"d8:5d:4c:f7:02:", false, {}},
        {"d8:5d:4c:f7:02:fe\n", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        std::uint8_t out[6] = {};
        EXPECT_EQ(parse_mac(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(out, c.want.data(), 6));
        }
    }
}

// Every hexadecimal digit in both cases, in both places of a pair and in every pair; the
// characters next to the digit ranges in ASCII are refused wherever they stand.
TEST_F(Classify, ParseMacReadsEveryHexDigitInEitherCase) {
    const char digits[] = "0123456789abcdef";
    for (int v = 0; v < 16; ++v) {
        for (bool upper : {false, true}) {
            char d = digits[v];
            if (upper && d >= 'a') d = static_cast<char>(d - 'a' + 'A');
            for (int pair = 0; pair < 6; ++pair) {
                for (int place = 0; place < 2; ++place) {
                    std::string text = "00:00:00:00:00:00";
                    text[static_cast<std::size_t>(3 * pair + place)] = d;
                    SCOPED_TRACE(text);
                    std::uint8_t out[6] = {1, 1, 1, 1, 1, 1};
                    ASSERT_TRUE(parse_mac(text.c_str(), out));
                    for (int b = 0; b < 6; ++b) {
                        int want = b == pair ? (place == 0 ? v << 4 : v) : 0;
                        EXPECT_EQ(out[b], want) << "byte " << b;
                    }
                }
            }
        }
    }
    for (char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\x01'}) {
        for (int at = 0; at < 17; ++at) {
            if (at % 3 == 2) continue;
            std::string text = "00:00:00:00:00:00";
            text[static_cast<std::size_t>(at)] = bad;
            SCOPED_TRACE(text);
            std::uint8_t out[6] = {7, 7, 7, 7, 7, 7};
            EXPECT_FALSE(parse_mac(text.c_str(), out));
            EXPECT_EQ(out[0], 7) << "a refused text leaves the address alone";
        }
    }
}

}  // namespace
}  // namespace trafcast
