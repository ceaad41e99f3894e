// got_packet.cpp: the live capture callback. A quit needs nothing here: request_quit() calls
// pcap_breakloop, which libpcap checks before every frame it hands over.
#include "capture/classify.h"
#include "capture/live.h"

namespace trafcast {

void got_packet(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    classify_frame(bytes, header->caplen, header->len);
    note_counted_frame();
}

}  // namespace trafcast
