// stations.cpp: per-address tallies of a capture's frames, in a table of bounded size that keeps
// the busiest addresses (the space-saving tally, a min-heap on each address's weight).
#include "capture/stations.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "capture/classify.h"

namespace trafcast {
namespace {

using entry = tally_table::entry;

std::uint64_t key_of(const std::uint8_t* mac) {
    std::uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

void swap_places(tally_table& t, std::size_t a, std::size_t b) {
    std::swap(t.heap[a], t.heap[b]);
    t.place[t.heap[a].key] = a;
    t.place[t.heap[b].key] = b;
}

void sift_up(tally_table& t, std::size_t i) {
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (t.heap[parent].weight() <= t.heap[i].weight()) return;
        swap_places(t, i, parent);
        i = parent;
    }
}

void sift_down(tally_table& t, std::size_t i) {
    for (;;) {
        std::size_t least = i, l = 2 * i + 1, r = l + 1;
        if (l < t.heap.size() && t.heap[l].weight() < t.heap[least].weight()) least = l;
        if (r < t.heap.size() && t.heap[r].weight() < t.heap[least].weight()) least = r;
        if (least == i) return;
        swap_places(t, i, least);
        i = least;
    }
}

// Adds one frame of family `fam` (0 IPv4, 1 IPv6, 2 other) to `mac`'s tally, with `size`
// counted bytes to it or from it.
void add(tally_table& t, const std::uint8_t* mac, int fam, std::uint64_t size, bool to) {
    if (mac[0] & 0x01u) return;
    const std::uint64_t key = key_of(mac);
    std::size_t at;
    bool pushed = false;
    if (auto it = t.place.find(key); it != t.place.end()) {
        at = it->second;
    } else if (t.heap.size() < max_stations) {
        at = t.heap.size();
        t.heap.push_back(entry{key});
        t.place.emplace(key, at);
        pushed = true;
    } else {
        // The lightest place changes hands; the new address may have had what it held.
        at = 0;
        t.overflowed = true;
        t.place.erase(t.heap[0].key);
        entry taken{key};
        taken.error = t.heap[0].weight();
        t.heap[0] = taken;
        t.place.emplace(key, 0);
    }
    entry& e = t.heap[at];
    ++e.frames;
    ++e.family[fam];
    (to ? e.bytes_to : e.bytes_from) += size;
    // A new place at the end may weigh less than those above it; a weight that grew only moves
    // down.
    if (pushed)
        sift_up(t, at);
    else
        sift_down(t, at);
}

}  // namespace

void tally_station_frame(tally_table& table, const std::uint8_t* frame, std::uint32_t caplen,
                         std::uint32_t wirelen) {
    if (caplen < 12) return;
    const int family = ip_family(frame, caplen);
    const int fam = family == 4 ? 0 : family == 6 ? 1 : 2;
    const frame_size counted = counted_size(frame, caplen, wirelen, table.ipv6);
    const auto size =
        counted.kind == frame_size::counted ? static_cast<std::uint64_t>(counted.bytes) : 0;
    add(table, frame, fam, size, true);
    if (std::memcmp(frame, frame + 6, 6) != 0) add(table, frame + 6, fam, size, false);
}

void tally_sink(void* context, const std::uint8_t* frame, std::uint32_t caplen,
                std::uint32_t wirelen) {
    tally_station_frame(*static_cast<tally_table*>(context), frame, caplen, wirelen);
}

std::vector<station_tally> busiest_stations(const tally_table& table, std::size_t at_most) {
    std::vector<station_tally> all;
    all.reserve(table.heap.size());
    for (const entry& e : table.heap) {
        station_tally t{};
        for (int i = 0; i < 6; ++i) t.mac[i] = static_cast<std::uint8_t>(e.key >> (8 * (5 - i)));
        t.frames = e.frames;
        t.ipv4 = e.family[0];
        t.ipv6 = e.family[1];
        t.other = e.family[2];
        t.bytes_to = e.bytes_to;
        t.bytes_from = e.bytes_from;
        t.error = e.error;
        all.push_back(t);
    }
    auto busier = [](const station_tally& a, const station_tally& b) {
        if (a.frames != b.frames) return a.frames > b.frames;
        // A frame adds at most 2^31 bytes: no capture holds enough frames to wrap these sums.
        std::uint64_t ab = a.bytes_to + a.bytes_from, bb = b.bytes_to + b.bytes_from;
        if (ab != bb) return ab > bb;
        return std::memcmp(a.mac, b.mac, 6) < 0;
    };
    std::size_t n = std::min(at_most, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), busier);
    all.resize(n);
    return all;
}

bool print_stations(const tally_table& table, std::FILE* out, std::size_t at_most) {
    std::fputs("# address frames ipv4 ipv6 other bytes_to bytes_from\n", out);
    for (const station_tally& t : busiest_stations(table, at_most)) {
        std::fprintf(out, "%s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64,
                     mac_text(t.mac).c_str(), t.frames, t.ipv4, t.ipv6, t.other, t.bytes_to,
                     t.bytes_from);
        if (t.error > 0) std::fprintf(out, " +%" PRIu64, t.error);
        std::fputc('\n', out);
    }
    std::fprintf(out, "# %s%zu addresses\n", table.overflowed ? "at least " : "",
                 table.heap.size());
    return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace trafcast
