// source.h: where a run's frames come from: a live interface or a capture file, opened the way
// both front ends share, with the Ethernet check, the snapshot length and the kernel filter the
// run asks for.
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

// Opens the source into the returned handle with its filter in `fp`, installed. Null after one
// line on standard error (two for a live capture refused for want of privilege), in the words
// each front end has always used: the live monitor's Czech lines, the replay's
// "trafcast-replay: FILE: ..." ones. The interface, promiscuous (trafcast):
pcap_t* open_live_source(const source_request& request, bpf_program* fp);
// The capture file (trafcast-replay; in capture/source_file.cpp, so that the monitor links none
// of libpcap's file readers):
pcap_t* open_file_source(const source_request& request, bpf_program* fp);

// Whether the opened capture `p` is Ethernet II, which the classifier reads; otherwise one line
// on standard error names its link type.
bool ethernet_capture(pcap_t* p, const char* name);

}  // namespace trafcast
