// live.h: the live front end's own state: the capture handle, the quit flag shared with the
// quit watcher, and the two routines libpcap and pthreads call.
#pragma once

#include <pcap/pcap.h>

#include <atomic>

namespace trafcast {

extern std::atomic<bool> loop;  // the capture goes on while true; only the quit watcher clears it
extern pcap_t* handle;          // the open live capture, set once before the loop starts

// The capture callback: passes on a pending quit, then classifies the frame.
void got_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

// The quit watcher: reads standard input until a lower-case q, then clears `loop`.
void* loop_ender(void* unused);

}  // namespace trafcast
