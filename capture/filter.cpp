// filter.cpp: assembles the capture filters as classic BPF programs. Frames of other stations
// are dropped in the kernel, so the live capture neither copies them nor wakes up for them; the
// programs are written here rather than compiled by libpcap from an expression, so the monitor
// carries no filter compiler.
#include "capture/filter.h"

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "capture/classify.h"

namespace trafcast {
namespace {

// The program is put together from its end: every jump goes forward, so its target is always
// written already. An instruction's label is its place counted from the end (1 for the last),
// which never changes as more is put in front of it.
class assembler {
  public:
    using label = std::uint32_t;

    // The instruction put in last, where the program so far begins.
    label head() const { return static_cast<label>(code_.size()); }

    // The verdict: keep `k` bytes of the frame, or drop it (0).
    label ret(std::uint32_t k) { return put(BPF_RET | BPF_K, 0, 0, k); }

    // The load or arithmetic `code` `k`, then on to `next`.
    label op(std::uint16_t code, std::uint32_t k, label next) {
        if (next != head()) always(next);
        return put(code, 0, 0, k);
    }

    // A test of A (`code`: BPF_JEQ, BPF_JGE against `k`): on to `yes` when it holds, else to
    // `no`. A test skips at most 255 instructions: a target beyond is reached through an
    // unconditional jump put right after the test, or one to it already within reach.
    label test(std::uint16_t code, std::uint32_t k, label yes, label no) {
        yes = reach(yes, 1);
        no = reach(no, 0);
        return put(static_cast<std::uint16_t>(BPF_JMP | code | BPF_K),
                   static_cast<std::uint8_t>(head() - yes), static_cast<std::uint8_t>(head() - no),
                   k);
    }

    // The program, first instruction first.
    program finish() {
        std::reverse(code_.begin(), code_.end());
        return std::move(code_);
    }

  private:
    // The instruction put in next, at label head() + 1, reaches `to` by skipping head() - to.
    label put(std::uint16_t code, std::uint8_t jt, std::uint8_t jf, std::uint32_t k) {
        code_.push_back(bpf_insn{code, jt, jf, k});
        return head();
    }

    label always(label to) {
        const label at = put(BPF_JMP | BPF_JA, 0, 0, head() - to);
        hop* kept = hop_to(to);
        if (kept == nullptr) kept = &hops_[taken_++ % hops_.size()];
        *kept = {to, at};
        return at;
    }

    // `to`, or a jump to it, that a test put in after `later` more instructions reaches.
    label reach(label to, label later) {
        if (head() + later - to <= 255) return to;
        if (const hop* latest = hop_to(to); latest && head() + later - latest->at <= 255)
            return latest->at;
        return always(to);
    }

    // The latest unconditional jump to a target, the nearest one to reuse. A few targets are
    // reached that way (the verdicts, the far halves of a search), each in a slot of its own;
    // a new one takes the oldest slot.
    struct hop {
        label to = 0, at = 0;
    };
    hop* hop_to(label to) {
        for (hop& h : hops_)
            if (h.to == to) return &h;
        return nullptr;
    }

