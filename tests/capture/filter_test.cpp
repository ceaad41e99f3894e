// The capture filters: every frame the classifier counts or reports still reaches it, through
// the assembled programs run by libpcap on a table of frames and through a real kernel on a veth
// pair, where a VLAN tag travels beside the frame and libpcap puts it back. What a frame does
// is what the real classifier makes of the bytes a capture with the old arguments (snaplen
// 1518, filter "ip") and one with the program's own hand it. The programs stand for filter
// expressions, which libpcap's compiler makes programs of too: both give the same verdict on
// every frame of a large table, on a capture file and on a live socket.
#include "capture/filter.h"

#include <linux/filter.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounting/series.h"
#include "capture/classify.h"
#include "tests/support.h"
#include "tools/harness/frames.h"

namespace trafcast {
namespace {

using bytes = std::vector<std::uint8_t>;
using mac = std::array<std::uint8_t, 6>;

using test::builtin_mac;

const mac st = builtin_mac();
const mac other_a{0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const mac other_b{0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
const mac bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// dst, src, EtherType, byte 14 (IPv4 version and header length), byte 15, the total length at
// 16-17, zero filler: `size` bytes in all (cut short below 18).
bytes frame(const mac& dst, const mac& src, std::uint16_t type, std::uint8_t byte14,
            std::uint16_t total, std::size_t size) {
    return harness::classifier_frame(dst.data(), src.data(), total, byte14, size, type);
}

// An IPv4 frame of 14 + total bytes, at least 60 as Ethernet pads it.
bytes ip4(const mac& dst, const mac& src, std::uint16_t total, std::uint8_t byte14 = 0x45) {
    std::size_t size = 14u + total;
    return frame(dst, src, 0x0800, byte14, total, size < 60 ? 60 : size);
}

// `f` with an 802.1Q tag (or another TPID) inserted after the addresses, as it is on the wire.
bytes tagged(std::uint16_t tci, bytes f, std::uint16_t tpid = 0x8100) {
    const std::uint8_t tag[4] = {
        static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid & 0xff),
        static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci & 0xff)};
    f.insert(f.begin() + 12, tag, tag + 4);
    return f;
}

// An IPv6 frame: version nibble in byte 14 (0x60 for version 6), payload length at 18-19 and
// the next header at 20, `size` bytes in all (14 + 40 + payload unless told).
bytes ip6(const mac& dst, const mac& src, std::uint16_t payload, std::uint8_t next = 59,
          std::uint8_t byte14 = 0x60, std::size_t size = 0) {
    if (size == 0) size = std::max<std::size_t>(60, 54u + payload);
    bytes f = frame(dst, src, 0x86dd, byte14, 0, std::max<std::size_t>(size, 21));
    f[18] = static_cast<std::uint8_t>(payload >> 8);
    f[19] = static_cast<std::uint8_t>(payload & 0xff);
    f[20] = next;
    f.resize(size);
    return f;
}

bytes cut(bytes f, std::size_t size) {
    f.resize(size);
    return f;
}

std::string report(unsigned hlen) {
    return " Spatne zadana adresa: " + std::to_string(hlen) + " bytes\n";
}

const std::string bad_version = "IPv6 version not 6";

// One frame as it goes on the wire, with the number of VLAN tags in it. `does4` and `does6`:
// what the classifier does with it without and with --ipv6, sizes worked by hand (IPv4 total
// length + 14, IPv6 payload length + 54, a jumbogram its wire length; tags not counted).
// `kept4`, `kept6`: whether the station filter lets it out of the kernel.
struct Row {
    const char* name;
    bytes wire;
    int tags;
    std::string does4, does6;
    bool kept4, kept6;
};

std::vector<Row> rows() {
    std::vector<Row> r = {
        {"to the station", ip4(st, other_a, 576), 0, "up 590", "up 590", true, true},
        {"from the station", ip4(other_a, st, 40), 0, "down 54", "down 54", true, true},
        {"station to itself", ip4(st, st, 100), 0, "up 114", "up 114", true, true},
        {"between two other stations", ip4(other_a, other_b, 576), 0, "", "", false, false},
        {"broadcast of another station", ip4(bcast, other_a, 300), 0, "", "", false, false},
        {"other stations, version 6 nibble, length 5", ip4(other_a, other_b, 60, 0x65), 0, "", "",
         false, false},
        {"other stations, header length 16", ip4(other_a, other_b, 576, 0x44), 0, report(16),
         report(16), true, true},
        {"other stations, header length 0", ip4(other_b, other_a, 40, 0x40), 0, report(0),
         report(0), true, true},
        {"other stations, byte 14 all zero", ip4(other_a, other_b, 40, 0x00), 0, report(0),
         report(0), true, true},
        {"to the station, header length 4", ip4(st, other_a, 576, 0x41), 0, report(4), report(4),
         true, true},
        {"from the station, header length 12", ip4(other_a, st, 40, 0x43), 0, report(12),
         report(12), true, true},
        {"ARP from the station", frame(bcast, st, 0x0806, 0x00, 0x0800, 60), 0, "", "", false,
         false},
        // IPv6: 100 + 40 + 14; no payload (next header 59): 54, not the 60 on the wire.
        {"IPv6 to the station", ip6(st, other_a, 100), 0, "", "up 154", false, true},
        {"IPv6 from the station, no payload", ip6(other_a, st, 0), 0, "", "down 54", false, true},
        // A hop-by-hop header (8 bytes) and TCP (20): the payload length covers both, 28 + 54.
        {"IPv6 from the station, extension header", ip6(other_a, st, 28, 0), 0, "", "down 82",
         false, true},
        {"IPv6 jumbogram to the station, 300 bytes on the wire", ip6(st, other_a, 0, 0, 0x60, 300),
         0, "", "up 300", false, true},
        {"EtherType IPv6, version 4, from the station", ip6(other_a, st, 100, 59, 0x40), 0, "",
         bad_version, false, true},
        {"EtherType IPv6, version 0, other stations", ip6(other_a, other_b, 100, 59, 0x00), 0, "",
         bad_version, false, true},
        {"IPv6 between two other stations", ip6(other_a, other_b, 100), 0, "", "", false, false},
        // Shorter than the bytes the classifier reads: nothing, whoever they belong to; a read
        // past the end of a frame fails the filter in the kernel.
        {"to the station, 13 bytes", cut(ip4(st, other_a, 46), 13), 0, "", "", false, false},
        {"to the station, 14 bytes", frame(st, other_a, 0x0800, 0x45, 46, 14), 0, "", "", true,
         true},
        {"to the station, 17 bytes", frame(st, other_a, 0x0800, 0x45, 46, 17), 0, "", "", true,
         true},
        {"to the station, 18 bytes", frame(st, other_a, 0x0800, 0x45, 46, 18), 0, "up 60", "up 60",
         true, true},
        {"other stations, 14 bytes", frame(other_a, other_b, 0x0800, 0x40, 46, 14), 0, "", "",
         false, false},
        {"other stations, 15 bytes, header length 0", frame(other_a, other_b, 0x0800, 0x40, 46, 15),
         0, "", "", true, true},
        {"other stations, 18 bytes, header length 0", frame(other_a, other_b, 0x0800, 0x40, 46, 18),
         0, report(0), report(0), true, true},
        {"IPv6 to the station, 20 bytes", cut(ip6(st, other_a, 100), 20), 0, "", "", false, true},
        {"IPv6 to the station, 21 bytes", cut(ip6(st, other_a, 100), 21), 0, "", "up 154", false,
         true},
        // Tagged: read behind the tags, counted as the same frame untagged.
        {"VLAN 10, other stations", tagged(0x000a, ip4(other_a, other_b, 576)), 1, "", "", false,
         false},
        {"VLAN 0xa0a, to the station", tagged(0x0a0a, ip4(st, other_a, 100)), 1, "up 114", "up 114",
         true, true},
        {"VLAN 100, from the station", tagged(0x0064, ip4(other_a, st, 40)), 1, "down 54",
         "down 54", true, true},
        {"802.1ad tag, to the station", tagged(0x0014, ip4(st, other_a, 100), 0x88a8), 1, "up 114",
         "up 114", true, true},
        {"VLAN 10, other stations, header length 4",
         tagged(0x000a, ip4(other_a, other_b, 576, 0x41)), 1, report(4), report(4), true, true},
        {"VLAN 10, ARP of the station", tagged(0x000a, frame(bcast, st, 0x0806, 0, 0, 60)), 1, "",
         "", false, false},
        // The jumbogram of 300 bytes untagged, behind one and two tags: its tags' bytes on the
        // wire are not counted, as no tag ever is.
        {"VLAN 10, IPv6 jumbogram to the station, 304 bytes on the wire",
         tagged(0x000a, ip6(st, other_a, 0, 0, 0x60, 300)), 1, "", "up 300", false, true},
        {"two tags, IPv6 jumbogram from the station, 308 bytes on the wire",
         tagged(0x0014, tagged(0x000a, ip6(other_a, st, 0, 0, 0x60, 300)), 0x88a8), 2, "",
         "down 300", false, true},
        {"VLAN 10, IPv6 to the station", tagged(0x000a, ip6(st, other_a, 100)), 1, "", "up 154",
         false, true},
        {"two tags, to the station", tagged(0x0014, tagged(0x000a, ip4(st, other_a, 100)), 0x88a8),
         2, "up 114", "up 114", true, true},
        {"two 802.1Q tags, from the station", tagged(0x0014, tagged(0x000a, ip4(other_a, st, 40))),
         2, "down 54", "down 54", true, true},
        {"two tags, IPv6 from the station",
         tagged(0x0014, tagged(0x000a, ip6(other_a, st, 100)), 0x88a8), 2, "", "down 154", false,
         true},
        {"three tags, to the station",
         tagged(0x001e, tagged(0x0014, tagged(0x000a, ip4(st, other_a, 100))), 0x88a8), 3, "", "",
         false, false},
        {"a 0x9100 tag, to the station", tagged(0x000a, ip4(st, other_a, 100), 0x9100), 1, "", "",
         true, true},
        {"802.1ad, then a 0x9100 tag, to the station",
         tagged(0x0014, tagged(0x000a, ip4(st, other_a, 100), 0x9100), 0x88a8), 2, "", "", true,
         true},
        // Two tags of other stations: dropped unless reported.
        {"two tags, other stations",
         tagged(0x0014, tagged(0x000a, ip4(other_a, other_b, 576)), 0x88a8), 2, "", "", false,
         false},
        {"two 802.1Q tags, other stations",
         tagged(0x0014, tagged(0x000a, ip4(other_b, other_a, 40))), 2, "", "", false, false},
        {"two tags, IPv6 between other stations",
         tagged(0x0014, tagged(0x000a, ip6(other_a, other_b, 100)), 0x88a8), 2, "", "", false,
         false},
        {"two tags, other stations, header length 8",
         tagged(0x0014, tagged(0x000a, ip4(other_a, other_b, 576, 0x42)), 0x88a8), 2, report(8),
         report(8), true, true},
        {"two tags, IPv6 version 5 between other stations",
         tagged(0x0014, tagged(0x000a, ip6(other_a, other_b, 100, 59, 0x50)), 0x88a8), 2, "",
         bad_version, false, true},
        {"three tags, other stations, header length 4",
         tagged(0x001e, tagged(0x0014, tagged(0x000a, ip4(other_a, other_b, 100, 0x41))), 0x88a8),
         3, "", "", false, false},
        // Tagged and cut short: the IPv4 header's first 4 bytes behind one tag end at byte 22,
        // behind two at 26.
        {"VLAN 10, to the station, 21 bytes", cut(tagged(0x000a, ip4(st, other_a, 100)), 21), 1, "",
         "", true, true},
        {"VLAN 10, to the station, 22 bytes", cut(tagged(0x000a, ip4(st, other_a, 100)), 22), 1,
         "up 114", "up 114", true, true},
        {"two tags, to the station, 25 bytes",
         cut(tagged(0x0014, tagged(0x000a, ip4(st, other_a, 100))), 25), 2, "", "", true, true},
        {"two tags, to the station, 26 bytes",
         cut(tagged(0x0014, tagged(0x000a, ip4(st, other_a, 100))), 26), 2, "up 114", "up 114",
         true, true},
    };
    return r;
}

// What the program does with one captured frame: the console text, the bytes counted.
class Filter : public test::Pipeline {
  protected:
    void SetUp() override { Pipeline::SetUp(); }

