// got_packet.cpp: the live capture callback. A pending quit ends the capture loop after this
// frame, which is still classified and counted like any other.
#include "capture/classify.h"
#include "capture/live.h"

namespace trafcast {

void got_packet(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    if (!loop.load(std::memory_order_relaxed)) pcap_breakloop(handle);
    classify_frame(bytes, header->caplen);
}

}  // namespace trafcast
