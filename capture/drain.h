// drain.h: after a quit, the frames that had already arrived are still handed over, so a run
// that ends right after traffic keeps its last seconds, whatever the mode.
#pragma once

#include <pcap/pcap.h>

#include "capture/road.h"

namespace trafcast {

// Notes how many frames the kernel had queued before the capture loop starts, so that the
// drain can tell whether frames are still waiting; the road counts those handed on from here,
// and apart the ones among them that were queued already.
void start_counting(pcap_t* capture, frame_road& road);

// After a quit: hands every frame that had already arrived down `road` (through got_packet),
// waiting no longer than libpcap takes to pass on a frame it holds (one read timeout), then
// returns. Stops at once when the capture fails; a quit asked again (a break of libpcap's loop
// left from the quit) does not stop it.
void drain_capture(pcap_t* capture, int read_timeout_ms, frame_road& road);

}  // namespace trafcast