    // The frame in a heap block of exactly `caplen` bytes, so a read past it shows under ASan.
    std::string does(const std::uint8_t* data, std::uint32_t caplen, std::uint32_t wirelen = 0) {
        test::reset_state();
        test::set_settings({10, 5, 3, 1, 2});
        console_text();
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[caplen ? caplen : 1]);
        if (caplen) std::memcpy(block.get(), data, caplen);
        classify_frame(test::st, block.get(), caplen, wirelen ? wirelen : caplen);
        std::string text = console_text();
        if (test::st.badv6frames != 0) {
            EXPECT_EQ(test::st.badv6frames, 1u);
            EXPECT_EQ(text, "") << "no console line for a wrong IPv6 version";
            return bad_version;
        }
        if (test::st.starttime != 0) {
            // A counted first frame prints the start line and nothing else.
            EXPECT_EQ(text, "starttime " + std::to_string(test::driven_now) + " \n");
            return test::st.uplsecsum ? "up " + std::to_string(test::st.uplsecsum)
                                      : "down " + std::to_string(test::st.dwnsecsum);
        }
        return text;
    }
};

// Whether the program `fp` takes `f`, handed over whole.
bool passes(const bpf_program& fp, const bytes& f) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    return pcap_offline_filter(&fp, &h, f.data()) != 0;
}

struct dead_capture {
    explicit dead_capture(int link, int snaplen) : p(pcap_open_dead(link, snaplen)) {}
    ~dead_capture() { pcap_close(p); }
    pcap_t* p;
};

std::uint32_t shorter(std::size_t a, int b) {
    return static_cast<std::uint32_t>(std::min(a, static_cast<std::size_t>(b)));
}

// --- The expressions the programs stand for, libpcap's programs of them, and a run of both ---

using mac_list = std::vector<mac>;

// `e`, then `e` behind one tag and behind two: libpcap reads everything after a "vlan" one tag
// further on, in the frame or beside it where the kernel took the tag off. Addresses ("ether
// host") stay at bytes 0-11. "and" and "or" bind alike, from the left: hence the parentheses.
std::string through_tags(const std::string& e) {
    return e + " or (vlan and (" + e + " or (vlan and " + e + ")))";
}

