// source.h: where a run's frames come from: a live interface or a capture file, opened the one
// way both front ends share, with the Ethernet check, the snapshot length and the kernel filter
// the run asks for.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <vector>

namespace trafcast {

// libpcap's read timeout on a live interface: the longest it holds an arrived frame before
// handing it over.
inline constexpr int live_read_timeout_ms = 1000;

struct source_request {
    const char* name = nullptr;  // the interface, or the capture file ("-": standard input)
    bool live = false;           // a live interface (promiscuous), else a file
    bool ipv6 = false;           // whether IPv6 frames count (--ipv6)
    // A live capture lets out of the kernel only these stations' frames (and those every
    // station reports); empty: every frame the classifier reads, as a file is read.
    std::vector<std::array<std::uint8_t, 6>> stations;
    // Every IPv4 and IPv6 frame, whatever `ipv6` says (--all-stations finds stations of either
    // family, --stations lists them).
    bool both_families = false;
    // Every frame of any kind (--stations ranks the stations by all their frames).
    bool every_frame = false;
};

// Opens the source into the returned handle with `fp` compiled and installed. Null after one
// line on standard error (two for a live capture refused for want of privilege), in the words
// each front end has always used: the live monitor's Czech lines, the replay's
// "trafcast-replay: FILE: ..." ones.
pcap_t* open_source(const source_request& request, bpf_program* fp);

}  // namespace trafcast
