// frames.h: Ethernet II (with or without VLAN tags), IPv4 and IPv6 headers as the test harness
// builds them, for gencap, sendframes, the tests and the benchmarks. Every multi-byte field is
// written by shifts in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trafcast::harness {

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_arp = 0x0806;
constexpr std::uint16_t ethertype_ipv6 = 0x86dd;
constexpr std::uint16_t tpid_8021q = 0x8100;
constexpr std::uint16_t tpid_8021ad = 0x88a8;
constexpr std::size_t ethernet_header = 14;
constexpr std::size_t vlan_tag_bytes = 4;
constexpr std::size_t ipv4_header = 20;
constexpr std::size_t ipv6_header = 40;
constexpr std::size_t ipv6_extension = 8;  // each extension header the harness writes

// Writes `v` at `p`, most significant byte first.
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The 14-byte Ethernet II header: destination, source, EtherType.
void put_ethernet(std::uint8_t* frame, const std::uint8_t dst[6], const std::uint8_t src[6],
                  std::uint16_t ethertype);

// One VLAN tag: its TPID (0x8100 or 0x88a8) and the 12-bit VLAN id, priority 0.
struct vlan_tag {
    std::uint16_t tpid = tpid_8021q;
    std::uint16_t vid = 0;
};

// The Ethernet header with `ntags` tags between the source address and the EtherType, the outer
// one first; returns its length, 14 + 4 per tag.
std::size_t put_tagged_ethernet(std::uint8_t* frame, const std::uint8_t dst[6],
                                const std::uint8_t src[6], const vlan_tag* tags, std::size_t ntags,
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

// The fields of an IPv6 packet the harness varies. Fixed: traffic class and flow label 0, hop
// limit 1 and, after the extension headers, the experimental next header 253 (RFC 3692).
struct ipv6_fields {
    unsigned version = 6;  // only its low four bits are written
    std::uint16_t payload_length = 0;
    // Extension headers of 8 bytes each: a Hop-by-Hop Options header first, Destination Options
    // after it, each filled by a PadN option.
    unsigned extensions = 0;
    // A jumbogram (RFC 2675): the payload length field 0 whatever payload_length says, and the
    // Hop-by-Hop header (written even with extensions 0) holds a Jumbo Payload option of
    // jumbo_length.
    bool jumbo = false;
    std::uint32_t jumbo_length = 0;
    std::uint8_t src[16] = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::uint8_t dst[16] = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
};

// The extension headers `fields` asks for: `extensions`, at least one for a jumbogram.
unsigned ipv6_extensions(const ipv6_fields& fields);

// Writes the 40-byte IPv6 header and its extension headers at `ip`; returns their length,
// 40 + 8 per extension header.
std::size_t put_ipv6(std::uint8_t* ip, const ipv6_fields& fields);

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
