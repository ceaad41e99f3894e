// stations.cpp: per-address tallies of a capture's IPv4 traffic, in a table of bounded size.
#include "capture/stations.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "capture/classify.h"

namespace trafcast {
namespace {

struct counts {
    std::uint64_t frames = 0, bytes_to = 0, bytes_from = 0;
};

std::unordered_map<std::uint64_t, counts> tallies;
std::uint64_t overflow_frames = 0;

std::uint64_t key_of(const std::uint8_t* mac) {
    std::uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

// The tally of `mac`, or null when it is a group address or the table is full.
counts* tally_of(const std::uint8_t* mac) {
    if (mac[0] & 0x01u) return nullptr;
    std::uint64_t key = key_of(mac);
    auto it = tallies.find(key);
    if (it != tallies.end()) return &it->second;
    if (tallies.size() >= max_stations) {
        ++overflow_frames;
        return nullptr;
    }
    return &tallies[key];
}

}  // namespace

void tally_station_frame(const std::uint8_t* frame, std::uint32_t caplen) {
    const frame_size counted = counted_size(frame, caplen);
    if (counted.kind != frame_size::counted) return;
    const auto size = static_cast<std::uint64_t>(counted.bytes);
    if (counts* to = tally_of(frame)) {
        ++to->frames;
        to->bytes_to += size;
    }
    if (std::memcmp(frame, frame + 6, 6) == 0) return;
    if (counts* from = tally_of(frame + 6)) {
        ++from->frames;
        from->bytes_from += size;
    }
}

std::vector<station_tally> busiest_stations(std::size_t at_most) {
    std::vector<station_tally> all;
    all.reserve(tallies.size());
    for (const auto& [key, c] : tallies) {
        station_tally t{};
        for (int i = 0; i < 6; ++i) t.mac[i] = static_cast<std::uint8_t>(key >> (8 * (5 - i)));
        t.frames = c.frames;
        t.bytes_to = c.bytes_to;
        t.bytes_from = c.bytes_from;
        all.push_back(t);
    }
    auto busier = [](const station_tally& a, const station_tally& b) {
        // A frame adds at most 65549 bytes: no file holds enough frames to wrap these sums.
        std::uint64_t ab = a.bytes_to + a.bytes_from, bb = b.bytes_to + b.bytes_from;
        if (ab != bb) return ab > bb;
        if (a.frames != b.frames) return a.frames > b.frames;
        return std::memcmp(a.mac, b.mac, 6) < 0;
    };
    std::size_t n = std::min(at_most, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), busier);
    all.resize(n);
    return all;
}

std::size_t stations_seen() {
    return tallies.size();
}

std::uint64_t station_overflow_frames() {
    return overflow_frames;
}

void reset_stations() {
    tallies.clear();
    overflow_frames = 0;
}

}  // namespace trafcast
