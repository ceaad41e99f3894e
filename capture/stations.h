// stations.h: the busiest stations of a capture, for choosing one to monitor (trafcast-replay
// --stations, trafcast --stations). Each address gets the traffic the classifier would count
// for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace trafcast {

// One Ethernet address and the frames the classifier would count with it as the station:
// sizes as counted_size gives them, to it is upload, from it download, a frame from itself to
// itself counts once, to it. `error` is 0 for an address held since its first frame; one taken
// in after the table was full may have had up to `error` more bytes before (to and from
// together) that its counts lack.
struct station_tally {
    std::uint8_t mac[6];
    std::uint64_t frames;
    std::uint64_t bytes_to;
    std::uint64_t bytes_from;
    std::uint64_t error;
};

// Addresses held at most. Once the table is full, a new address takes the place of the one with
// the fewest bytes (counted and possibly lacking), and the bytes that one had become the new
// one's `error` (the space-saving tally): any address with more than 1/max_stations of all the
// bytes is held, whenever it came, in bounded memory.
constexpr std::size_t max_stations = 65536;

// Counts one frame of `caplen` captured bytes (`wirelen` on the wire) for its destination and
// its source. Frames the classifier would not count are skipped, and so are group addresses
// (broadcast, multicast), which are no station.
// IPv6 frames are read when `ipv6` (--ipv6).
void tally_station_frame(const std::uint8_t* frame, std::uint32_t caplen, std::uint32_t wirelen,
                         bool ipv6);
// The same as a frame sink of the road (`context` points to the bool `ipv6`).
void tally_sink(void* context, const std::uint8_t* frame, std::uint32_t caplen,
                std::uint32_t wirelen);

// The tallies held, busiest first: by bytes to and from together, then by frames, then by
// address. At most `at_most` of them.
std::vector<station_tally> busiest_stations(std::size_t at_most);

// How many addresses are held, and whether any place was taken over (then more addresses
// were seen than are held).
std::size_t stations_seen();
bool stations_overflowed();

// Writes the list to `out`: "# address frames bytes_to bytes_from", then a line per tally of
// busiest_stations(at_most), " +E" after the counts of one with an error, then "# N addresses"
// ("# at least N addresses" once a place was taken over). False when it could not be written.
bool print_stations(std::FILE* out, std::size_t at_most);

// Empties the tallies (for tests, and before a new count).
void reset_stations();

}  // namespace trafcast