std::string reading_expression(bool v6) {
    return through_tags(std::string("(") + plain_filter(v6) + ")");
}

std::string station_expression(const mac_list& macs, bool v6) {
    std::string hosts;
    for (const mac& m : macs) hosts += "ether host " + mac_text(m.data()) + " or ";
    std::string e = "ip and (" + hosts + "ip[0] & 0xf < 5)";
    if (v6) e = "(" + e + ") or (ip6 and (" + hosts + "ip6[0] & 0xf0 != 0x60))";
    return through_tags("(" + e + ")");
}

// libpcap's program of `expression` on `p`, optimized as the program always compiled it.
program compiled(pcap_t* p, const std::string& expression) {
    bpf_program fp{};
    if (pcap_compile(p, &fp, expression.c_str(), 1, 0) != 0) {
        ADD_FAILURE() << expression << ": " << pcap_geterr(p);
        return {};
    }
    program code(fp.bf_insns, fp.bf_insns + fp.bf_len);
    pcap_freecode(&fp);
    return code;
}

bool same_program(const program& a, const program& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const bpf_insn& x, const bpf_insn& y) {
               return x.code == y.code && x.jt == y.jt && x.jf == y.jf && x.k == y.k;
           });
}

// The verdict of libpcap's own interpreter on `f`, handed over whole: the bytes to keep.
std::uint32_t offline(const program& code, const bytes& f) {
    const bpf_program fp{static_cast<u_int>(code.size()), const_cast<bpf_insn*>(code.data())};
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    return static_cast<std::uint32_t>(pcap_offline_filter(&fp, &h, f.data()));
}

// What a live Linux socket tells a program beside the frame: that it took the frame's outer
// tag off, or that it did not; offline there is nothing beside the frame, and libpcap's
// interpreter drops a frame whose program asks.
enum class beside { nothing, no_tag, tag };

constexpr std::uint32_t vlan_tag_present = SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT;

// Classic BPF as the kernel runs it on a received frame with what lies beside it, and libpcap
// offline (`nothing`): registers and scratch words start at 0, a load past the frame's end drops
// it. Enough of the instruction set for every program libpcap compiles from these expressions.
std::uint32_t run(const program& code, const bytes& f, beside aux) {
    std::uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
    const std::uint64_t size = f.size();
    auto fetch = [&](std::uint64_t at, unsigned bytes_, std::uint32_t& out) {
        if (at + bytes_ > size) return false;
        out = 0;
        for (unsigned i = 0; i < bytes_; ++i) out = out << 8 | f[static_cast<std::size_t>(at + i)];
        return true;
    };
    for (std::size_t pc = 0; pc < code.size(); ++pc) {
        const bpf_insn& i = code[pc];
        const unsigned width = BPF_SIZE(i.code) == BPF_W ? 4 : BPF_SIZE(i.code) == BPF_H ? 2 : 1;
        std::uint32_t operand = BPF_SRC(i.code) == BPF_X ? x : i.k;
        switch (BPF_CLASS(i.code)) {
            case BPF_LD:
                switch (BPF_MODE(i.code)) {
                    case BPF_ABS:
                        if (i.k == vlan_tag_present && width == 1) {
                            if (aux == beside::nothing) return 0;
                            a = aux == beside::tag ? 1 : 0;
                        } else if (i.k >= static_cast<std::uint32_t>(SKF_AD_OFF)) {
                            ADD_FAILURE() << "ancillary load " << i.k;
                            return 0;
                        } else if (!fetch(i.k, width, a)) {
                            return 0;
                        }
                        break;
                    case BPF_IND:
                        if (!fetch(std::uint64_t{x} + i.k, width, a)) return 0;
                        break;
                    case BPF_IMM:
                        a = i.k;
                        break;
                    case BPF_MEM:
                        a = mem[i.k % BPF_MEMWORDS];
                        break;
                    case BPF_LEN:
                        a = static_cast<std::uint32_t>(size);
                        break;
                    default:
                        ADD_FAILURE() << "load " << i.code;
                        return 0;
                }
                break;
            case BPF_LDX:
                switch (BPF_MODE(i.code)) {
                    case BPF_IMM:
                        x = i.k;
                        break;
                    case BPF_MEM:
                        x = mem[i.k % BPF_MEMWORDS];
                        break;
                    case BPF_LEN:
                        x = static_cast<std::uint32_t>(size);
                        break;
                    case BPF_MSH: {
                        std::uint32_t b = 0;
                        if (!fetch(i.k, 1, b)) return 0;
                        x = (b & 0xf) * 4;
                        break;
                    }
                    default:
                        ADD_FAILURE() << "load X " << i.code;
                        return 0;
                }
                break;
            case BPF_ST:
                mem[i.k % BPF_MEMWORDS] = a;
                break;
            case BPF_STX:
                mem[i.k % BPF_MEMWORDS] = x;
                break;
            case BPF_ALU:
                switch (BPF_OP(i.code)) {
                    case BPF_ADD:
                        a += operand;
                        break;
                    case BPF_SUB:
                        a -= operand;
                        break;
                    case BPF_MUL:
                        a *= operand;
                        break;
                    case BPF_AND:
                        a &= operand;
                        break;
                    case BPF_OR:
                        a |= operand;
                        break;
                    case BPF_LSH:
                        a = operand < 32 ? a << operand : 0;
                        break;
                    case BPF_RSH:
                        a = operand < 32 ? a >> operand : 0;
                        break;
                    case BPF_NEG:
                        a = 0 - a;
                        break;
                    case BPF_DIV:
                        if (operand == 0) return 0;
                        a /= operand;
                        break;
                    default:
                        ADD_FAILURE() << "arithmetic " << i.code;
                        return 0;
                }
                break;
            case BPF_JMP: {
                if (BPF_OP(i.code) == BPF_JA) {
                    pc += i.k;
                    break;
                }
                bool holds = false;
                switch (BPF_OP(i.code)) {
                    case BPF_JEQ:
                        holds = a == operand;
                        break;
                    case BPF_JGT:
                        holds = a > operand;
                        break;
                    case BPF_JGE:
                        holds = a >= operand;
                        break;
                    case BPF_JSET:
                        holds = (a & operand) != 0;
                        break;
                    default:
                        ADD_FAILURE() << "jump " << i.code;
                        return 0;
                }
                pc += holds ? i.jt : i.jf;
                break;
            }
            case BPF_RET:
                return BPF_RVAL(i.code) == BPF_A ? a : i.k;
            case BPF_MISC:
                if (BPF_MISCOP(i.code) == BPF_TAX)
                    x = a;
                else
                    a = x;
                break;
        }
    }
    ADD_FAILURE() << "ran off the end of the program";
    return 0;
}

// Whether `code` reads the tag beside the frame, as libpcap compiles "vlan" for a live socket.
bool reads_tag_beside(const program& code) {
    return std::any_of(code.begin(), code.end(), [](const bpf_insn& i) {
        return i.code == (BPF_LD | BPF_B | BPF_ABS) && i.k == vlan_tag_present;
    });
}

