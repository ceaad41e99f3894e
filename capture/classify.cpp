// classify.cpp: the frame classifier. A frame to a station is upload, a frame from it download;
// its counted size is what its IP header says plus the 14-byte Ethernet header.
#include "capture/classify.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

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

constexpr std::uint32_t be16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] << 8 | p[1]);
}

constexpr std::uint32_t ethertype_ipv4 = 0x0800, ethertype_ipv6 = 0x86dd;
constexpr std::uint32_t tpid_8021q = 0x8100, tpid_8021ad = 0x88a8;
constexpr int max_tags = 2;

}  // namespace

const std::uint8_t builtin_station[6] = {builtin.bytes[0], builtin.bytes[1], builtin.bytes[2],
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

frame_size counted_size(const std::uint8_t* frame, std::uint32_t caplen, std::uint32_t wirelen,
                        bool ipv6) {
    frame_size size;
    std::uint32_t at = 12;  // the EtherType, or a tag's TPID
    if (caplen < at + 2) return size;
    std::uint32_t type = be16(frame + at);
    for (int tags = 0; tags < max_tags && (type == tpid_8021q || type == tpid_8021ad); ++tags) {
        at += 4;
        if (caplen < at + 2) return size;
        type = be16(frame + at);
    }
    const std::uint8_t* ip = frame + at + 2;
    const std::uint32_t room = caplen - (at + 2);

    if (type == ethertype_ipv4) {
        // Version and header length, then the total length at bytes 2-3.
        if (room < 4) return size;
        size.hlen = (ip[0] & 0x0fu) * 4u;
        if (size.hlen < 20) {
            size.kind = frame_size::bad_header;
            return size;
        }
        size.kind = frame_size::counted;
        size.bytes = static_cast<std::int32_t>(be16(ip + 2)) + 14;
        return size;
    }
    if (type != ethertype_ipv6 || !ipv6 || room < 7) return size;
    if (ip[0] >> 4 != 6) {
        size.kind = frame_size::bad_version;
        return size;
    }
    size.kind = frame_size::counted;
    size.ipv6 = true;
    const std::uint32_t payload = be16(ip + 4);
    if (payload == 0 && ip[6] == 0) {
        // A jumbogram: its length is in an option, beyond the captured bytes, and libpcap
        // reports the length on the wire, which holds the tags' 4 bytes each: they are not
        // counted, as they are not in any other frame's size.
        const std::uint32_t tags = at - 12;
        const std::uint32_t untagged = wirelen > tags ? wirelen - tags : 0;
        size.bytes = static_cast<std::int32_t>(
            std::min<std::uint32_t>(untagged, std::numeric_limits<std::int32_t>::max()));
    } else {
        size.bytes = static_cast<std::int32_t>(payload) + 40 + 14;
    }
    return size;
}

namespace {

// What the frame is to the station; inlined into both callers, as it is the frame path.
inline void count_for(station& s, const std::uint8_t* frame, const frame_size& size) {
    switch (size.kind) {
        case frame_size::ignored:
            return;
        case frame_size::bad_header:
            ++s.badhdrframes;
            put_console(s.out, " Spatne zadana adresa: %u bytes\n", size.hlen);
            return;
        case frame_size::bad_version:
            ++s.badv6frames;
            return;
        case frame_size::counted:
            break;
    }

    bool upload = std::memcmp(frame, s.mac, 6) == 0;
    if (!upload && std::memcmp(frame + 6, s.mac, 6) != 0) return;
    if (size.ipv6) {
        ++s.v6frames;
        s.v6bytes += static_cast<std::uint64_t>(size.bytes);
    }
    packet_save(s, size.bytes, upload);
}

}  // namespace

void station_frame(station& s, const std::uint8_t* frame, const frame_size& size) {
    count_for(s, frame, size);
}

void add_station(station_set& set, station& s) {
    set.all.push_back(&s);
    set.index.insert(mac_key(s.mac), &s);
    set.only = set.all.size() == 1 ? &s : nullptr;
}

int ip_family(const std::uint8_t* frame, std::uint32_t caplen) {
    std::uint32_t at = 12;
    if (caplen < at + 2) return 0;
    std::uint32_t type = be16(frame + at);
    for (int tags = 0; tags < max_tags && (type == tpid_8021q || type == tpid_8021ad); ++tags) {
        at += 4;
        if (caplen < at + 2) return 0;
        type = be16(frame + at);
    }
    return type == ethertype_ipv4 ? 4 : type == ethertype_ipv6 ? 6 : 0;
}

void account_frame(void* context, const std::uint8_t* frame, std::uint32_t caplen,
                   std::uint32_t wirelen) {
    station_set& set = *static_cast<station_set*>(context);
    if (set.discover != nullptr && caplen >= 14 && (frame[6] & 0x01u) == 0 &&
        set.index.find(mac_key(frame + 6)) == nullptr && ip_family(frame, caplen) != 0)
        set.discover(set.discover_context, frame + 6);
    const frame_size size = counted_size(frame, caplen, wirelen, set.ipv6);
    if (size.kind == frame_size::ignored) return;
    if (size.kind != frame_size::counted) {
        for (station* s : set.all) count_for(*s, frame, size);
        return;
    }
    // One station: its own two comparisons, as a run of it alone makes them.
    if (set.only != nullptr) {
        count_for(*set.only, frame, size);
        return;
    }
    // A counted frame holds its 12 address bytes.
    station* to = set.index.find(mac_key(frame));
    station* from = set.index.find(mac_key(frame + 6));
    if (to != nullptr) count_for(*to, frame, size);
    if (from != nullptr && from != to) count_for(*from, frame, size);
}

void classify_frame(station& s, const std::uint8_t* frame, std::uint32_t caplen,
                    std::uint32_t wirelen) {
    count_for(s, frame, counted_size(frame, caplen, wirelen, s.config->ipv6));
}

}  // namespace trafcast
