// got_packet.cpp: the capture callback of both front ends and every mode: the frame goes down
// the run's road (capture/road.h). A quit needs nothing here: request_quit() calls
// pcap_breakloop, which libpcap checks before every frame it hands over.
#include "capture/got_packet.h"

namespace trafcast {

void got_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    frame_road& road = *reinterpret_cast<frame_road*>(user);
    const auto second = static_cast<std::int64_t>(header->ts.tv_sec);
    // The kernel queues frames in the order they came: the old ones come first, and the first
    // frame stamped after the counting began ends them.
    if (road.old_left > 0) {
        if (second * 1000000 + header->ts.tv_usec <= road.counted_from_us) {
            --road.old_left;
            ++road.handed_old;
        } else {
            road.old_left = 0;
        }
    }
    pass_frame(road, second, bytes, header->caplen, header->len);
}

}  // namespace trafcast