// `f` as libpcap hands over a frame whose outer tag the kernel took off: the tag back in.
bytes retagged(bytes f) {
    const std::uint8_t tag[4] = {0x81, 0x00, 0x00, 0x0a};
    f.insert(f.begin() + 12, tag, tag + 4);
    return f;
}

// Whether the classifier makes anything of `f` for these stations: counts it for one of them or
// reports it (a header length below 20, an IPv6 version not 6). No station: whether it reads it
// at all, as --all-stations does.
bool matters(const bytes& f, const mac_list& macs, bool v6) {
    const auto n = static_cast<std::uint32_t>(f.size());
    const frame_size size = counted_size(f.data(), n, n, v6);
    if (size.kind != frame_size::counted) return size.kind != frame_size::ignored;
    if (macs.empty()) return true;
    return std::any_of(macs.begin(), macs.end(), [&](const mac& m) {
        return std::equal(m.begin(), m.end(), f.begin()) ||
               std::equal(m.begin(), m.end(), f.begin() + 6);
    });
}

std::string hex(const bytes& f) {
    std::string out;
    char two[4];
    for (std::uint8_t b : f) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// --- The frames both programs judge ---

// `n` stations, in pairs that share their last four bytes and differ in the first two (the
// programs compare the last four first), every pair's first two the same as the next pair's.
mac_list stations(std::size_t n) {
    mac_list out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto pair = static_cast<std::uint32_t>(i / 2);
        out.push_back({0x02, static_cast<std::uint8_t>(i % 2 ? 0x42 : 0x00), 0xc0, 0xa8,
                       static_cast<std::uint8_t>(pair >> 8), static_cast<std::uint8_t>(pair)});
    }
    return out;
}

// An Ethernet frame: the two addresses, the EtherTypes in order (tags' TPIDs, each followed by
// a TCI of 0x000a, then the last), byte `first` where the IP header begins, zero filler to
// `size` bytes (cut short if smaller).
bytes framed(const mac& dst, const mac& src, const std::vector<std::uint16_t>& types,
             std::uint8_t first, std::size_t size) {
    bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    for (std::size_t i = 0; i < types.size(); ++i) {
        f.push_back(static_cast<std::uint8_t>(types[i] >> 8));
        f.push_back(static_cast<std::uint8_t>(types[i]));
        if (i + 1 < types.size()) {
            f.push_back(0x00);
            f.push_back(0x0a);
        }
    }
    f.push_back(first);
    if (f.size() < size) f.resize(size, 0);
    f.resize(size);
    return f;
}

// Tag chains of `depth` tags from these TPIDs (a TPID no "vlan" takes among them).
std::vector<std::vector<std::uint16_t>> tag_chains(std::size_t depth,
                                                   const std::vector<std::uint16_t>& tpids) {
    std::vector<std::vector<std::uint16_t>> out{{}};
    for (std::size_t d = 0; d < depth; ++d) {
        std::vector<std::vector<std::uint16_t>> longer;
        for (const auto& c : out)
            for (std::uint16_t t : tpids) {
                longer.push_back(c);
                longer.back().push_back(t);
            }
        out = longer;
    }
    return out;
}

