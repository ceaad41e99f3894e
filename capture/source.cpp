// source.cpp: opening a live interface or a capture file for a run.
#include "capture/source.h"

#include <cstdio>
#include <cstring>
#include <string>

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

// The classifier reads Ethernet II frames: any other link type is refused with one line.
bool ethernet(pcap_t* p, const char* name) {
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

pcap_t* open_live(const source_request& r, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_live(r.name, capture_snaplen(r.ipv6), 1, live_read_timeout_ms, errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "Nelze najít zařízení %s: %s\n", r.name, errbuf);
        if (lacks_privilege(errbuf)) std::fputs(privilege_hint, stderr);
        return nullptr;
    }
    if (!ethernet(p, r.name)) {
        pcap_close(p);
        return nullptr;
    }
    // The messages name the plain filter, of which the station filter keeps what counts.
    const char* filter = plain_filter(r.ipv6);
    const std::string all = r.every_frame ? "" : reading_filter(r.ipv6 || r.both_families);
    const int compiled = r.stations.empty() ? pcap_compile(p, fp, all.c_str(), 1, 0)
                                            : compile_station_filter(p, fp, r.stations, r.ipv6);
    const char* failed = compiled == -1                ? "Nelze rozpoznat filtr %s: %s\n"
                         : pcap_setfilter(p, fp) == -1 ? "Nelze použít filtr %s: %s\n"
                                                       : nullptr;
    if (failed == nullptr) return p;
    std::fprintf(stderr, failed, filter, pcap_geterr(p));
    if (compiled != -1) pcap_freecode(fp);
    pcap_close(p);
    return nullptr;
}

pcap_t* open_file(const source_request& r, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(r.name, errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", program_name, r.name, errbuf);
        return nullptr;
    }
    if (!ethernet(p, r.name)) {
        pcap_close(p);
        return nullptr;
    }
    const std::string filter = r.every_frame ? "" : reading_filter(r.ipv6 || r.both_families);
    if (pcap_compile(p, fp, filter.c_str(), 1, 0) == -1 || pcap_setfilter(p, fp) == -1) {
        std::fprintf(stderr, "%s: %s: filter %s: %s\n", program_name, r.name, plain_filter(r.ipv6),
                     pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    return p;
}

}  // namespace

pcap_t* open_source(const source_request& request, bpf_program* fp) {
    return request.live ? open_live(request, fp) : open_file(request, fp);
}

}  // namespace trafcast
