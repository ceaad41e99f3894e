// classify.cpp: the frame classifier. A frame to the monitored station is upload, a frame from
// it download; its counted size is what its IPv4 header says plus the 14-byte Ethernet header.
#include "capture/classify.h"

#include <cstdio>
#include <cstring>

#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

constexpr int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Six pairs of hexadecimal digits joined by colons, 17 characters and nothing else. Frames are
// compared by their address bytes, so the case of the digits does not matter.
constexpr bool parse_canonical(const char* text, std::uint8_t out[6]) {
    for (int i = 0; i < 17; ++i)
        if (text[i] == '\0') return false;
    if (text[17] != '\0') return false;
    for (int b = 0; b < 6; ++b) {
        const char* p = text + 3 * b;
        int hi = hexdigit(p[0]), lo = hexdigit(p[1]);
        if (hi < 0 || lo < 0 || (b < 5 && p[2] != ':')) return false;
        out[b] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

struct parsed_mac {
    std::uint8_t bytes[6]{};
    bool valid = false;
};

constexpr parsed_mac parse_builtin() {
    parsed_mac mac;
    mac.valid = parse_canonical(TRAFCAST_MAC, mac.bytes);
    return mac;
}

constexpr parsed_mac builtin = parse_builtin();
static_assert(builtin.valid, "TRAFCAST_MAC must read like d8:5d:4c:f7:02:fe");

// The fields read: both addresses, the header length nibble and the total length.
constexpr std::uint32_t min_caplen = 18;

}  // namespace

std::uint8_t station[6] = {builtin.bytes[0], builtin.bytes[1], builtin.bytes[2],
                           builtin.bytes[3], builtin.bytes[4], builtin.bytes[5]};

bool parse_mac(const char* text, std::uint8_t out[6]) {
    std::uint8_t mac[6];
    if (text == nullptr || !parse_canonical(text, mac)) return false;
    std::memcpy(out, mac, 6);
    return true;
}

std::string mac_text(const std::uint8_t mac[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

frame_size counted_size(const std::uint8_t* frame, std::uint32_t caplen) {
    frame_size size;
    // A capture this short cannot hold the fields below; it is not counted.
    if (caplen < min_caplen) return size;
    size.hlen = (frame[14] & 0x0fu) * 4u;
    if (size.hlen < 20) {
        size.kind = frame_size::bad_header;
        return size;
    }
    size.kind = frame_size::counted;
    size.bytes = (frame[16] << 8 | frame[17]) + 14;
    return size;
}

void classify_frame(const std::uint8_t* frame, std::uint32_t caplen) {
    const frame_size size = counted_size(frame, caplen);
    if (size.kind == frame_size::ignored) return;
    if (size.kind == frame_size::bad_header) {
        ++badhdrframes;
        std::fprintf(console, " Spatne zadana adresa: %u bytes\n", size.hlen);
        return;
    }

    bool upload = std::memcmp(frame, station, 6) == 0;
    if (!upload && std::memcmp(frame + 6, station, 6) != 0) return;
    packet_save(size.bytes, upload);
}

}  // namespace trafcast