// The table for a run watching `macs` (other stations' frames only, when empty):
// - the shape: every chain of up to three tags of each TPID libpcap takes and one it does not,
//   before IPv4, IPv6 and ARP, with header bytes that pass and fail both checks, between
//   stations, near misses and others;
// - every value of the byte the checks read (header length nibbles 0-15, IPv6 versions 0-15)
//   behind no tag, one and two, of a station and of others;
// - every station as destination and as source, behind no tag, one and two;
// - frames of each shape cut short at every length;
// - random frames built from these parts, and random bytes.
std::vector<bytes> frame_table(const mac_list& macs) {
    const mac first = macs.empty() ? other_a : macs.front();
    const mac last = macs.empty() ? other_b : macs.back();
    // One bit off in each byte of the first and the last station.
    mac_list near;
    for (const mac& m : {first, last})
        for (std::size_t b = 0; b < 6; ++b) {
            near.push_back(m);
            near.back()[b] ^= 0x01;
        }
    const std::vector<std::pair<mac, mac>> shapes_pairs = {
        {first, other_a},   {other_a, last},    {other_a, other_b}, {bcast, other_b},
        {near[2], other_a}, {other_b, near[7]}, {near[0], near[11]}};
    const std::vector<std::uint16_t> inner = {0x0800, 0x86dd, 0x0806}, ip_types = {0x0800, 0x86dd};
    const std::vector<std::uint8_t> firsts = {0x45, 0x44, 0x40, 0x65, 0x60, 0x4f, 0x05, 0xf5, 0x00};
    std::vector<bytes> table;

    for (std::size_t depth = 0; depth <= 3; ++depth)
        for (const auto& chain : tag_chains(depth, {0x8100, 0x88a8, 0x9100, 0x9200}))
            for (const auto& [dst, src] : shapes_pairs)
                for (std::uint16_t type : inner)
                    for (std::uint8_t b : firsts) {
                        auto types = chain;
                        types.push_back(type);
                        table.push_back(framed(dst, src, types, b, 64 + 4 * depth));
                    }

    for (std::size_t depth = 0; depth <= 2; ++depth)
        for (const auto& chain : tag_chains(depth, {0x8100, 0x88a8}))
            for (const auto& [dst, src] : {std::pair{first, other_a}, std::pair{other_a, other_b}})
                for (std::uint16_t type : ip_types)
                    for (unsigned b = 0; b < 256; ++b) {
                        auto types = chain;
                        types.push_back(type);
                        table.push_back(framed(dst, src, types, static_cast<std::uint8_t>(b), 60));
                    }

    for (const mac& m : macs)
        for (const auto& chain : {std::vector<std::uint16_t>{}, std::vector<std::uint16_t>{0x8100},
                                  std::vector<std::uint16_t>{0x88a8, 0x8100}})
            for (std::uint16_t type : ip_types) {
                auto types = chain;
                types.push_back(type);
                const std::uint8_t b = type == 0x0800 ? 0x45 : 0x60;
                table.push_back(framed(m, other_a, types, b, 60));
                table.push_back(framed(other_b, m, types, b, 60));
            }
    for (const mac& m : near) {
        table.push_back(framed(m, other_a, {0x0800}, 0x45, 60));
        table.push_back(framed(other_b, m, {0x86dd}, 0x60, 60));
    }

    for (std::size_t depth = 0; depth <= 3; ++depth)
        for (const auto& chain : tag_chains(depth, {0x8100, 0x9100}))
            for (const auto& [dst, src] :
                 {std::pair{first, other_a}, std::pair{other_a, last}, std::pair{other_a, other_b}})
                for (std::uint16_t type : ip_types)
                    for (std::uint8_t b : {std::uint8_t{0x45}, std::uint8_t{0x41},
                                           std::uint8_t{0x60}, std::uint8_t{0x40}}) {
                        auto types = chain;
                        types.push_back(type);
                        const bytes whole = framed(dst, src, types, b, 32);
                        for (std::size_t n = 0; n <= whole.size(); ++n)
                            table.push_back(
                                bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
                    }

    // The same draws on every run and machine: the generator's raw output, no distribution.
    std::mt19937 rng(20240601);
    const std::vector<std::uint16_t> types = {0x0800, 0x86dd, 0x8100, 0x88a8, 0x9100, 0x0806};
    mac_list pool = near;
    pool.insert(pool.end(), {other_a, other_b, bcast, first, last});
    if (!macs.empty()) pool.push_back(macs[macs.size() / 2]);
    for (int k = 0; k < 20000; ++k) {
        bytes f(80);
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        if (rng() % 8 != 0) {
            const mac& dst = pool[rng() % pool.size()];
            const mac& src = pool[rng() % pool.size()];
            std::copy(dst.begin(), dst.end(), f.begin());
            std::copy(src.begin(), src.end(), f.begin() + 6);
            for (std::size_t at = 12; at <= 24; at += 4)
                if (rng() % 4 != 0) {
                    const std::uint16_t t = types[rng() % types.size()];
                    f[at] = static_cast<std::uint8_t>(t >> 8);
                    f[at + 1] = static_cast<std::uint8_t>(t);
                }
        }
        f.resize(rng() % 81);
        table.push_back(std::move(f));
    }
    return table;
}

// The most stations whose program fits the kernel's limit, by the programs' own count.
std::size_t most_stations(bool v6, tag_place tags) {
    std::size_t n = 1;
    while (station_program(stations(n + 1), v6, tags, 26).size() <= program_limit) ++n;
    return n;
}

// Counts the frames two verdicts differ on, saying the first few.
struct differences {
    const char* what;
    int count = 0;
    void note(const bytes& f, std::uint32_t want, std::uint32_t got) {
        if (++count <= 5)
            ADD_FAILURE() << what << ": " << hex(f) << " (" << f.size() << " bytes): " << got
                          << " instead of " << want;
    }
};

// In both modes, offline: the classifier's answer for every row, handed whole with no filter;
// the same through the reading filter at full snaplen, and through the plain filter for untagged
// rows; the same through the station filter with the live capture's snaplen, which keeps only
// the rows marked kept.
TEST_F(Filter, KeepsEveryFrameTheProgramCountsOrReportsAndNoOther) {
    for (bool v6 : {false, true}) {
        test::cfg.ipv6 = v6;
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        const int snaplen = capture_snaplen(v6);
        EXPECT_EQ(snaplen, v6 ? 29 : 26);
        dead_capture full(DLT_EN10MB, 1518), own(DLT_EN10MB, snaplen);
        bpf_program plain{}, reading{}, kept{};
        ASSERT_EQ(pcap_compile(full.p, &plain, v6 ? "ip or ip6" : "ip", 0, 0), 0);
        set_program(&reading, reading_program(v6, tag_place::in_frame, 1518));
        set_program(&kept, station_program({st}, v6, tag_place::in_frame,
                                           static_cast<std::uint32_t>(snaplen)));
        for (const Row& row : rows()) {
            SCOPED_TRACE(row.name);
            const bytes& f = row.wire;
            const std::string& want = v6 ? row.does6 : row.does4;
            const auto whole = static_cast<std::uint32_t>(f.size());
            EXPECT_EQ(does(f.data(), whole), want);
            EXPECT_EQ(passes(reading, f) ? does(f.data(), whole) : std::string(), want);
            if (row.tags == 0) {
                EXPECT_EQ(passes(plain, f) ? does(f.data(), whole) : std::string(), want);
            }
            EXPECT_EQ(passes(kept, f), v6 ? row.kept6 : row.kept4);
            const std::string now =
                passes(kept, f) ? does(f.data(), shorter(f.size(), snaplen), whole) : std::string();
            EXPECT_EQ(now, want);
            // The kernel keeps the filter's answer in bytes.
            if (passes(kept, f)) {
                EXPECT_EQ(bpf_filter(kept.bf_insns, f.data(), whole, whole),
                          static_cast<u_int>(snaplen));
            }
        }
        pcap_freecode(&plain);
        pcap_freecode(&reading);
        pcap_freecode(&kept);
    }
}

// --mac moves the station: the filter keeps the address given, every byte of it, not the
// built-in one.
TEST_F(Filter, FollowsTheStationTheRunMonitors) {
    const mac chosen{0xfe, 0x80, 0x0a, 0xff, 0x00, 0x9c};
    bpf_program kept{};
    set_program(&kept, station_program({chosen}, false, tag_place::in_frame, 26));
    EXPECT_TRUE(passes(kept, ip4(chosen, other_a, 100)));
    EXPECT_TRUE(passes(kept, ip4(other_a, chosen, 100)));
    EXPECT_FALSE(passes(kept, ip4(st, other_a, 100)));
    EXPECT_FALSE(passes(kept, ip4(other_a, st, 100)));
    // One differing byte anywhere in the address is another station.
    for (std::size_t i = 0; i < 6; ++i) {
        mac near = chosen;
        near[i] ^= 0x01;
        SCOPED_TRACE(i);
        EXPECT_FALSE(passes(kept, ip4(near, other_a, 100)));
        EXPECT_FALSE(passes(kept, ip4(other_a, near, 100)));
    }
    pcap_freecode(&kept);
}

// A replay clocked by the frames' timestamps, as trafcast-replay runs one, with the filter
// `text` ("ip") or the station filter (null): the four files and the console, as bytes.
struct replay_result {
    std::string files[4];
    std::string console;
};

void on_replayed(u_char*, const pcap_pkthdr* h, const u_char* data) {
    test::driven_now = h->ts.tv_sec;
    classify_frame(test::st, data, h->caplen, h->len);
}

TEST_F(Filter, ReplaysTheSameWithEitherFilter) {
    // 200 seconds: each a station frame whose size follows the second, so every chunk and
    // indicator line differs, then six rows of the table in turn.
    const std::vector<Row> table = rows();
    const std::string file = (dir / "mixed.pcap").string();
    {
        dead_capture writer(DLT_EN10MB, 65535);
        pcap_dumper_t* out = pcap_dump_open(writer.p, file.c_str());
        ASSERT_NE(out, nullptr) << pcap_geterr(writer.p);
        auto put = [&](long second, long usec, const bytes& f) {
            pcap_pkthdr h{};
            h.ts.tv_sec = 1'700'000'000 + second;
            h.ts.tv_usec = usec;
            h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
            pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
        };
        for (long t = 0; t < 200; ++t) {
            const auto total = static_cast<std::uint16_t>(40 + (t * 37) % 1400);
            put(t, 0, t % 3 ? ip4(st, other_a, total) : ip4(other_b, st, total));
            for (long j = 0; j < 6; ++j) {
                const Row& row = table[static_cast<std::size_t>(t * 5 + j) % table.size()];
                put(t, 1000 * (j + 1), row.wire);
            }
        }
        pcap_dump_close(out);
    }
    const char* const names[4] = {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"};
    // The reading filter, or the station filter as the live capture has it.
    auto replay = [&](const char* sub, bool station_filter) {
        replay_result r;
        std::filesystem::create_directory(dir / sub);
        std::filesystem::current_path(dir / sub);
        test::reset_state();
        test::set_settings({10, 5, 3, 2, 4});
        console_text();
        char err[PCAP_ERRBUF_SIZE] = "";
        pcap_t* p = pcap_open_offline(file.c_str(), err);
        EXPECT_NE(p, nullptr) << err;
        if (p == nullptr) return r;
        bpf_program fp{};
        const bool v6 = test::cfg.ipv6;
        const auto snaplen = static_cast<std::uint32_t>(pcap_snapshot(p));
        set_program(&fp, station_filter ? station_program({st}, v6, tag_place::in_frame, snaplen)
                                        : reading_program(v6, tag_place::in_frame, snaplen));
        EXPECT_EQ(pcap_setfilter(p, &fp), 0);
        EXPECT_EQ(pcap_loop(p, -1, on_replayed, nullptr), 0);
        pcap_freecode(&fp);
        pcap_close(p);
        r.console = console_text();
        for (int i = 0; i < 4; ++i) r.files[i] = file_text(std::string(sub) + "/" + names[i]);
        std::filesystem::current_path(dir);
        return r;
    };
    for (bool v6 : {false, true}) {
        test::cfg.ipv6 = v6;
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        const replay_result ip = replay(v6 ? "dual" : "ip", false),
                            own = replay(v6 ? "dual-station" : "station", true);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_NE(ip.files[i], "");
            EXPECT_EQ(own.files[i], ip.files[i]);
        }
        EXPECT_NE(ip.console.find(" Spatne zadana adresa: 16 bytes\n"), std::string::npos);
        EXPECT_EQ(own.console, ip.console);
    }
}

// The live half: a veth pair in a network namespace of this test process's own. Frames go out
// on one end through a packet socket; two captures on the other end, one with the old arguments
// and one as the program opens it, hand over what the kernel and libpcap let through.
class LiveFilter : public Filter {
  protected:
    void SetUp() override {
        Filter::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace, raw sockets)";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
        // IPv6 off before the links exist: no router solicitations on the link.
        if (std::FILE* f = std::fopen("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w")) {
            std::fputs("1", f);
            std::fclose(f);
        }
        if (std::system("ip link add vmon type veth peer name vinj && ip link set vmon up && "
                        "ip link set vinj up") != 0)
            GTEST_SKIP() << "cannot make a veth pair";
    }
};

