// The station tallies behind trafcast-replay --stations: what each frame adds to its two
// addresses, the order of the list, and the bounded table.
#include "capture/stations.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/harness/frames.h"

namespace trafcast {
namespace {

using mac = std::array<std::uint8_t, 6>;

const mac A{0x02, 0, 0, 0, 0, 0x0a};
const mac B{0x02, 0, 0, 0, 0, 0x0b};
const mac C{0x0c, 0, 0, 0, 0, 0x0c};
const mac broadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const mac multicast{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// The table of the test.
tally_table table;

// An Ethernet II frame with an IPv4 header (or the EtherType `type`): total length at 16-17,
// `byte14` as version and header length; `caplen` bytes of it are handed over.
void frame(const mac& dst, const mac& src, int totlen, std::uint32_t caplen = 60,
           std::uint8_t byte14 = 0x45, std::uint16_t type = 0x0800) {
    std::vector<std::uint8_t> exact = harness::classifier_frame(
        dst.data(), src.data(), static_cast<std::uint16_t>(totlen), byte14, caplen, type);
    tally_station_frame(table, exact.data(), caplen, caplen);
}

// An IPv6 frame with a payload of `payload` bytes (no next header): 54 + payload counted.
void frame6(const mac& dst, const mac& src, int payload) {
    std::vector<std::uint8_t> f =
        harness::classifier_frame(dst.data(), src.data(), 0, 0x60, 60, 0x86dd);
    f[18] = static_cast<std::uint8_t>(payload >> 8);
    f[19] = static_cast<std::uint8_t>(payload & 0xff);
    f[20] = 59;
    tally_station_frame(table, f.data(), 60, 60);
}

std::string text(const mac& m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return buf;
}

// "address frames ipv4 ipv6 other to from" of each listed tally.
std::vector<std::string> listed(std::size_t at_most = 20) {
    std::vector<std::string> out;
    for (const station_tally& t : busiest_stations(table, at_most)) {
        mac m;
        std::memcpy(m.data(), t.mac, 6);
        out.push_back(text(m) + " " + std::to_string(t.frames) + " " + std::to_string(t.ipv4) +
                      " " + std::to_string(t.ipv6) + " " + std::to_string(t.other) + " " +
                      std::to_string(t.bytes_to) + " " + std::to_string(t.bytes_from));
    }
    return out;
}

class Stations : public ::testing::Test {
  protected:
    void SetUp() override { table = tally_table{}; }
    void TearDown() override { table = tally_table{}; }
};

TEST_F(Stations, EveryFrameCountsForItsDestinationAndItsSourceByFamily) {
    frame(A, B, 100);          // A: to 114; B: from 114
    frame(B, A, 986);          // B: to 1000; A: from 1000
    frame(A, A, 36);           // A to itself: once, to it (50)
    frame(broadcast, C, 286);  // C: from 300; the broadcast address is no station
    frame(multicast, B, 20);   // B: from 34
    frame(C, multicast, 46);   // C: to 60; a multicast source is none either
    // IPv4 frames the classifier counts no bytes of: a header length of 16, a capture of 17.
    frame(A, B, 1000, 60, 0x44);
    frame(A, B, 1000, 17);
    // Counted from an 18-byte capture, whatever follows.
    frame(C, B, 500, 18);  // C: to 514; B: from 514
    // ARP, of neither family: a frame each, no bytes.
    frame(B, C, 28, 60, 0x00, 0x0806);
    // IPv6 without --ipv6: a frame of its family, no bytes.
    frame6(C, A, 100);
    // A: 6 frames (5 IPv4, 1 IPv6), to 164, from 1000; B: 7 (6 IPv4, 1 other), to 1000, from
    // 662; C: 5 (3 IPv4, 1 IPv6, 1 other), to 574, from 300. Busiest first by frames.
    EXPECT_EQ(listed(), (std::vector<std::string>{
                            "02:00:00:00:00:0b 7 6 0 1 1000 662",
                            "02:00:00:00:00:0a 6 5 1 0 164 1000",
                            "0c:00:00:00:00:0c 5 3 1 1 574 300",
                        }));
    EXPECT_EQ(table.heap.size(), 3u);
    EXPECT_FALSE(table.overflowed);
    EXPECT_EQ(listed(2).size(), 2u);
    EXPECT_EQ(listed(2)[1], "02:00:00:00:00:0a 6 5 1 0 164 1000");
}

TEST_F(Stations, IPv6BytesCountWithIPv6) {
    table.ipv6 = true;
    frame6(C, A, 100);  // 154 to C, from A
    frame6(A, A, 0);    // 54 to A, once
    EXPECT_EQ(listed(), (std::vector<std::string>{
                            "02:00:00:00:00:0a 2 0 2 0 54 154",
                            "0c:00:00:00:00:0c 1 0 1 0 154 0",
                        }));
}

TEST_F(Stations, TiesGoToMoreBytesThenToTheLowerAddress) {
    const mac D{0x02, 0, 0, 0, 0, 0x01};
    frame(C, D, 986);  // C to 1000 in one frame; D from 1000
    frame(B, D, 486);  // B to 500 twice: more frames for fewer bytes
    frame(B, D, 486);
    frame(A, D, 986);  // A to 1000, like C
    frame(A, D, 46);   // and a frame of 60 to A and to C each: a tie in frames and bytes
    frame(C, D, 46);
    // Two frames each: A and C with 1060 bytes before B with 1000, A before C by address.
    EXPECT_EQ(listed(), (std::vector<std::string>{
                            "02:00:00:00:00:01 6 6 0 0 0 3120",
                            "02:00:00:00:00:0a 2 2 0 0 1060 0",
                            "0c:00:00:00:00:0c 2 2 0 0 1060 0",
                            "02:00:00:00:00:0b 2 2 0 0 1000 0",
                        }));
}

TEST_F(Stations, ByteTotalsGoBeyondThirtyTwoBits) {
    for (int i = 0; i < 70000; ++i) frame(A, B, 65535);
    // 70000 * 65549 = 4588430000 > 2^32.
    EXPECT_EQ(listed(1),
              (std::vector<std::string>{"02:00:00:00:00:0a 70000 70000 0 0 4588430000 0"}));
}

// A fresh source address for flood frame `i`.
mac flood_source(std::size_t i) {
    return {0x02,
            0x10,
            static_cast<std::uint8_t>(i >> 24),
            static_cast<std::uint8_t>(i >> 16),
            static_cast<std::uint8_t>(i >> 8),
            static_cast<std::uint8_t>(i)};
}

// What print_stations writes.
std::string printed(std::size_t at_most = 3) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_TRUE(print_stations(table, out, at_most));
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

// The flood: every frame from a fresh source to A, more sources than the table holds, then a
// busy station L that is first seen after the flood.
TEST_F(Stations, AFloodCountsEachFrameOnceAndKeepsABusyLateStation) {
    const std::size_t flood = max_stations + 9;
    for (std::size_t i = 0; i < flood; ++i) frame(A, flood_source(i), 36);  // 50 bytes each
    const mac L{0x02, 0, 0, 0, 0, 0x4c};
    for (int i = 0; i < 20; ++i) frame(A, L, 986);  // 1000 bytes each, from L to A
    EXPECT_EQ(table.heap.size(), max_stations);
    EXPECT_TRUE(table.overflowed);

    // A took one place and the first 65535 sources the others; each later source, and then
    // L, took the place of one holding one frame: 11 places changed hands.
    const std::uint64_t a_frames = flood + 20, a_to = 50 * flood + 20 * 1000;
    const std::string a_line = "02:00:00:00:00:0a " + std::to_string(a_frames) + " " +
                               std::to_string(a_frames) + " 0 0 " + std::to_string(a_to) + " 0";
    const std::vector<std::string> top = listed(2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0], a_line) << "each frame counts once for its destination";
    EXPECT_EQ(top[1], "02:00:00:00:00:4c 20 20 0 0 0 20000") << "the late busy station is listed";
    const std::vector<station_tally> all = busiest_stations(table, max_stations);
    std::uint64_t frames = 0, late = 0;
    for (const station_tally& t : all) {
        frames += t.frames;
        if (t.error != 0) {
            ++late;
            EXPECT_EQ(t.error, 1u) << "a place taken over held one frame";
        }
    }
    EXPECT_EQ(late, 11u);
    // Each frame once for each of its two addresses, less the 11 frames of the places lost.
    EXPECT_EQ(frames, 2 * a_frames - 11);

    EXPECT_EQ(printed(2), "# address frames ipv4 ipv6 other bytes_to bytes_from\n" + a_line +
                              "\n"
                              "02:00:00:00:00:4c 20 20 0 0 0 20000 +1\n"
                              "# at least 65536 addresses\n");
}

// Each capture has its table: one after a flood in another is as exact as the first.
TEST_F(Stations, ATableOfItsOwnKnowsNothingOfAnother) {
    for (std::size_t i = 0; i < max_stations + 1; ++i) frame(A, flood_source(i), 36);
    ASSERT_TRUE(table.overflowed);
    table = tally_table{};
    frame(A, B, 100);
    EXPECT_EQ(printed(),
              "# address frames ipv4 ipv6 other bytes_to bytes_from\n"
              "02:00:00:00:00:0a 1 1 0 0 114 0\n"
              "02:00:00:00:00:0b 1 1 0 0 0 114\n"
              "# 2 addresses\n");
}

}  // namespace
}  // namespace trafcast
