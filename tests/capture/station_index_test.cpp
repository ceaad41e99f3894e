// The lookup of a frame's station by its address: the key of an address, and both indexes
// finding every station stored and nothing else, through every growth of the table.
#include "capture/station_index.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trafcast {
namespace {

TEST(StationIndex, AnAddressIsItsSixBytesFirstHighest) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 6> mac;
        std::uint64_t key;
    } cases[] = {
        {"none set", {0, 0, 0, 0, 0, 0}, 0},
        {"all set", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffff'ffff'ffffull},
        {"each byte its own", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x0102'0304'0506ull},
        {"first byte", {0x80, 0, 0, 0, 0, 0}, 0x8000'0000'0000ull},
        {"second byte", {0, 0x80, 0, 0, 0, 0}, 0x0080'0000'0000ull},
        {"third byte", {0, 0, 0x80, 0, 0, 0}, 0x0000'8000'0000ull},
        {"fourth byte", {0, 0, 0, 0x80, 0, 0}, 0x0000'0080'0000ull},
        {"fifth byte", {0, 0, 0, 0, 0x80, 0}, 0x0000'0000'8000ull},
        {"sixth byte", {0, 0, 0, 0, 0, 0x80}, 0x0000'0000'0080ull},
        {"a station", {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a}, 0x0200'0000'000aull},
    };
    for (const Case& c : cases) EXPECT_EQ(mac_key(c.mac.data()), c.key) << c.name;
}

// Keys of addresses that differ in one byte only, in each of the last five places, then the
// same behind another first byte: the table's slots come from the key's top bits times a
// constant, so these crowd some slots.
std::vector<std::uint64_t> keys_of_many_stations(std::size_t n) {
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; keys.size() < n; ++i) {
        const auto b = static_cast<std::uint64_t>(i % 255 + 1);
        const auto place = (i / 255) % 5;
        const auto first = static_cast<std::uint64_t>(0x02 + i / 1275);
        keys.push_back(first << 40 | b << (8 * place));
    }
    return keys;
}

template <typename Index>
void finds_every_station_and_nothing_else(const char* kind) {
    // Around each growth of the open table (8 slots at first, doubled once half full) and a
    // few hundred stations, as --all-stations holds.
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 17u, 33u, 300u, 4096u}) {
        SCOPED_TRACE(std::string(kind) + ", " + std::to_string(n) + " stations");
        const std::vector<std::uint64_t> keys = keys_of_many_stations(n);
        std::vector<int> values(n);
        std::map<std::uint64_t, int*> want;
        Index index;
        for (std::size_t i = 0; i < n; ++i) {
            index.insert(keys[i], &values[i]);
            want[keys[i]] = &values[i];
        }
        ASSERT_EQ(want.size(), n) << "the keys of the test repeat";
        EXPECT_EQ(index.size(), n);
        for (const auto& [key, value] : want) ASSERT_EQ(index.find(key), value) << key;
        // Nothing is found that was not stored: the neighbours of each key, the key of no bit
        // (an empty slot's), and the broadcast address.
        for (const auto& [key, value] : want) {
            const std::uint64_t others[] = {key - 1, key + 1, key ^ 0x0100'0000'0000ull};
            for (std::uint64_t other : others) {
                if (want.count(other) == 0) {
                    ASSERT_EQ(index.find(other), nullptr) << other << " beside " << key;
                }
            }
        }
        EXPECT_EQ(index.find(0), nullptr);
        EXPECT_EQ(index.find(0xffff'ffff'ffffull), nullptr);
    }
}

TEST(StationIndex, EachFindsEveryStationStoredAndNothingElse) {
    finds_every_station_and_nothing_else<open_index<int>>("open");
    finds_every_station_and_nothing_else<sorted_index<int>>("sorted");
}

// Any 48-bit key may be a frame's address, the one of no bit too: an empty slot is told by
// its value, not by its key.
TEST(StationIndex, TheAddressOfNoBitIsAStationLikeAnother) {
    int zero = 0, other = 0;
    open_index<int> index;
    EXPECT_EQ(index.find(0), nullptr);
    index.insert(0, &zero);
    index.insert(0x0200'0000'0001ull, &other);
    EXPECT_EQ(index.find(0), &zero);
    EXPECT_EQ(index.find(0x0200'0000'0001ull), &other);
    EXPECT_EQ(index.find(1), nullptr);
}

}  // namespace
}  // namespace trafcast
