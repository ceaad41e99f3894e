// got_packet.cpp: the live capture callback, which clocks each frame by its capture timestamp,
// and the drain that hands it, after a quit, the frames libpcap still holds. A quit needs
// nothing in the callback: request_quit() calls pcap_breakloop, which libpcap checks before
// every frame it hands over.
#include <poll.h>

#include <chrono>
#include <cstdint>

#include "accounting/clock.h"
#include "capture/classify.h"
#include "capture/live.h"

namespace trafcast {
namespace {

// Frames handed to the callback, and what libpcap's counters said before the first one: the
// counters wrap at 32 bits, so both are kept in 32 bits and only their difference is read.
std::uint32_t handed = 0;
std::uint32_t counted_before = 0;

// The frames the kernel has queued for the capture (passed the filter, not dropped) since
// start_counting(), or nothing when libpcap cannot say.
bool queued_frames(pcap_t* capture, std::uint32_t& out) {
    pcap_stat st{};
    if (pcap_stats(capture, &st) != 0) return false;
    out = static_cast<std::uint32_t>(st.ps_recv - st.ps_drop);
    return true;
}

}  // namespace

void got_packet(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    // The kernel stamps the frame from the real-time clock when it arrives; libpcap may hand it
    // over up to a read timeout later, and the frame still counts in its own second.
    frame_second = static_cast<std::int64_t>(header->ts.tv_sec);
    ++handed;
    classify_frame(bytes, header->caplen, header->len);
    note_counted_frame();
}

void start_counting(pcap_t* capture) {
    std::uint32_t queued = 0;
    if (queued_frames(capture, queued)) counted_before = queued;
    handed = 0;
}

void drain_capture(pcap_t* capture, int read_timeout_ms) {
    // The frames that had arrived by now are the ones to hand over; later ones are not waited
    // for. One that arrived before the quit lies in a block libpcap gets at the latest one read
    // timeout after the block was begun, which was before the quit; a little more for the
    // kernel's timer granularity.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(read_timeout_ms + 100);
    std::uint32_t queued = 0;
    if (!queued_frames(capture, queued)) return;
    const std::uint32_t arrived = queued - counted_before;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    if (pcap_setnonblock(capture, 1, errbuf) == -1) return;
    const int fd = pcap_get_selectable_fd(capture);
    for (;;) {
        const auto missing = static_cast<std::int32_t>(arrived - handed);
        if (missing <= 0) return;
        const int n = pcap_dispatch(capture, missing, got_packet, nullptr);
        // A second quit (the loop broken again) or a failing capture ends the drain.
        if (n < 0) return;
        if (n > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0 || fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace trafcast
