// frames.cpp: the Ethernet, VLAN tag, IPv4 and IPv6 header writers and the one checksum of the
// harness.
#include "tools/harness/frames.h"

#include <cstring>

namespace trafcast::harness {

// Fills caller-supplied buffers with Ethernet, IPv4 and IPv6 headers, so the caller must provide
// room for the full length of each. The tagged writer extends the plain Ethernet one, and put_ipv6
// takes its header count from ipv6_extensions. put_ipv4 leaves the checksum zero;
// put_ipv4_checksum must run after the last change to the bytes it covers.
void put_ethernet(std::uint8_t* frame, const std::uint8_t dst[6], const std::uint8_t src[6],
                  std::uint16_t ethertype) {
    std::memcpy(frame, dst, 6);
    std::memcpy(frame + 6, src, 6);
    put_be16(frame + 12, ethertype);
}

std::size_t put_tagged_ethernet(std::uint8_t* frame, const std::uint8_t dst[6],
                                const std::uint8_t src[6], const vlan_tag* tags, std::size_t ntags,
                                std::uint16_t ethertype) {
    std::size_t at = 12;
    // The first type slot, at offset 12, takes the outer TPID, or the EtherType when there are no
    // tags.
    put_ethernet(frame, dst, src, ntags > 0 ? tags[0].tpid : ethertype);
    for (std::size_t i = 0; i < ntags; ++i) {
        // The TPID is in place; the TCI follows, then the next TPID or the EtherType.
        put_be16(frame + at + 2, static_cast<std::uint16_t>(tags[i].vid & 0x0fff));
        at += vlan_tag_bytes;
        put_be16(frame + at, i + 1 < ntags ? tags[i + 1].tpid : ethertype);
    }
    // With two tags, at goes from 12 to 16 to 20, and the length is 22.
    return at + 2;
}

unsigned ipv6_extensions(const ipv6_fields& fields) {
    return fields.jumbo && fields.extensions == 0 ? 1 : fields.extensions;
}

std::size_t put_ipv6(std::uint8_t* ip, const ipv6_fields& fields) {
    constexpr std::uint8_t hop_by_hop = 0, destination_options = 60, experimental = 253;
    const unsigned headers = ipv6_extensions(fields);
    ip[0] = static_cast<std::uint8_t>((fields.version & 0x0f) << 4);
    ip[1] = ip[2] = ip[3] = 0;
    put_be16(ip + 4, fields.jumbo ? 0 : fields.payload_length);
    // Hop-by-Hop is allowed only directly after the fixed header, so it is named here and not in
    // the loop.
    ip[6] = headers > 0 ? hop_by_hop : experimental;
    ip[7] = 1;
    std::memcpy(ip + 8, fields.src, 16);
    std::memcpy(ip + 24, fields.dst, 16);
    std::uint8_t* h = ip + ipv6_header;
    for (unsigned i = 0; i < headers; ++i, h += ipv6_extension) {
        // Each extension names its successor: with two, the first says 60 and the last 253.
        h[0] = i + 1 < headers ? destination_options : experimental;
        h[1] = 0;  // the length in 8-byte units beyond the first
        if (i == 0 && fields.jumbo) {
            h[2] = 0xc2;  // Jumbo Payload, 4 bytes of length
            h[3] = 4;
            h[4] = static_cast<std::uint8_t>(fields.jumbo_length >> 24);
            h[5] = static_cast<std::uint8_t>(fields.jumbo_length >> 16);
            put_be16(h + 6, static_cast<std::uint16_t>(fields.jumbo_length));
        } else {
            // Two header bytes, two option bytes and four zeros fill the 8.
            h[2] = 1;  // PadN over the 4 bytes left
            h[3] = 4;
            std::memset(h + 4, 0, 4);
        }
    }
    return ipv6_header + headers * ipv6_extension;
}

void put_ipv4(std::uint8_t* ip, const ipv4_fields& fields) {
    // The nibble is free to disagree with the 20 bytes written here.
    ip[0] = static_cast<std::uint8_t>(0x40 | (fields.ihl & 0x0f));
    ip[1] = 0;
    put_be16(ip + 2, fields.total_length);
    put_be16(ip + 4, fields.id);
    ip[6] = 0x40;  // don't fragment
    ip[7] = 0;
    ip[8] = 1;
    ip[9] = 253;
    ip[10] = 0;
    ip[11] = 0;
    std::memcpy(ip + 12, fields.src, 4);
    std::memcpy(ip + 16, fields.dst, 4);
}

std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    // The test i + 1 < n, unlike i < n - 1, does not wrap when n is 0.
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The carries were added back in before this: 0x2fffd folds to 0xffff, whose complement is 0.
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

void put_ipv4_checksum(std::uint8_t* ip, std::size_t covered) {
    // The field lies inside the summed range and has to count as zero.
    ip[10] = 0;
    ip[11] = 0;
    put_be16(ip + 10, ip_checksum(ip, covered));
}

std::vector<std::uint8_t> classifier_frame(const std::uint8_t dst[6], const std::uint8_t src[6],
                                           std::uint16_t total_length, std::uint8_t byte14,
                                           std::size_t size, std::uint16_t ethertype) {
    // At least 18 bytes are allocated so that the writes at 14 to 17 fit; the resize below then
    // cuts a shorter frame.
    std::vector<std::uint8_t> f(size < 18 ? 18 : size, 0);
    put_ethernet(f.data(), dst, src, ethertype);
    f[14] = byte14;
    put_be16(f.data() + 16, total_length);
    f.resize(size);
    return f;
}

}  // namespace trafcast::harness
