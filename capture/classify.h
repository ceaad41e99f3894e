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

// Classifies one captured frame of `caplen` bytes and passes a counted one to packet_save.
void classify_frame(const std::uint8_t* frame, std::uint32_t caplen);

}  // namespace trafcast
