// frames.cpp: the Ethernet and IPv4 header writers and the one checksum of the harness.
#include "tools/harness/frames.h"

#include <cstring>

namespace trafcast::harness {

void put_ethernet(std::uint8_t* frame, const std::uint8_t dst[6], const std::uint8_t src[6],
                  std::uint16_t ethertype) {
    std::memcpy(frame, dst, 6);
    std::memcpy(frame + 6, src, 6);
    put_be16(frame + 12, ethertype);
}

void put_ipv4(std::uint8_t* ip, const ipv4_fields& fields) {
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
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

void put_ipv4_checksum(std::uint8_t* ip, std::size_t covered) {
    ip[10] = 0;
    ip[11] = 0;
    put_be16(ip + 10, ip_checksum(ip, covered));
}

std::vector<std::uint8_t> classifier_frame(const std::uint8_t dst[6], const std::uint8_t src[6],
                                           std::uint16_t total_length, std::uint8_t byte14,
                                           std::size_t size, std::uint16_t ethertype) {
    std::vector<std::uint8_t> f(size < 18 ? 18 : size, 0);
    put_ethernet(f.data(), dst, src, ethertype);
    f[14] = byte14;
    put_be16(f.data() + 16, total_length);
    f.resize(size);
    return f;
}

}  // namespace trafcast::harness
