// source.cpp: opening a live interface for a run, and the Ethernet check of any capture.
#include "capture/source.h"

#include <cstdio>
#include <cstring>

#include "accounting/output.h"
#include "capture/classify.h"
#include "capture/filter.h"

namespace trafcast {
namespace {

const char* const privilege_hint =
    "trafcast: capturing needs root or the capability CAP_NET_RAW (sudo setcap cap_net_raw=ep "
    "PATH-OF-TRAFCAST)\n";

// libpcap names a refusal for want of privilege with its own status text.
bool lacks_privilege(const char* errbuf) {
    return std::strstr(errbuf, pcap_statustostr(PCAP_ERROR_PERM_DENIED)) != nullptr ||
           std::strstr(errbuf, pcap_statustostr(PCAP_ERROR_PROMISC_PERM_DENIED)) != nullptr;
}

// The snapshot length, which a filter keeping a frame returns, as pcap_compile's programs do.
std::uint32_t snapshot(pcap_t* p) {
    return static_cast<std::uint32_t>(pcap_snapshot(p));
}

// The live capture's kernel filter: the stations' frames, or every frame the classifier reads
// (of both families for --all-stations), or every frame.
program live_filter(const source_request& r, pcap_t* p) {
    if (!r.stations.empty()) return stations_filter(p, true, r.stations, r.ipv6);
    if (r.every_frame) return every_frame_program(snapshot(p));
    return reading_program(r.ipv6 || r.both_families, tags_on(p, true), snapshot(p));
}

}  // namespace

bool ethernet_capture(pcap_t* p, const char* name) {
    const int link = pcap_datalink(p);
    if (link == DLT_EN10MB) return true;
    const char* kind = pcap_datalink_val_to_name(link);
    const char* text = pcap_datalink_val_to_description(link);
    if (kind && text)
        std::fprintf(stderr, "%s: %s: link type %s (%s) is not Ethernet\n", program_name, name,
                     kind, text);
    else
        std::fprintf(stderr, "%s: %s: link type %d is not Ethernet\n", program_name, name, link);
    return false;
}

pcap_t* open_live_source(const source_request& r, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_live(r.name, capture_snaplen(r.ipv6), 1, live_read_timeout_ms, errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "Nelze najít zařízení %s: %s\n", r.name, errbuf);
        if (lacks_privilege(errbuf)) std::fputs(privilege_hint, stderr);
        return nullptr;
    }
    if (!ethernet_capture(p, r.name)) {
        pcap_close(p);
        return nullptr;
    }
    set_program(fp, live_filter(r, p));
    if (pcap_setfilter(p, fp) == 0) return p;
    // The message names the plain filter, of which the station filter keeps what counts.
    std::fprintf(stderr, "Nelze použít filtr %s: %s\n", plain_filter(r.ipv6), pcap_geterr(p));
    pcap_freecode(fp);
    pcap_close(p);
    return nullptr;
}

}  // namespace trafcast
