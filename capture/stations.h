// stations.h: the busiest stations of a capture, for choosing one to monitor (trafcast-replay
// --stations). Each address gets the IPv4 traffic the classifier would count for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trafcast {

// One Ethernet address and the frames the classifier would count with it as the station:
// sizes are IPv4 total length + 14, to it is upload, from it download, a frame from itself to
// itself counts once, to it.
struct station_tally {
    std::uint8_t mac[6];
    std::uint64_t frames;
    std::uint64_t bytes_to;
    std::uint64_t bytes_from;
};

// Addresses kept at most; frames of addresses first seen after the table is full are summed
// in station_overflow_frames instead, so a capture of any size takes bounded memory.
constexpr std::size_t max_stations = 65536;

// Counts one IPv4 frame of `caplen` captured bytes for its destination and its source. Frames
// the classifier would not count (shorter than 18 bytes, a header length below 20) are skipped,
// and so are group addresses (broadcast, multicast), which are no station.
void tally_station_frame(const std::uint8_t* frame, std::uint32_t caplen);

// The tallies so far, busiest first: by bytes to and from together, then by frames, then by
// address. At most `at_most` of them.
std::vector<station_tally> busiest_stations(std::size_t at_most);

// How many addresses have a tally, and the frames of addresses that found the table full.
std::size_t stations_seen();
std::uint64_t station_overflow_frames();

// Empties the tallies (for tests).
void reset_stations();

}  // namespace trafcast