struct seen {
    std::uint32_t caplen, len;
    bytes data;
};

void keep(u_char* user, const pcap_pkthdr* h, const u_char* data) {
    reinterpret_cast<std::vector<seen>*>(user)->push_back(
        {h->caplen, h->len, bytes(data, data + h->caplen)});
}

// In both modes: the table sent once, caught by five captures: libpcap's programs of the plain
// filter and the reading filter at full snaplen, the reading program as --all-stations opens
// it, and libpcap's program of the station filter and the station program at the program's
// snaplen. The kernel takes the outer tag off and libpcap puts it back, so the plain filter
// sees frames of one tag too (not of two); the others see every row the classifier counts or
// reports. The two programs of this file let out of the kernel exactly the frames their
// expressions keep in a capture file, in the order sent.
TEST_F(LiveFilter, HandsTheClassifierWhatThePlainFilterHanded) {
    for (bool v6 : {false, true}) {
        test::cfg.ipv6 = v6;
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        char err[PCAP_ERRBUF_SIZE] = "";
        constexpr int n = 5;
        enum { plain, reading, own_reading, stations, own };
        pcap_t* caps[n];
        const int snaplen = capture_snaplen(v6);
        const int snaplens[n] = {1518, 1518, 1518, snaplen, snaplen};
        bpf_program fps[n]{};
        for (int i = 0; i < n; ++i) {
            caps[i] = pcap_open_live("vmon", snaplens[i], 1, 1000, err);
            ASSERT_NE(caps[i], nullptr) << err;
        }
        ASSERT_EQ(pcap_compile(caps[plain], &fps[plain], plain_filter(v6), 0, 0), 0);
        ASSERT_EQ(pcap_compile(caps[reading], &fps[reading], reading_expression(v6).c_str(), 1, 0),
                  0)
            << pcap_geterr(caps[reading]);
        set_program(&fps[own_reading], reading_program(v6, tags_on(caps[own_reading], true), 1518));
        ASSERT_EQ(pcap_compile(caps[stations], &fps[stations], station_expression({st}, v6).c_str(),
                               1, 0),
                  0)
            << pcap_geterr(caps[stations]);
        set_program(&fps[own], stations_filter(caps[own], true, {st}, v6));
        for (int i = 0; i < n; ++i) ASSERT_EQ(pcap_setfilter(caps[i], &fps[i]), 0);

        int sock = socket(AF_PACKET, SOCK_RAW, 0);
        ASSERT_GE(sock, 0) << std::strerror(errno);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("vinj"));
        ASSERT_NE(to.sll_ifindex, 0);
        to.sll_halen = 6;

        std::vector<Row> table = rows();
        // The last frame tells each capture that everything before it has been through.
        const std::uint16_t last_total = 1111;
        table.push_back(
            {"the last frame", ip4(st, other_a, last_total), 0, "up 1125", "up 1125", true, true});
        std::vector<std::string> want, want_plain;
        // No link takes a frame shorter than its header.
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [](const Row& row) { return row.wire.size() < 14; }),
                    table.end());
        for (const Row& row : table) {
            ssize_t sent = sendto(sock, row.wire.data(), row.wire.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
            EXPECT_EQ(sent, static_cast<ssize_t>(row.wire.size()))
                << row.name << ": " << std::strerror(errno);
            const std::string& does = v6 ? row.does6 : row.does4;
            if (does.empty()) continue;
            want.push_back(does);
            if (row.tags < 2) want_plain.push_back(does);
        }
        close(sock);

        // Each capture's frames, read until the last one (a block of the ring reaches libpcap
        // when it is full or after the 1000 ms timeout), at most 10 s.
        auto drain = [](pcap_t* p) {
            std::vector<seen> got;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto last = [&] {
                if (got.empty() || got.back().caplen < 18) return false;
                const bytes& d = got.back().data;
                return (d[12] << 8 | d[13]) == 0x0800 && (d[16] << 8 | d[17]) == last_total;
            };
            while (!last() && std::chrono::steady_clock::now() < until)
                if (pcap_dispatch(p, -1, keep, reinterpret_cast<u_char*>(&got)) < 0) break;
            return got;
        };
        auto done = [&](const std::vector<seen>& got) {
            std::vector<std::string> out;
            for (const seen& s : got) {
                std::string what = does(s.data.data(), s.caplen, s.len);
                if (!what.empty()) out.push_back(what);
            }
            return out;
        };
        std::vector<seen> got[n];
        for (int i = 0; i < n; ++i) got[i] = drain(caps[i]);
        EXPECT_EQ(done(got[plain]), want_plain);
        for (int i : {reading, own_reading, stations, own}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(done(got[i]), want);
        }
        // What libpcap's program of the expression keeps of the table in a capture file, cut to
        // the capture's snaplen (a tag the kernel took off put back within it).
        auto as_a_file_keeps = [&](const std::string& expression, int caplen) {
            dead_capture file(DLT_EN10MB, caplen);
            const program code = compiled(file.p, expression);
            std::vector<std::string> out;
            for (const Row& row : table)
                if (offline(code, row.wire) != 0) {
                    const std::size_t cut = std::min(row.wire.size(), std::size_t(caplen));
                    out.push_back(hex(bytes(row.wire.begin(), row.wire.begin() + long(cut))) + " " +
                                  std::to_string(row.wire.size()));
                }
            return out;
        };
        auto frames = [](const std::vector<seen>& caught) {
            std::vector<std::string> out;
            for (const seen& s : caught) out.push_back(hex(s.data) + " " + std::to_string(s.len));
            return out;
        };
        EXPECT_EQ(frames(got[own_reading]), as_a_file_keeps(reading_expression(v6), 1518));
        EXPECT_EQ(frames(got[own]), as_a_file_keeps(station_expression({st}, v6), snaplen));
        std::size_t kept = 0;
        for (const Row& row : table) kept += v6 ? row.kept6 : row.kept4;
        EXPECT_EQ(got[own].size(), kept);
        // libpcap's live program keeps some frames of other stations besides (it reads a field
        // behind a tag the kernel took off at a wrong offset), which the classifier skips.
        EXPECT_GE(got[stations].size(), kept);
        for (int i = 0; i < n; ++i) {
            pcap_freecode(&fps[i]);
            pcap_close(caps[i]);
        }
    }
}

