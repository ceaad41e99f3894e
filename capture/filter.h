// filter.h: the capture filters, classic BPF programs assembled here. The replay reads every
// frame the classifier reads; the live capture's kernel filter lets out only the frames that can
// change the program's output, and only the bytes the classifier reads of each.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace trafcast {

// Every function here reads IPv6 frames too when `ipv6` (--ipv6).

// The bytes of a frame the live capture copies: what counted_size reads at most (two tags,
// the EtherType and the start of the IP header), more with IPv6.
int capture_snaplen(bool ipv6);

// Where a filter finds a frame's outer VLAN tag. A live Linux packet socket whose kernel offers
// the VLAN ancillary data hands the filter a received frame with its outer 802.1Q or 802.1ad tag
// taken off and kept beside it (libpcap puts it back before the frame reaches the program); a
// capture file, and an older kernel, leave every tag in the frame.
enum class tag_place { in_frame, beside_frame };

// Where the outer tag is for a program installed on `p`, a live capture when `live`: libpcap's
// own choice for what it compiles there (beside the frame where the socket answers
// SO_BPF_EXTENSIONS with the VLAN tag's ancillary data).
tag_place tags_on(pcap_t* p, bool live);

// A classic BPF program. Each keeps a frame by returning `snaplen`, the capture's snapshot
// length (pcap_snapshot()), as libpcap's compiled programs do, and drops one by returning 0.
using program = std::vector<bpf_insn>;

// Every frame: the program of the empty expression.
program every_frame_program(std::uint32_t snaplen);

// The reading filter: every frame the classifier reads (IPv4, and IPv6 with `ipv6`) behind no
// tag, one and two (TPIDs 0x8100, 0x88a8 and 0x9100), and a few it skips (a 0x9100 tag). It is
// the filter expression "F or (vlan and (F or (vlan and F)))" for F the plain filter ("ip",
// "ip or ip6"), as libpcap means it where the tags are.
program reading_program(bool ipv6, tag_place tags, std::uint32_t snaplen);

// The kernel filter for the stations `macs`. Of the frames the reading filter keeps it keeps
// those the classifier counts or reports: a station's own (by either address), IPv4 ones whose
// header length nibble is below 5 and, with IPv6, IPv6 ones whose version is not 6 (they are
// counted apart). The expression is the reading filter's with F "ip and (ether host M1 or ...
// or ip[0] & 0xf < 5)", and with IPv6 "(that) or (ip6 and (ether host M1 or ... or ip6[0] &
// 0xf0 != 0x60))". Some 8 instructions a station: 506 stations fit program_limit (505 with
// IPv6), and 114 (111) the 10 KiB of option memory of a 32-bit router's socket (kernel_refuses).
program station_program(const std::vector<std::array<std::uint8_t, 6>>& macs, bool ipv6,
                        tag_place tags, std::uint32_t snaplen);

// The longest program the Linux kernel takes (BPF_MAXINSNS).
inline constexpr std::size_t program_limit = 4096;

// Whether the kernel refuses `code` as a socket's filter: longer than program_limit, or too
// large for the option memory of a socket (net.core.optmem_max), tried on a socket of its own.
// Where no socket can be made to try, the kernel is taken to accept it.
bool kernel_refuses(const program& code);

// The filter for `macs` on `p`, a live capture when `live`: station_program(), or
// reading_program() (the classifier then finds the stations' frames among all it reads, and
// counts the same) when the stations are too many for a program the kernel takes. libpcap would
// run a refused program itself, every frame copied out of the kernel first, after a warning.
program stations_filter(pcap_t* p, bool live, const std::vector<std::array<std::uint8_t, 6>>& macs,
                        bool ipv6);

// `code` as a libpcap program in `fp`, its instructions from malloc as pcap_freecode() frees.
void set_program(bpf_program* fp, const program& code);

}  // namespace trafcast
