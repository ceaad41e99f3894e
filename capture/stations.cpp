// stations.cpp: per-address tallies of a capture's traffic, in a table of bounded size that
// keeps the busiest addresses (the space-saving tally, a min-heap on each address's weight).
#include "capture/stations.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "capture/classify.h"

namespace trafcast {
namespace {

struct entry {
    std::uint64_t key = 0;
    std::uint64_t frames = 0, bytes_to = 0, bytes_from = 0, error = 0;
    // What the tally orders the places by: the bytes it may have had.
    std::uint64_t weight() const { return bytes_to + bytes_from + error; }
};

std::vector<entry> heap;                               // a min-heap by weight
std::unordered_map<std::uint64_t, std::size_t> place;  // key -> index in heap
bool overflowed = false;

std::uint64_t key_of(const std::uint8_t* mac) {
    std::uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

void swap_places(std::size_t a, std::size_t b) {
    std::swap(heap[a], heap[b]);
    place[heap[a].key] = a;
    place[heap[b].key] = b;
}

void sift_up(std::size_t i) {
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (heap[parent].weight() <= heap[i].weight()) return;
        swap_places(i, parent);
        i = parent;
    }
}

void sift_down(std::size_t i) {
    for (;;) {
        std::size_t least = i, l = 2 * i + 1, r = l + 1;
        if (l < heap.size() && heap[l].weight() < heap[least].weight()) least = l;
        if (r < heap.size() && heap[r].weight() < heap[least].weight()) least = r;
        if (least == i) return;
        swap_places(i, least);
        i = least;
    }
}

// Adds one frame of `size` bytes to `mac`'s tally (to it, or from it).
void add(const std::uint8_t* mac, std::uint64_t size, bool to) {
    if (mac[0] & 0x01u) return;
    const std::uint64_t key = key_of(mac);
    std::size_t at;
    bool pushed = false;
    if (auto it = place.find(key); it != place.end()) {
        at = it->second;
    } else if (heap.size() < max_stations) {
        at = heap.size();
        heap.push_back(entry{key});
        place.emplace(key, at);
        pushed = true;
    } else {
        // The lightest place changes hands; the new address may have had what it held.
        at = 0;
        overflowed = true;
        place.erase(heap[0].key);
        heap[0] = entry{key, 0, 0, 0, heap[0].weight()};
        place.emplace(key, 0);
    }
    entry& e = heap[at];
    ++e.frames;
    (to ? e.bytes_to : e.bytes_from) += size;
    // A new place at the end may weigh less than those above it; a weight that grew only moves
    // down.
    if (pushed)
        sift_up(at);
    else
        sift_down(at);
}

}  // namespace

void tally_station_frame(const std::uint8_t* frame, std::uint32_t caplen, std::uint32_t wirelen,
                         bool ipv6) {
    const frame_size counted = counted_size(frame, caplen, wirelen, ipv6);
    if (counted.kind != frame_size::counted) return;
    const auto size = static_cast<std::uint64_t>(counted.bytes);
    add(frame, size, true);
    if (std::memcmp(frame, frame + 6, 6) != 0) add(frame + 6, size, false);
}

void tally_sink(void* context, const std::uint8_t* frame, std::uint32_t caplen,
                std::uint32_t wirelen) {
    tally_station_frame(frame, caplen, wirelen, *static_cast<const bool*>(context));
}

std::vector<station_tally> busiest_stations(std::size_t at_most) {
    std::vector<station_tally> all;
    all.reserve(heap.size());
    for (const entry& e : heap) {
        station_tally t{};
        for (int i = 0; i < 6; ++i) t.mac[i] = static_cast<std::uint8_t>(e.key >> (8 * (5 - i)));
        t.frames = e.frames;
        t.bytes_to = e.bytes_to;
        t.bytes_from = e.bytes_from;
        t.error = e.error;
        all.push_back(t);
    }
    auto busier = [](const station_tally& a, const station_tally& b) {
        // A frame adds at most 2^31 bytes: no file holds enough frames to wrap these sums.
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
    return heap.size();
}

bool stations_overflowed() {
    return overflowed;
}

bool print_stations(std::FILE* out, std::size_t at_most) {
    std::fputs("# address frames bytes_to bytes_from\n", out);
    for (const station_tally& t : busiest_stations(at_most)) {
        std::fprintf(out, "%s %" PRIu64 " %" PRIu64 " %" PRIu64, mac_text(t.mac).c_str(), t.frames,
                     t.bytes_to, t.bytes_from);
        if (t.error > 0) std::fprintf(out, " +%" PRIu64, t.error);
        std::fputc('\n', out);
    }
    std::fprintf(out, "# %s%zu addresses\n", overflowed ? "at least " : "", heap.size());
    return std::fflush(out) == 0 && !std::ferror(out);
}

void reset_stations() {
    heap.clear();
    place.clear();
    overflowed = false;
}

}  // namespace trafcast