// --- The programs against libpcap's compiler, frame by frame ---

// On a capture file (as on any capture but a live socket): the programs' verdict is libpcap's
// for the expression, the bytes kept included, on every frame of the table; for 1, 2, 16, 64
// stations and the most one program holds, and for none (the reading filter) and every frame.
// The interpreter the live comparison below runs agrees with libpcap's on every one of them.
TEST_F(Filter, ProgramsGiveLibpcapsVerdictsOnACaptureFile) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        const auto snaplen = static_cast<std::uint32_t>(capture_snaplen(v6));
        dead_capture file(DLT_EN10MB, static_cast<int>(snaplen));
        const std::size_t most = most_stations(v6, tag_place::in_frame);
        for (std::size_t count : std::vector<std::size_t>{0, 1, 2, 16, 64, most}) {
            const mac_list macs = stations(count);
            SCOPED_TRACE(std::to_string(macs.size()) + " stations");
            const program theirs = compiled(
                file.p, macs.empty() ? reading_expression(v6) : station_expression(macs, v6));
            const program ours = macs.empty()
                                     ? reading_program(v6, tag_place::in_frame, snaplen)
                                     : station_program(macs, v6, tag_place::in_frame, snaplen);
            ASSERT_FALSE(theirs.empty());
            EXPECT_FALSE(reads_tag_beside(theirs));
            differences verdicts{"the program's verdict"}, interpreted{"the interpreter's"};
            const std::vector<bytes> table = frame_table(macs);
            std::size_t passed = 0;
            for (const bytes& f : table) {
                const std::uint32_t want = offline(theirs, f);
                passed += want != 0;
                if (const std::uint32_t got = offline(ours, f); got != want)
                    verdicts.note(f, want, got);
                if (run(theirs, f, beside::nothing) != want ||
                    run(ours, f, beside::nothing) != want)
                    interpreted.note(f, want, run(ours, f, beside::nothing));
            }
            EXPECT_EQ(verdicts.count, 0);
            EXPECT_EQ(interpreted.count, 0);
            // The table holds both verdicts in number.
            EXPECT_GT(passed, table.size() / 20);
            EXPECT_LT(passed, table.size() - table.size() / 20);
        }
        // Every frame: libpcap's program of the empty expression.
        const program all = compiled(file.p, "");
        for (const bytes& f : frame_table(stations(1)))
            EXPECT_EQ(offline(every_frame_program(snaplen), f), offline(all, f));
    }
}

// On a live socket, where libpcap compiles "vlan" to read the kernel's note that it took the
// outer tag off. What the kernel lets out must be what a capture file of the same frames keeps:
// a frame left whole is judged as the file's program judges it, and a frame whose tag the kernel
// took off as the file's program judges it with the tag back. libpcap's own live program keeps
// the same, save some frames the classifier makes nothing of: it loses track of the offset
// behind a tag (a scratch word it reads the offset from also holds a constant of the
// comparison before it), and its optimizer reads a second tag for a frame the kernel took one
// off; the programs of this file keep those frames in the kernel.
TEST_F(LiveFilter, ProgramsGiveLibpcapsVerdictsOnALiveSocket) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        const int snaplen = capture_snaplen(v6);
        char err[PCAP_ERRBUF_SIZE] = "";
        pcap_t* live = pcap_open_live("vmon", snaplen, 0, 1000, err);
        ASSERT_NE(live, nullptr) << err;
        ASSERT_EQ(tags_on(live, true), tag_place::beside_frame);
        dead_capture file(DLT_EN10MB, snaplen);
        const auto keep = static_cast<std::uint32_t>(snaplen);
        for (std::size_t count : {0, 1, 2, 16, 64}) {
            const mac_list macs = stations(count);
            SCOPED_TRACE(std::to_string(count) + " stations");
            const std::string expression =
                macs.empty() ? reading_expression(v6) : station_expression(macs, v6);
            const program theirs_live = compiled(live, expression),
                          theirs_file = compiled(file.p, expression);
            ASSERT_TRUE(reads_tag_beside(theirs_live));
            const program ours = macs.empty() ? reading_program(v6, tag_place::beside_frame, keep)
                                              : stations_filter(live, true, macs, v6);
            ASSERT_TRUE(reads_tag_beside(ours));
            differences whole{"a frame left whole"}, untagged{"a frame its tag taken off"},
                libpcap{"libpcap's live program"}, interpreted{"the interpreter"};
            int extra = 0;
            for (const bytes& f : frame_table(macs)) {
                if (const std::uint32_t got = run(ours, f, beside::no_tag),
                    want = offline(theirs_file, f);
                    got != want)
                    whole.note(f, want, got);
                if (f.size() >= 12) {
                    if (const std::uint32_t got = run(ours, f, beside::tag),
                        want = offline(theirs_file, retagged(f));
                        got != want)
                        untagged.note(f, want, got);
                }
                for (beside aux : {beside::no_tag, beside::tag}) {
                    if (aux == beside::tag && f.size() < 12) continue;
                    const std::uint32_t want = run(theirs_live, f, aux), got = run(ours, f, aux);
                    if (got == want) continue;
                    const bytes handed = aux == beside::tag ? retagged(f) : f;
                    if (got == 0 && want == keep && !matters(handed, macs, v6))
                        ++extra;
                    else
                        libpcap.note(handed, want, got);
                }
                if (run(theirs_live, f, beside::nothing) != offline(theirs_live, f))
                    interpreted.note(f, offline(theirs_live, f),
                                     run(theirs_live, f, beside::nothing));
            }
            EXPECT_EQ(whole.count, 0);
            EXPECT_EQ(untagged.count, 0);
            EXPECT_EQ(libpcap.count, 0);
            EXPECT_EQ(interpreted.count, 0);
            RecordProperty((v6 ? "v6_" : "v4_") + std::to_string(count) + "_libpcap_extra", extra);
        }
        pcap_close(live);
    }
}

