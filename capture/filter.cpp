// filter.cpp: builds and compiles the capture filters. Frames of other stations are dropped in
// the kernel, so the live capture neither copies them nor wakes up for them.
#include "capture/filter.h"

#include "capture/classify.h"

namespace trafcast {
namespace {

// `e`, then `e` behind one tag and behind two: libpcap reads everything after a "vlan" one tag
// further on, in the frame or beside it where the kernel took the tag off. Addresses ("ether
// host") stay at bytes 0-11. "and" and "or" bind alike, from the left: hence the parentheses.
std::string through_tags(const std::string& e) {
    return e + " or (vlan and (" + e + " or (vlan and " + e + ")))";
}

}  // namespace

int capture_snaplen(bool ipv6) {
    return static_cast<int>(ipv6 ? ipv6_reach : ipv4_reach);
}

std::string reading_filter(bool ipv6) {
    return through_tags(std::string("(") + plain_filter(ipv6) + ")");
}

std::string station_filter(const std::vector<std::array<std::uint8_t, 6>>& macs, bool ipv6) {
    std::string hosts;
    for (const auto& mac : macs) hosts += "ether host " + mac_text(mac.data()) + " or ";
    std::string e = "ip and (" + hosts + "ip[0] & 0xf < 5)";
    if (ipv6) e = "(" + e + ") or (ip6 and (" + hosts + "ip6[0] & 0xf0 != 0x60))";
    return through_tags("(" + e + ")");
}

std::string station_filter(const std::uint8_t mac[6], bool ipv6) {
    return station_filter({{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}}, ipv6);
}

int compile_station_filter(pcap_t* p, bpf_program* fp, const std::uint8_t mac[6], bool ipv6) {
    return compile_station_filter(p, fp, {{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}}, ipv6);
}

int compile_station_filter(pcap_t* p, bpf_program* fp,
                           const std::vector<std::array<std::uint8_t, 6>>& macs, bool ipv6) {
    const std::string filter = station_filter(macs, ipv6);
    if (pcap_compile(p, fp, filter.c_str(), 1, 0) == 0) return 0;
    return pcap_compile(p, fp, reading_filter(ipv6).c_str(), 1, 0);
}

}  // namespace trafcast
