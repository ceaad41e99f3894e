// filter.cpp: builds and compiles the live capture's station filter. Frames of other stations
// are dropped in the kernel, so the capture neither copies them nor wakes up for them.
#include "capture/filter.h"

#include "capture/classify.h"

namespace trafcast {

std::string station_filter(const std::uint8_t mac[6]) {
    // "vlan" is tested before byte 14 is read, so a tagged frame too short to hold that byte
    // once the kernel has taken its tag off still passes (a read past the end drops a frame).
    // "ether[14]" is that byte whatever libpcap makes of the offsets after "vlan".
    return std::string(plain_filter) + " and (ether host " + mac_text(mac) +
           " or vlan or ether[14] & 0xf < 5)";
}

int compile_station_filter(pcap_t* p, bpf_program* fp, const std::uint8_t mac[6]) {
    // Elsewhere the classifier reads other fields at the Ethernet offsets, and libpcap may read
    // "ether host" as an address of another header: only "ip" keeps what the program did.
    if (pcap_datalink(p) == DLT_EN10MB) {
        const std::string filter = station_filter(mac);
        if (pcap_compile(p, fp, filter.c_str(), 1, 0) == 0) return 0;
    }
    return pcap_compile(p, fp, plain_filter, 0, 0);
}

}  // namespace trafcast
