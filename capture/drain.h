// drain.h: after a quit, the frames that had already arrived are still handed over, so a run
// that ends right after traffic keeps its last seconds. Shared by the one-station capture loop
// and the several-stations one.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>

namespace trafcast {

// Frames the capture's callback has been handed since start_counting(); the callback adds one
// for each frame.
extern std::uint32_t frames_handed;

// Notes how many frames the kernel had queued before the capture loop starts, so that the
// drain can tell whether frames are still waiting.
void start_counting(pcap_t* capture);

// After a quit: hands every frame that had already arrived to `handler` (with `user`), waiting
// no longer than libpcap takes to pass on a frame it holds (one read timeout), then returns.
// Stops at once when the loop is broken again or the capture fails.
void drain_capture(pcap_t* capture, int read_timeout_ms, pcap_handler handler,
                   u_char* user = nullptr);

}  // namespace trafcast
