// filter.h: the capture filters. The replay reads every frame the classifier reads; the live
// capture's kernel filter lets out only the frames that can change the program's output, and
// only the bytes the classifier reads of each.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trafcast {

// Every function here reads IPv6 frames too when `ipv6` (--ipv6).

// The bytes of a frame the live capture copies: what counted_size reads at most (two tags,
// the EtherType and the start of the IP header), more with IPv6.
int capture_snaplen(bool ipv6);

// The plain filter (plain_filter()) read behind no tag, one and two: every frame the
// classifier reads, and a few it skips (other TPIDs, a third tag).
std::string reading_filter(bool ipv6);

// The kernel filter for the station `mac`. Of the frames reading_filter() keeps it keeps those
// the classifier counts or reports: the station's own, IPv4 ones whose header length nibble is
// below 5 and, with IPv6, IPv6 ones whose version is not 6 (they are counted apart).
std::string station_filter(const std::uint8_t mac[6], bool ipv6);
// The same for several stations: the frames of any of them, and the others as above.
std::string station_filter(const std::vector<std::array<std::uint8_t, 6>>& macs, bool ipv6);

// Compiles station_filter(mac) for `p` into `fp` (reading_filter() should that fail to
// compile). Returns what pcap_compile returns; after a failure pcap_geterr(p) tells why.
int compile_station_filter(pcap_t* p, bpf_program* fp, const std::uint8_t mac[6], bool ipv6);
int compile_station_filter(pcap_t* p, bpf_program* fp,
                           const std::vector<std::array<std::uint8_t, 6>>& macs, bool ipv6);

}  // namespace trafcast
