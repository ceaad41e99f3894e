// filter.cpp: builds and compiles the live capture's station filter. Frames of other stations
// are dropped in the kernel, so the capture neither copies them nor wakes up for them.
#include "capture/filter.h"

#include "capture/classify.h"

namespace trafcast {

std::string station_filter(const std::vector<std::array<std::uint8_t, 6>>& macs) {
    std::string hosts;
    for (const auto& mac : macs) hosts += "ether host " + mac_text(mac.data()) + " or ";
    // "vlan" is tested before byte 14 is read, so a tagged frame too short to hold that byte
    // once the kernel has taken its tag off still passes (a read past the end drops a frame).
    // "ether[14]" is that byte whatever libpcap makes of the offsets after "vlan".
    return "ip and (" + hosts + "vlan or ether[14] & 0xf < 5)";
}

std::string station_filter(const std::uint8_t mac[6]) {
    return station_filter({{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}});
}

int compile_station_filter(pcap_t* p, bpf_program* fp, const std::uint8_t mac[6]) {
    return compile_station_filter(p, fp, {{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}});
}

int compile_station_filter(pcap_t* p, bpf_program* fp,
                           const std::vector<std::array<std::uint8_t, 6>>& macs) {
    // Elsewhere the classifier reads other fields at the Ethernet offsets, and libpcap may read
    // "ether host" as an address of another header: only "ip" keeps what the program did.
    if (pcap_datalink(p) == DLT_EN10MB) {
        const std::string filter = station_filter(macs);
        if (pcap_compile(p, fp, filter.c_str(), 1, 0) == 0) return 0;
    }
    return pcap_compile(p, fp, "ip", 0, 0);
}

}  // namespace trafcast