// Every number of stations up to the most one program holds: each station's frame kept, by
// either address, untagged and behind two tags; a frame of other stations dropped, and one of
// theirs with a bad header kept. Between them the jumps to the verdicts run every distance up to
// the program's length, those a test reaches directly and those through a jump further on.
TEST_F(Filter, KeepsEveryStationOfAnyNumber) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        const std::size_t most = most_stations(v6, tag_place::in_frame);
        const mac_list all = stations(most);
        for (std::size_t n = 1; n <= most; ++n) {
            const mac_list macs(all.begin(), all.begin() + static_cast<long>(n));
            const program code = station_program(macs, v6, tag_place::in_frame, 26);
            int wrong = 0;
            auto expect = [&](const bytes& f, bool kept) {
                if ((offline(code, f) != 0) != kept && ++wrong <= 3)
                    ADD_FAILURE() << n << " stations: " << hex(f) << (kept ? " dropped" : " kept");
            };
            for (const mac& m : macs) {
                expect(framed(m, other_a, {0x0800}, 0x45, 60), true);
                expect(framed(other_b, m,
                              {0x88a8, 0x8100, v6 ? std::uint16_t{0x86dd} : std::uint16_t{0x0800}},
                              v6 ? 0x60 : 0x45, 60),
                       true);
            }
            // Neither IPv4 nor IPv6 at any level, IPv4's EtherType where the next one would be.
            for (const mac& m : {macs.front(), macs.back()}) {
                expect(framed(m, other_a, {0x0806, 0x0800}, 0x45, 60), false);
                expect(framed(other_a, m, {0x8100, 0x0806, 0x0800}, 0x45, 60), false);
                expect(framed(m, other_a, {0x8100, 0x88a8, 0x0806, 0x0800}, 0x45, 60), false);
            }
            mac beyond = all.back();
            beyond[0] ^= 0x01;
            expect(framed(other_a, other_b, {0x0800}, 0x45, 60), false);
            expect(framed(beyond, other_b, {0x8100, 0x0800}, 0x45, 60), false);
            expect(framed(other_b, other_a, {0x8100, 0x0800}, 0x43, 60), true);
            if (wrong != 0) break;
        }
    }
}

// libpcap decides how it compiles "vlan" from the capture it compiles for; the programs follow
// the same choice: the tag beside the frame on a live socket, in the frame in a file and on a
// capture that only compiles.
TEST_F(Filter, ReadTheTagWhereLibpcapReadsIt) {
    dead_capture dead(DLT_EN10MB, 1518);
    EXPECT_EQ(tags_on(dead.p, false), tag_place::in_frame);
    EXPECT_FALSE(reads_tag_beside(compiled(dead.p, "vlan")));
    const std::string file = (dir / "one.pcap").string();
    pcap_dumper_t* out = pcap_dump_open(dead.p, file.c_str());
    ASSERT_NE(out, nullptr);
    pcap_dump_close(out);
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* read = pcap_open_offline(file.c_str(), err);
    ASSERT_NE(read, nullptr) << err;
    EXPECT_EQ(tags_on(read, false), tag_place::in_frame);
    EXPECT_FALSE(reads_tag_beside(compiled(read, "vlan")));
    pcap_close(read);
    for (bool v6 : {false, true}) {
        EXPECT_FALSE(reads_tag_beside(reading_program(v6, tag_place::in_frame, 1518)));
        EXPECT_FALSE(reads_tag_beside(station_program(stations(3), v6, tag_place::in_frame, 26)));
    }
}

TEST_F(LiveFilter, ReadTheTagWhereLibpcapReadsItLive) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* live = pcap_open_live("vmon", 26, 0, 1000, err);
    ASSERT_NE(live, nullptr) << err;
    EXPECT_TRUE(reads_tag_beside(compiled(live, "vlan")));
    EXPECT_EQ(tags_on(live, true), tag_place::beside_frame);
    pcap_close(live);
}

// More stations than one program holds (4096 instructions, about 500 stations): the reading
// filter instead, from which the classifier picks their frames. A capture file's filter runs in
// libpcap, which takes any length, but a file never has a station filter: the same rule.
TEST_F(Filter, TooManyStationsForOneProgramFallBackToTheReadingFilter) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        dead_capture capture(DLT_EN10MB, capture_snaplen(v6));
        const auto snaplen = static_cast<std::uint32_t>(capture_snaplen(v6));
        const std::size_t most = most_stations(v6, tag_place::in_frame);
        // The stations --max-stations allows by default, and many more, keep a program of
        // their own.
        EXPECT_GT(most, 256u);
        EXPECT_TRUE(
            kernel_refuses(station_program(stations(most + 1), v6, tag_place::in_frame, snaplen)));
        EXPECT_TRUE(
            same_program(stations_filter(capture.p, false, stations(most), v6),
                         station_program(stations(most), v6, tag_place::in_frame, snaplen)));
        EXPECT_TRUE(same_program(stations_filter(capture.p, false, stations(most + 1), v6),
                                 reading_program(v6, tag_place::in_frame, snaplen)));
    }
}

// Whether net.core.optmem_max is a network namespace's own (Linux 6.9 on), so that a test may
// set it in its own namespace without touching the machine's.
bool option_memory_per_namespace() {
    utsname u{};
    if (uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 9);
}

bool set_option_memory(int size) {
    std::FILE* f = std::fopen("/proc/sys/net/core/optmem_max", "w");
    if (f == nullptr) return false;
    const bool written = std::fprintf(f, "%d\n", size) > 0;
    return std::fclose(f) == 0 && written;
}

// Live, the kernel is asked: a program too long for it, or too large for a socket's option
// memory (10 KiB on a 32-bit router before Linux 6.9), gives way to the reading filter, which it
// takes. libpcap itself would take the refused program, warn on standard error and filter every
// frame in user space. 64 stations, the most --all-stations watches by default, fit the router's
// option memory with IPv6.
TEST_F(LiveFilter, StationsTheKernelRefusesFallBackToTheReadingFilter) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        char err[PCAP_ERRBUF_SIZE] = "";
        const int snaplen = capture_snaplen(v6);
        pcap_t* live = pcap_open_live("vmon", snaplen, 1, 1000, err);
        ASSERT_NE(live, nullptr) << err;
        const auto keep = static_cast<std::uint32_t>(snaplen);
        const program reading = reading_program(v6, tag_place::beside_frame, keep);
        const std::size_t most = most_stations(v6, tag_place::beside_frame);
        auto own_program = [&](std::size_t n) {
            return station_program(stations(n), v6, tag_place::beside_frame, keep);
        };
        EXPECT_TRUE(same_program(stations_filter(live, true, stations(most + 1), v6), reading));
        EXPECT_TRUE(same_program(stations_filter(live, true, stations(1), v6), own_program(1)));
        if (!option_memory_per_namespace()) {
            pcap_close(live);
            GTEST_SKIP() << "net.core.optmem_max is the machine's own before Linux 6.9";
        }
        ASSERT_TRUE(set_option_memory(131072));  // the default from Linux 6.9 on
        EXPECT_TRUE(
            same_program(stations_filter(live, true, stations(most), v6), own_program(most)));
        ASSERT_TRUE(set_option_memory(10240));
        EXPECT_TRUE(same_program(stations_filter(live, true, stations(64), v6), own_program(64)));
        const program fallback = stations_filter(live, true, stations(most), v6);
        EXPECT_TRUE(same_program(fallback, reading));
        // What the fallback spares: libpcap's warning, and every frame copied out of the kernel.
        bpf_program fp{};
        testing::internal::CaptureStderr();
        set_program(&fp, own_program(most));
        EXPECT_EQ(pcap_setfilter(live, &fp), 0);
        pcap_freecode(&fp);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        set_program(&fp, fallback);
        EXPECT_EQ(pcap_setfilter(live, &fp), 0);
        pcap_freecode(&fp);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        pcap_close(live);
    }
}

}  // namespace
}  // namespace trafcast
