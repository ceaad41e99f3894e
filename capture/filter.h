// filter.h: the live capture's filter. Only the frames that can change the program's output
// leave the kernel, and only the bytes the classifier reads of each.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trafcast {

// The bytes of a frame the classifier reads (both addresses, the header length nibble and the
// total length); the kernel copies no more of any frame.
constexpr int station_snaplen = 18;

// The filter text for the station `mac`. Of the IPv4 frames it keeps those the classifier
// counts or reports: the station's own, any whose header length nibble is below 5, and any whose
// VLAN tag the kernel holds beside the frame (libpcap puts the tag back at byte 12, so the
// classifier reads the tag where the filter saw the header length).
std::string station_filter(const std::uint8_t mac[6]);
// The same for several stations: the frames of any of them, and the others as above.
std::string station_filter(const std::vector<std::array<std::uint8_t, 6>>& macs);

// Compiles station_filter(mac) for `p` into `fp`, or "ip" on any link type but Ethernet
// (and should the station filter fail to compile). Returns what pcap_compile returns; after a
// failure pcap_geterr(p) tells why "ip" could not be compiled.
int compile_station_filter(pcap_t* p, bpf_program* fp, const std::uint8_t mac[6]);
int compile_station_filter(pcap_t* p, bpf_program* fp,
                           const std::vector<std::array<std::uint8_t, 6>>& macs);

}  // namespace trafcast
