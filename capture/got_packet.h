// got_packet.h: the one capture callback; its user data is the run's frame_road.
#pragma once

#include <pcap/pcap.h>

#include "capture/road.h"

namespace trafcast {

void got_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

// The road as the callback's user data.
inline u_char* road_data(frame_road& road) {
    return reinterpret_cast<u_char*>(&road);
}

}  // namespace trafcast
