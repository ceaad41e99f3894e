// got_packet.cpp: the live capture callback, which clocks each frame by its capture timestamp,
// classifies it for the station and counts it for the drain after a quit (capture/drain.h). A
// quit needs nothing in the callback: request_quit() calls pcap_breakloop, which libpcap checks
// before every frame it hands over.
#include "capture/drain.h"
#include "capture/front_end.h"
#include "capture/live.h"

namespace trafcast {

void got_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    station_packet(user, header, bytes);
    ++frames_handed;
    note_counted_frame(reinterpret_cast<const single_run*>(user)->st);
}

}  // namespace trafcast
