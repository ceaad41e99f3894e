// classify.h: the frame classifier shared by every front end. It decides from the Ethernet
// addresses whether a frame is a station's traffic and hands its IP size on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounting/series.h"
#include "capture/station_index.h"

namespace trafcast {

// The station watched when no --mac names one: the address built into the program.
extern const std::uint8_t builtin_station[6];

// Parses "xx:xx:xx:xx:xx:xx" (17 characters, hexadecimal digits in either case) into `out`;
// false for any other text, leaving `out` alone. Every front end reads --mac with it.
bool parse_mac(const char* text, std::uint8_t out[6]);

// The address as parse_mac reads it: "xx:xx:xx:xx:xx:xx", lower-case.
std::string mac_text(const std::uint8_t mac[6]);

// The filter text naming the frames the classifier reads: the IPv4 frames, and the IPv6 ones
// when they count (--ipv6). The live capture's kernel filter keeps a part of these.
constexpr const char* ipv4_filter = "ip";
constexpr const char* dual_filter = "ip or ip6";
inline const char* plain_filter(bool ipv6) {
    return ipv6 ? dual_filter : ipv4_filter;
}

// What one captured frame is to the classifier. The EtherType is read behind up to two VLAN
// tags (802.1Q 0x8100, 802.1ad 0x88a8); the addresses are always bytes 0-11.
struct frame_size {
    enum kind_t {
        ignored,      // not IPv4 (nor IPv6 when it counts), or too short to tell
        bad_header,   // IPv4 with a header length below 20: `hlen` is that length
        bad_version,  // EtherType IPv6 (when it counts) but a version other than 6
        counted,      // `bytes` is what counts, of the family `ipv6` says
    } kind = ignored;
    bool ipv6 = false;
    // IPv4: the total length + 14. IPv6: the payload length + 40 + 14; a jumbogram (payload
    // length 0 and a hop-by-hop header, its real length in an option) the wire length.
    std::int32_t bytes = 0;
    unsigned hlen = 0;
};

// The captured bytes of a frame its size needs at most: two tags, the EtherType and the start
// of the IP header (IPv4: 4 bytes; IPv6: 7, through the next header).
constexpr std::uint32_t ipv4_reach = 12 + 8 + 2 + 4;
constexpr std::uint32_t ipv6_reach = 12 + 8 + 2 + 7;

// The one reading of a frame's size, shared by the classifier and the station tallies: the
// first `caplen` bytes of a frame of `wirelen` bytes on the wire, IPv6 read when `ipv6`.
frame_size counted_size(const std::uint8_t* frame, std::uint32_t caplen, std::uint32_t wirelen,
                        bool ipv6);

// What a frame of that size is to station `s`: a refused header reported on its console and
// counted, a counted frame to or from it passed to packet_save. The frame is `frame`, `size`
// as counted_size read it.
void station_frame(station& s, const std::uint8_t* frame, const frame_size& size);

// The stations a run watches, each found by its address in one lookup: the accounting sink of
// the frame's road (capture/road.h).
struct station_set {
    bool ipv6 = false;          // whether IPv6 frames count (--ipv6)
    std::vector<station*> all;  // every station, in the order added
    open_index<station> index;  // address -> station
    station* only = nullptr;    // the station when there is just one
    // With --all-stations: told the source address of an IPv4 or IPv6 frame (either family,
    // whatever --ipv6 says) that is unicast and no station yet, before the frame is counted;
    // it may add that address as a station (add_station), which then counts the frame.
    void (*discover)(void* context, const std::uint8_t* mac) = nullptr;
    void* discover_context = nullptr;
};

// The address family of a frame by its EtherType behind up to two VLAN tags: 4 (IPv4), 6 (IPv6),
// or 0 for any other frame and one too short to tell.
int ip_family(const std::uint8_t* frame, std::uint32_t caplen);

// Adds `s` (its address set, not in the set yet) to the set.
void add_station(station_set& set, station& s);

// The accounting sink (`set` is the station_set): a frame to or from a station of the set
// counts for that station alone, a frame between two of them for both, as each one's run alone
// would count it; a refused header length (or IPv6 version) is every station's.
void account_frame(void* set, const std::uint8_t* frame, std::uint32_t caplen,
                   std::uint32_t wirelen);

// Classifies one captured frame for the station `s` (its address, the settings' --ipv6).
void classify_frame(station& s, const std::uint8_t* frame, std::uint32_t caplen,
                    std::uint32_t wirelen);

// The same for a frame captured whole.
inline void classify_frame(station& s, const std::uint8_t* frame, std::uint32_t caplen) {
    classify_frame(s, frame, caplen, caplen);
}

}  // namespace trafcast
