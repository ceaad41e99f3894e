// got_packet.cpp: the capture callback of both front ends and every mode: the frame goes down
// the run's road (capture/road.h). A quit needs nothing here: request_quit() calls
// pcap_breakloop, which libpcap checks before every frame it hands over.
#include "capture/got_packet.h"

namespace trafcast {

void got_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    pass_frame(*reinterpret_cast<frame_road*>(user), static_cast<std::int64_t>(header->ts.tv_sec),
               bytes, header->caplen, header->len);
}

}  // namespace trafcast
