// drain.cpp: after a quit, the frames the kernel had already queued for the capture, handed
// to the capture's callback without waiting for frames that come later.
#include "capture/drain.h"

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "capture/got_packet.h"

namespace trafcast {
namespace {

// The frames the kernel has queued for the capture (passed the filter, not dropped) since
// start_counting(), or nothing when libpcap cannot say.
bool queued_frames(pcap_t* capture, std::uint32_t& out) {
    pcap_stat st{};
    if (pcap_stats(capture, &st) != 0) return false;
    out = static_cast<std::uint32_t>(st.ps_recv - st.ps_drop);
    return true;
}

}  // namespace

void start_counting(pcap_t* capture, frame_road& road) {
    // libpcap's counters wrap at 32 bits, so these are kept in 32 bits and only their
    // difference is read.
    std::uint32_t queued = 0;
    if (queued_frames(capture, queued)) road.queued_before = queued;
    road.handed = 0;
    // The frames queued by now (on a busy link, those of the start's last milliseconds) are
    // handed on first but are not among those the drain counts as arrived since; counted as
    // handed, they would end the drain as many frames short. They are told apart by their
    // stamps, no later than the clock read here, after the counters: a frame stamped later
    // was queued later, so none the drain waits for is taken for an old one. Their number
    // bounds them, whatever the clock does meanwhile.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    road.counted_from_us = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    road.old_left = road.queued_before;
    road.handed_old = 0;
}

void drain_capture(pcap_t* capture, int read_timeout_ms, frame_road& road) {
    // The frames that had arrived by now are the ones to hand over; later ones are not waited
    // for. One that arrived before the quit lies in a block libpcap gets at the latest one read
    // timeout after the block was begun, which was before the quit; a little more for the
    // kernel's timer granularity.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(read_timeout_ms + 100);
    std::uint32_t queued = 0;
    if (!queued_frames(capture, queued)) return;
    const std::uint32_t arrived = queued - road.queued_before;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    if (pcap_setnonblock(capture, 1, errbuf) == -1) return;
    const int fd = pcap_get_selectable_fd(capture);
    for (;;) {
        const auto missing = static_cast<std::int32_t>(
            arrived - static_cast<std::uint32_t>(road.handed - road.handed_old));
        if (missing <= 0) return;
        const int n = pcap_dispatch(capture, missing, got_packet, road_data(road));
        // A failing capture ends the drain; a break of the loop (the quit's own, when it came
        // between deliveries) does not.
        if (n == PCAP_ERROR) return;
        if (n < 0 && clock::now() < deadline) continue;
        if (n > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0 || fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace trafcast
