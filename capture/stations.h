// stations.h: the busiest stations of a capture, for choosing one to monitor (trafcast-replay
// --stations, trafcast --stations). Each address gets every frame to or from it, by address
// family, and the bytes the classifier would count for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace trafcast {

// One Ethernet address: the frames to or from it (a frame from itself to itself once), of each
// family (IPv4, IPv6, any other EtherType, behind up to two VLAN tags), and the bytes the
// classifier would count with it as the station: sizes as counted_size gives them, to it is
// upload, from it download. `error` is 0 for an address held since its first frame; one taken
// in after the table was full may have had up to `error` more frames before that its counts
// lack.
struct station_tally {
    std::uint8_t mac[6];
    std::uint64_t frames;
    std::uint64_t ipv4, ipv6, other;  // the frames by family
    std::uint64_t bytes_to;
    std::uint64_t bytes_from;
    std::uint64_t error;
};

// Addresses held at most. Once the table is full, a new address takes the place of the one with
// the fewest frames (counted and possibly lacking), and the frames that one had become the new
// one's `error` (the space-saving tally): any address with more than 1/max_stations of all the
// frames is held, whenever it came, in bounded memory.
constexpr std::size_t max_stations = 65536;

// The tallies of one capture.
struct tally_table {
    bool ipv6 = false;  // the bytes of IPv6 frames count (--ipv6), as in a station's run
    struct entry {
        std::uint64_t key = 0;
        std::uint64_t frames = 0, family[3]{}, bytes_to = 0, bytes_from = 0, error = 0;
        // What the tally orders the places by: the frames it may have had.
        std::uint64_t weight() const { return frames + error; }
    };
    std::vector<entry> heap;                               // a min-heap by weight
    std::unordered_map<std::uint64_t, std::size_t> place;  // key -> index in heap
    bool overflowed = false;  // a place was taken over: more addresses were seen than held
};

// Counts one frame of `caplen` captured bytes (`wirelen` on the wire) for its destination and
// its source. Group addresses (broadcast, multicast) are no station and are skipped.
void tally_station_frame(tally_table& table, const std::uint8_t* frame, std::uint32_t caplen,
                         std::uint32_t wirelen);
// The same as a frame sink of the road (`context` is the tally_table).
void tally_sink(void* context, const std::uint8_t* frame, std::uint32_t caplen,
                std::uint32_t wirelen);

// The tallies held, busiest first: by frames, then by bytes to and from together, then by
// address. At most `at_most` of them.
std::vector<station_tally> busiest_stations(const tally_table& table, std::size_t at_most);

// Writes the list to `out`: "# address frames ipv4 ipv6 other bytes_to bytes_from", then a line
// per tally of busiest_stations(at_most), " +E" after the counts of one with an error, then
// "# N addresses" ("# at least N addresses" once a place was taken over). False when it could
// not be written.
bool print_stations(const tally_table& table, std::FILE* out, std::size_t at_most);

}  // namespace trafcast
