// source_file.cpp: opening a capture file for trafcast-replay, with the reading filter (or every
// frame) installed. Apart from source.cpp so that the live monitor links none of libpcap's file
// readers.
#include <cstdint>
#include <cstdio>

#include "accounting/output.h"
#include "capture/classify.h"
#include "capture/filter.h"
#include "capture/source.h"

namespace trafcast {

pcap_t* open_file_source(const source_request& r, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(r.name, errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", program_name, r.name, errbuf);
        return nullptr;
    }
    if (!ethernet_capture(p, r.name)) {
        pcap_close(p);
        return nullptr;
    }
    // A file keeps every tag in the frame.
    const auto snaplen = static_cast<std::uint32_t>(pcap_snapshot(p));
    set_program(fp, r.every_frame
                        ? every_frame_program(snaplen)
                        : reading_program(r.ipv6 || r.both_families, tag_place::in_frame, snaplen));
    if (pcap_setfilter(p, fp) == 0) return p;
    std::fprintf(stderr, "%s: %s: filter %s: %s\n", program_name, r.name, plain_filter(r.ipv6),
                 pcap_geterr(p));
    pcap_freecode(fp);
    pcap_close(p);
    return nullptr;
}

}  // namespace trafcast