    std::vector<bpf_insn> code_;  // the program from its end
    std::array<hop, 8> hops_{};
    std::size_t taken_ = 0;  // slots taken, the oldest next
};

using label = assembler::label;

constexpr std::uint16_t ld_b = BPF_LD | BPF_B | BPF_ABS;    // A = frame[k]
constexpr std::uint16_t ld_h = BPF_LD | BPF_H | BPF_ABS;    // A = frame[k..k+1]
constexpr std::uint16_t ld_w = BPF_LD | BPF_W | BPF_ABS;    // A = frame[k..k+3]
constexpr std::uint16_t ld_hx = BPF_LD | BPF_H | BPF_IND;   // A = frame[X+k..X+k+1]
constexpr std::uint16_t ld_bx = BPF_LD | BPF_B | BPF_IND;   // A = frame[X+k]
constexpr std::uint16_t ld_imm = BPF_LD | BPF_IMM;          // A = k
constexpr std::uint16_t ld_mem = BPF_LD | BPF_MEM;          // A = scratch word k
constexpr std::uint16_t st_mem = BPF_ST;                    // scratch word k = A
constexpr std::uint16_t ldx_imm = BPF_LDX | BPF_IMM;        // X = k
constexpr std::uint16_t and_k = BPF_ALU | BPF_AND | BPF_K;  // A &= k

// Loaded as a byte, 1 when the kernel took the frame's outer tag off.
constexpr auto tag_taken_off = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT);

constexpr std::uint32_t ethertype_ipv4 = 0x0800, ethertype_ipv6 = 0x86dd;
// What libpcap's "vlan" takes for a tag: 802.1Q, 802.1ad, and the old QinQ 0x9100.
constexpr std::uint32_t vlan_tpids[] = {0x8100, 0x88a8, 0x9100};
// The tags the expression reads behind: a "vlan" inside a "vlan".
constexpr int vlan_levels = 2;

// Where an IPv4 and an IPv6 frame go from the EtherType (`ipv6` 0: IPv6 is not read).
struct family_targets {
    label ipv4 = 0, ipv6 = 0;
};

// The EtherType read behind no tag, one and two: in the frame at 12, 16 and 20, each level
// once the one before found a tag there. An IPv4 or IPv6 frame goes on to `to` with X 4 times
// its level, so that what follows reads the EtherType at X + 12 and the IP header at X + 14;
// any other is refused. Where the kernel takes the outer tag off, libpcap's first "vlan" holds
// for a frame whose tag lies beside it as well, and what follows reads the frame where it is:
// behind the first "vlan" from 12 on, behind the second from 16. Such a frame with a tag at 12
// and another at 16 has one tag more than the expression reads behind, which the note beside the
// frame, read before the third level, tells.
label dispatch(assembler& a, tag_place tags, family_targets to, label refuse) {
    label deeper = refuse;  // the level behind the one being put in
    for (int level = vlan_levels; level >= 0; --level) {
        label at = refuse;
        if (level < vlan_levels) {
            at = a.test(BPF_JEQ, vlan_tpids[2], deeper, at);
            at = a.test(BPF_JEQ, vlan_tpids[1], deeper, at);
            at = a.test(BPF_JEQ, vlan_tpids[0], deeper, at);
        }
        if (to.ipv6 != 0) at = a.test(BPF_JEQ, ethertype_ipv6, to.ipv6, at);
        at = a.test(BPF_JEQ, ethertype_ipv4, to.ipv4, at);
        // X is 0 as a program starts, in the kernel and in libpcap alike.
        at = a.op(level == 0 ? ld_h : ld_hx, 12, at);
        if (level > 0) at = a.op(ldx_imm, static_cast<std::uint32_t>(4 * level), at);
        if (level == vlan_levels && tags == tag_place::beside_frame) {
            at = a.test(BPF_JEQ, 1, refuse, at);
            at = a.op(ld_b, tag_taken_off, at);
        }
        deeper = at;
    }
    return deeper;
}

std::uint32_t low_four(const std::array<std::uint8_t, 6>& mac) {
    return std::uint32_t{mac[2]} << 24 | std::uint32_t{mac[3]} << 16 | std::uint32_t{mac[4]} << 8 |
           mac[5];
}

std::uint32_t high_two(const std::array<std::uint8_t, 6>& mac) {
    return std::uint32_t{mac[0]} << 8 | mac[1];
}

// The stations whose first two address bytes a program reads from the frame itself. The kernel
// runs a program in a form of its own in which each read of the frame is some ten instructions,
// and counts that form's size against the socket's option memory (net.core.optmem_max: 10 KiB on
// a 32-bit router before Linux 6.9): for more stations the first two are read once into a
// scratch word, which is one instruction there.
constexpr std::size_t direct_stations = 4;

// The stations by their last four address bytes, in ascending order, each with the first two of
// every station that ends in them: one address in almost every group, several where stations
// differ only in their first two bytes.
struct address_group {
    std::uint32_t low = 0;
    std::vector<std::uint32_t> highs;
};

std::vector<address_group> by_last_four(const std::vector<std::array<std::uint8_t, 6>>& macs) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    for (const auto& m : macs) keys.emplace_back(low_four(m), high_two(m));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<address_group> groups;
    for (const auto& [low, high] : keys) {
        if (groups.empty() || groups.back().low != low) groups.push_back({low, {}});
        groups.back().highs.push_back(high);
    }
    return groups;
}

// The most groups a search compares one after another: a range of more is halved first. Two
// compared in turn cost a frame of neither as many tests as a halving and one compare, in one
// instruction less.
constexpr std::size_t compared_in_turn = 2;

// The search of groups [from, to) with the address's last four bytes in A: halved by one test
// of A against the middle group's (the groups at and above it on one side, those below on the
// other) until a range is short enough to compare in turn. A group whose last four match
// decides the frame by its first two: `hit` for one of them, `miss` for none (no other group
// ends in the same four).
label search(assembler& a, const std::vector<address_group>& groups, std::size_t from,
             std::size_t to, bool scratch, std::uint32_t at, label hit, label miss) {
    if (to - from > compared_in_turn) {
        const std::size_t middle = from + (to - from) / 2;
        // The upper half is put in first: it is the farther one from the test.
        const label upper = search(a, groups, middle, to, scratch, at, hit, miss);
        const label lower = search(a, groups, from, middle, scratch, at, hit, miss);
        return a.test(BPF_JGE, groups[middle].low, upper, lower);
    }
    label next = miss;  // the next group's comparison
    for (std::size_t g = to; g-- > from;) {
        label first_two = miss;
        for (std::size_t h = groups[g].highs.size(); h-- > 0;)
            first_two = a.test(BPF_JEQ, groups[g].highs[h], hit, first_two);
        first_two = scratch ? a.op(ld_mem, 0, first_two) : a.op(ld_h, at, first_two);
        next = a.test(BPF_JEQ, groups[g].low, first_two, next);
    }
    return next;
}

