// got_packet.cpp: the live capture callback, which clocks each frame by its capture timestamp
// and counts it for the drain after a quit (capture/drain.h). A quit needs
// nothing in the callback: request_quit() calls pcap_breakloop, which libpcap checks before
// every frame it hands over.
#include <cstdint>

#include "accounting/clock.h"
#include "capture/classify.h"
#include "capture/drain.h"
#include "capture/live.h"

namespace trafcast {

void got_packet(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    // The kernel stamps the frame from the real-time clock when it arrives; libpcap may hand it
    // over up to a read timeout later, and the frame still counts in its own second.
    frame_second = static_cast<std::int64_t>(header->ts.tv_sec);
    ++frames_handed;
    classify_frame(bytes, header->caplen, header->len);
    note_counted_frame();
}

}  // namespace trafcast
