// frames.h: Ethernet II and IPv4 headers as the test harness builds them, for gencap, sendframes,
// the tests and the benchmarks. Every multi-byte field is written by shifts in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trafcast::harness {

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_arp = 0x0806;
constexpr std::size_t ethernet_header = 14;
constexpr std::size_t ipv4_header = 20;

// Writes `v` at `p`, most significant byte first.
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The 14-byte Ethernet II header: destination, source, EtherType.
void put_ethernet(std::uint8_t* frame, const std::uint8_t dst[6], const std::uint8_t src[6],
                  std::uint16_t ethertype);

// The fields of an IPv4 header the harness varies; the rest are fixed: don't fragment, TTL 1 and
// the experimental protocol number 253 (RFC 3692), so the frames never leave a test link.
struct ipv4_fields {
    unsigned ihl = 5;  // the header length nibble; only its low four bits are written
    std::uint16_t total_length = 46;
    std::uint16_t id = 0;
    std::uint8_t src[4] = {10, 77, 0, 1};
    std::uint8_t dst[4] = {10, 77, 0, 2};
};

// Writes the 20 fixed bytes of an IPv4 header at `ip`, its checksum zero.
void put_ipv4(std::uint8_t* ip, const ipv4_fields& fields);

// The Internet checksum (RFC 1071) of `n` bytes; an odd last byte counts as its high half.
std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n);

// Sets the header checksum of the IPv4 header at `ip` over its first `covered` bytes.
void put_ipv4_checksum(std::uint8_t* ip, std::size_t covered);

// A frame as the classifier reads it: the Ethernet header, byte 14 (IPv4 version and header
// length), the total length at 16-17 and zeros elsewhere, `size` bytes long; a size below 18
// cuts the fields off.
std::vector<std::uint8_t> classifier_frame(const std::uint8_t dst[6], const std::uint8_t src[6],
                                           std::uint16_t total_length, std::uint8_t byte14 = 0x45,
                                           std::size_t size = 60,
                                           std::uint16_t ethertype = ethertype_ipv4);

}  // namespace trafcast::harness