// Whether the address at `at` (0: destination, 6: source) is one of `macs`: its last four bytes
// are loaded once and searched for among the stations', the first two compared where they
// match; then on to `hit` or `miss`.
label address_in(assembler& a, const std::vector<std::array<std::uint8_t, 6>>& macs,
                 std::uint32_t at, label hit, label miss) {
    if (macs.empty()) return miss;
    const bool scratch = macs.size() > direct_stations;
    const std::vector<address_group> groups = by_last_four(macs);
    label next = search(a, groups, 0, groups.size(), scratch, at, hit, miss);
    next = a.op(ld_w, at + 2, next);
    if (scratch) {
        next = a.op(st_mem, 0, next);
        next = a.op(ld_h, at, next);
    }
    return next;
}

}  // namespace

int capture_snaplen(bool ipv6) {
    return static_cast<int>(ipv6 ? ipv6_reach : ipv4_reach);
}

tag_place tags_on(pcap_t* p, bool live) {
    if (!live) return tag_place::in_frame;
    // libpcap asks the same of its socket as it opens it, and compiles "vlan" by the answer.
    int extensions = 0;
    socklen_t size = sizeof extensions;
    if (getsockopt(pcap_fileno(p), SOL_SOCKET, SO_BPF_EXTENSIONS, &extensions, &size) == 0 &&
        extensions >= SKF_AD_VLAN_TAG_PRESENT)
        return tag_place::beside_frame;
    return tag_place::in_frame;
}

program every_frame_program(std::uint32_t snaplen) {
    assembler a;
    a.ret(snaplen);
    return a.finish();
}

program reading_program(bool ipv6, tag_place tags, std::uint32_t snaplen) {
    assembler a;
    const label refuse = a.ret(0);
    const label keep = a.ret(snaplen);
    dispatch(a, tags, {keep, ipv6 ? keep : 0}, refuse);
    return a.finish();
}

program station_program(const std::vector<std::array<std::uint8_t, 6>>& macs, bool ipv6,
                        tag_place tags, std::uint32_t snaplen) {
    assembler a;
    const label refuse = a.ret(0);
    const label keep = a.ret(snaplen);
    // None of the stations': kept for an IPv4 header length below 20 or an IPv6 version other
    // than 6, the EtherType read again for which.
    label version = 0;
    if (ipv6) {
        label t = a.test(BPF_JEQ, 0x60, refuse, keep);
        t = a.op(and_k, 0xf0, t);
        version = a.op(ld_bx, 14, t);
    }
    label t = a.test(BPF_JGE, 5, refuse, keep);
    t = a.op(and_k, 0x0f, t);
    label neither = a.op(ld_bx, 14, t);
    if (ipv6) {
        t = a.test(BPF_JEQ, ethertype_ipv4, neither, version);
        neither = a.op(ld_hx, 12, t);
    }
    // The addresses are bytes 0-11 behind any tag; the frame is known to reach byte 13.
    const label by_source = address_in(a, macs, 6, keep, neither);
    const label station = address_in(a, macs, 0, keep, by_source);
    dispatch(a, tags, {station, ipv6 ? station : 0}, refuse);
    return a.finish();
}

// The kernel's struct sock_filter is libpcap's struct bpf_insn.
static_assert(sizeof(sock_filter) == sizeof(bpf_insn) &&
              offsetof(sock_filter, k) == offsetof(bpf_insn, k));

bool kernel_refuses(const program& code) {
    if (code.size() > program_limit) return true;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const sock_fprog attach{static_cast<unsigned short>(code.size()),
                            reinterpret_cast<sock_filter*>(const_cast<bpf_insn*>(code.data()))};
    const bool refused = setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &attach, sizeof attach) != 0;
    close(s);
    return refused;
}

program stations_filter(pcap_t* p, bool live, const std::vector<std::array<std::uint8_t, 6>>& macs,
                        bool ipv6) {
    const tag_place tags = tags_on(p, live);
    const auto snaplen = static_cast<std::uint32_t>(pcap_snapshot(p));
    program code = station_program(macs, ipv6, tags, snaplen);
    // A file's filter runs in libpcap, which takes any length.
    if (live ? kernel_refuses(code) : code.size() > program_limit)
        code = reading_program(ipv6, tags, snaplen);
    return code;
}

void set_program(bpf_program* fp, const program& code) {
    auto* insns = static_cast<bpf_insn*>(std::malloc(code.size() * sizeof(bpf_insn)));
    if (insns == nullptr) throw std::bad_alloc();
    std::memcpy(insns, code.data(), code.size() * sizeof(bpf_insn));
    fp->bf_len = static_cast<u_int>(code.size());
    fp->bf_insns = insns;
}

}  // namespace trafcast
