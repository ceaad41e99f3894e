// classify.h: the frame classifier shared by every front end. It decides from the Ethernet
// addresses whether a frame is the monitored station's traffic and hands its IPv4 size on.
#pragma once

#include <cstdint>
#include <string>

namespace trafcast {

// The monitored station's address. It starts as the address built into the program.
extern std::uint8_t station[6];

// Parses "xx:xx:xx:xx:xx:xx" (17 characters, hexadecimal digits in either case) into `out`;
// false for any other text, leaving `out` alone. Every front end reads --mac with it.
bool parse_mac(const char* text, std::uint8_t out[6]);

// The address as parse_mac reads it: "xx:xx:xx:xx:xx:xx", lower-case.
std::string mac_text(const std::uint8_t mac[6]);

// The filter text naming the frames the classifier reads: the IPv4 frames. The kernel filter
// of the live capture keeps a part of these; the replay installs this text itself.
constexpr const char* plain_filter = "ip";

// What one captured frame is to the classifier, read from its first `caplen` bytes.
struct frame_size {
    enum kind_t {
        ignored,     // not a frame the classifier reads, or too short to tell
        bad_header,  // IPv4 with a header length below 20: `hlen` is that length
        counted,     // IPv4: `bytes` is its total length plus the 14-byte Ethernet header
    } kind = ignored;
    std::int32_t bytes = 0;
    unsigned hlen = 0;
};

// The one reading of a frame's size, shared by the classifier and the station tallies.
frame_size counted_size(const std::uint8_t* frame, std::uint32_t caplen);

// Classifies one captured frame of `caplen` bytes and passes a counted one to packet_save.
void classify_frame(const std::uint8_t* frame, std::uint32_t caplen);

}  // namespace trafcast
