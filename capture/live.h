// live.h: the live front end's own state: the capture handle, the quit flag shared with the
// quit watchers, and the routines libpcap and pthreads call.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "accounting/series.h"

namespace trafcast {

extern std::atomic<bool> loop;  // the capture goes on while true; only a quit request clears it
extern pcap_t* handle;          // the open live capture, set once before the loop starts

// Seconds of a live run without a counted frame after which station_hint speaks.
constexpr long station_hint_seconds = 30;

// The hint for a station that sends nothing at first: the station, its text (newline
// included), and whether a frame of it was counted.
struct station_hint_state {
    const station* st = nullptr;
    std::string text;
    bool noted = false;              // the capture thread's own copy of `heard`
    std::atomic<bool> heard{false};  // read by the hint's thread
};

// The hint's frame sink (`context` is the station_hint_state): after each frame the accounting
// has had, notes the station's first counted one.
void hint_sink(void* context, const std::uint8_t* frame, std::uint32_t caplen,
               std::uint32_t wirelen);

// A thread (`hint` is the station_hint_state): waits station_hint_seconds and, when no frame of
// the station was counted by then and no quit was requested, writes the hint to standard error.
void* station_hint(void* hint);

// trafcast --stations: a thread that requests the quit after *(const long*)seconds.
void* stations_timer(void* seconds);

// Clears `loop` and wakes the capture loop, which ends once the frame being handled (if any)
// is done. Safe from any thread, any number of times, before or after close_handle().
void request_quit();

// A descriptor that becomes readable at the quit request, for the capture loop to wait on beside
// the capture's own (-1 when none could be made). Made at the first call, on the capture thread.
int quit_wake_fd();

// Takes `handle` away from the quit watchers and closes it; after this no watcher touches it.
void close_handle();

// The quit watcher: reads standard input until a lower-case q, then requests the quit.
void* loop_ender(void* unused);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so
// that they reach only signal_watcher. Call before any other thread exists.
void block_quit_signals();

// Undoes block_quit_signals() in the calling thread: the signals take their default action.
void unblock_quit_signals();

// Waits for SIGINT or SIGTERM and requests the quit; a second one then takes its default
// action, so a teardown that hangs can still be interrupted.
void* signal_watcher(void* unused);

}  // namespace trafcast
