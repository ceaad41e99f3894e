// The station filter: every frame the classifier counts or reports still reaches it, through
// the compiled program run by libpcap on a table of frames and through a real kernel on a veth
// pair, where a VLAN tag travels beside the frame and libpcap puts it back. What a frame does
// is what the real classifier makes of the bytes a capture with the old arguments (snaplen
// 1518, filter "ip") and one with the program's own hand it.
#include "capture/filter.h"

#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

std::string report(unsigned hlen) {
    return " Spatne zadana adresa: " + std::to_string(hlen) + " bytes\n";
}

// One frame as it goes on the wire. `ip` and `kept`: whether the kernel passes it to a
// capture with the filter "ip" and with the station filter. There the kernel has moved a
// single VLAN tag beside the frame, so "ip" sees the EtherType behind it; a capture file
// keeps the tag in the frame, and "ip" refuses it (offline, both are false for tagged rows).
// `does`: what the classifier does with what a capture with the old arguments hands it.
struct Row {
    const char* name;
    bytes wire;
    bool vlan;
    bool ip;
    bool kept;
    std::string does;
};

std::vector<Row> rows() {
    std::vector<Row> r = {
        {"to the station", ip4(st, other_a, 576), false, true, true, "up 590"},
        {"from the station", ip4(other_a, st, 40), false, true, true, "down 54"},
        {"station to itself", ip4(st, st, 100), false, true, true, "up 114"},
        {"between two other stations", ip4(other_a, other_b, 576), false, true, false, ""},
        {"broadcast of another station", ip4(bcast, other_a, 300), false, true, false, ""},
        {"other stations, version 6 nibble, length 5", ip4(other_a, other_b, 60, 0x65), false, true,
         false, ""},
        {"other stations, header length 16", ip4(other_a, other_b, 576, 0x44), false, true, true,
         report(16)},
        {"other stations, header length 0", ip4(other_b, other_a, 40, 0x40), false, true, true,
         report(0)},
        {"other stations, byte 14 all zero", ip4(other_a, other_b, 40, 0x00), false, true, true,
         report(0)},
        {"to the station, header length 4", ip4(st, other_a, 576, 0x41), false, true, true,
         report(4)},
        {"from the station, header length 12", ip4(other_a, st, 40, 0x43), false, true, true,
         report(12)},
        {"ARP from the station", frame(bcast, st, 0x0806, 0x00, 0x0800, 60), false, false, false,
         ""},
        {"IPv6 to the station", frame(st, other_a, 0x86dd, 0x60, 0x0000, 80), false, false, false,
         ""},
        // Shorter than the 18 bytes the classifier reads: nothing, whoever they belong to;
        // a read of byte 14 past the end of a 14-byte frame fails the filter in the kernel.
        {"to the station, 14 bytes", frame(st, other_a, 0x0800, 0x45, 46, 14), false, true, true,
         ""},
        {"to the station, 17 bytes", frame(st, other_a, 0x0800, 0x45, 46, 17), false, true, true,
         ""},
        {"to the station, 18 bytes", frame(st, other_a, 0x0800, 0x45, 46, 18), false, true, true,
         "up 60"},
        {"other stations, 14 bytes", frame(other_a, other_b, 0x0800, 0x40, 46, 14), false, true,
         false, ""},
        {"other stations, 15 bytes, header length 0", frame(other_a, other_b, 0x0800, 0x40, 46, 15),
         false, true, true, ""},
        {"other stations, 17 bytes, header length 20",
         frame(other_a, other_b, 0x0800, 0x45, 46, 17), false, true, false, ""},
        {"other stations, 18 bytes, header length 0", frame(other_a, other_b, 0x0800, 0x40, 46, 18),
         false, true, true, report(0)},
        // Tagged: the classifier reads the tag's first byte as the header length and the
        // EtherType behind it (0x0800) as the total length.
        {"VLAN 10, other stations", tagged(0x000a, ip4(other_a, other_b, 576)), true, true, true,
         report(0)},
        {"VLAN 0x50a, other stations", tagged(0x050a, ip4(other_a, other_b, 576)), true, true, true,
         ""},
        {"VLAN 0xa0a, to the station", tagged(0x0a0a, ip4(st, other_a, 100)), true, true, true,
         "up 2062"},
        {"VLAN 100, from the station", tagged(0x0064, ip4(other_a, st, 40)), true, true, true,
         report(0)},
        // The shortest tagged frame the kernel takes the tag off: two bytes behind the EtherType.
        {"VLAN 0x30a, other stations, 20 bytes",
         tagged(0x030a, frame(other_a, other_b, 0x0800, 0x45, 0, 16)), true, true, true,
         report(12)},
        {"VLAN 10, ARP of the station", tagged(0x000a, frame(bcast, st, 0x0806, 0, 0, 60)), true,
         false, false, ""},
        {"two tags, to the station", tagged(0x0014, tagged(0x000a, ip4(st, other_a, 100)), 0x88a8),
         true, false, false, ""},
    };
    return r;
}

// What the program does with one captured frame: the console text, the bytes counted.
class Filter : public test::Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        std::memcpy(saved_station, station, sizeof saved_station);
    }
    void TearDown() override {
        std::memcpy(station, saved_station, sizeof saved_station);
        Pipeline::TearDown();
    }

    // The frame in a heap block of exactly `caplen` bytes, so a read past it shows under ASan.
    std::string does(const std::uint8_t* data, std::uint32_t caplen) {
        reset_state();
        test::set_settings({10, 5, 3, 1, 2});
        console_text();
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[caplen ? caplen : 1]);
        if (caplen) std::memcpy(block.get(), data, caplen);
        classify_frame(block.get(), caplen);
        std::string text = console_text();
        if (starttime != 0) {
            // A counted first frame prints the start line and nothing else.
            EXPECT_EQ(text, "starttime " + std::to_string(test::driven_now) + " \n");
            return uplsecsum ? "up " + std::to_string(uplsecsum)
                             : "down " + std::to_string(dwnsecsum);
        }
        return text;
    }

    std::uint8_t saved_station[6] = {};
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

TEST_F(Filter, KeepsEveryFrameTheProgramCountsOrReportsAndNoOther) {
    dead_capture ip_capture(DLT_EN10MB, 1518), own(DLT_EN10MB, station_snaplen);
    bpf_program ip{}, kept{};
    ASSERT_EQ(pcap_compile(ip_capture.p, &ip, "ip", 0, 0), 0);
    ASSERT_EQ(compile_station_filter(own.p, &kept, station), 0) << pcap_geterr(own.p);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const bytes& f = row.wire;
        // A capture file holds the tag in the frame.
        EXPECT_EQ(passes(ip, f), row.ip && !row.vlan);
        EXPECT_EQ(passes(kept, f), row.kept && !row.vlan);
        const std::string before =
            passes(ip, f) ? does(f.data(), shorter(f.size(), 1518)) : std::string();
        const std::string now =
            passes(kept, f) ? does(f.data(), shorter(f.size(), station_snaplen)) : std::string();
        EXPECT_EQ(before, row.vlan ? "" : row.does);
        EXPECT_EQ(now, before);
        // The kernel keeps the filter's answer in bytes: 18 of every frame.
        if (passes(kept, f)) {
            EXPECT_EQ(bpf_filter(kept.bf_insns, f.data(), static_cast<u_int>(f.size()),
                                 static_cast<u_int>(f.size())),
                      static_cast<u_int>(station_snaplen));
        }
    }
    pcap_freecode(&ip);
    pcap_freecode(&kept);
}

// --mac moves the station: the filter follows the classifier's address, not the built-in one.
TEST_F(Filter, FollowsTheStationTheRunMonitors) {
    const mac chosen{0xfe, 0x80, 0x0a, 0xff, 0x00, 0x9c};
    std::memcpy(station, chosen.data(), 6);
    dead_capture own(DLT_EN10MB, station_snaplen);
    bpf_program kept{};
    ASSERT_EQ(compile_station_filter(own.p, &kept, station), 0) << pcap_geterr(own.p);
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

// Any link type but Ethernet gets "ip" itself: the very program the old arguments compile. On
// 802.11 libpcap would compile "ether host" too, for addresses that are not at bytes 0-11. One
// where not even "ip" compiles fails with libpcap's text.
TEST_F(Filter, FallsBackToIpOnOtherLinkTypes) {
    for (int link : {DLT_RAW, DLT_LINUX_SLL, DLT_NULL, DLT_IEEE802_11}) {
        SCOPED_TRACE(link);
        dead_capture a(link, station_snaplen), b(link, station_snaplen);
        bpf_program got{}, want{};
        ASSERT_EQ(compile_station_filter(a.p, &got, station), 0) << pcap_geterr(a.p);
        ASSERT_EQ(pcap_compile(b.p, &want, "ip", 0, 0), 0);
        ASSERT_EQ(got.bf_len, want.bf_len);
        EXPECT_EQ(std::memcmp(got.bf_insns, want.bf_insns, got.bf_len * sizeof(bpf_insn)), 0);
        pcap_freecode(&got);
        pcap_freecode(&want);
    }
    dead_capture usb(DLT_USB_LINUX, station_snaplen);
    bpf_program none{};
    EXPECT_EQ(compile_station_filter(usb.p, &none, station), PCAP_ERROR);
    EXPECT_NE(std::string(pcap_geterr(usb.p)), "");
}

// A replay clocked by the frames' timestamps, as trafcast-replay runs one, with the filter
// `text` ("ip") or the station filter (null): the four files and the console, as bytes.
struct replay_result {
    std::string files[4];
    std::string console;
};

void on_replayed(u_char*, const pcap_pkthdr* h, const u_char* data) {
    test::driven_now = h->ts.tv_sec;
    classify_frame(data, h->caplen);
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
    auto replay = [&](const char* sub, bool station_filter) {
        replay_result r;
        std::filesystem::create_directory(dir / sub);
        std::filesystem::current_path(dir / sub);
        reset_state();
        test::set_settings({10, 5, 3, 2, 4});
        console_text();
        char err[PCAP_ERRBUF_SIZE] = "";
        pcap_t* p = pcap_open_offline(file.c_str(), err);
        EXPECT_NE(p, nullptr) << err;
        if (p == nullptr) return r;
        bpf_program fp{};
        EXPECT_EQ(station_filter ? compile_station_filter(p, &fp, station)
                                 : pcap_compile(p, &fp, "ip", 0, 0),
                  0);
        EXPECT_EQ(pcap_setfilter(p, &fp), 0);
        EXPECT_EQ(pcap_loop(p, -1, on_replayed, nullptr), 0);
        pcap_freecode(&fp);
        pcap_close(p);
        r.console = console_text();
        for (int i = 0; i < 4; ++i) r.files[i] = file_text(std::string(sub) + "/" + names[i]);
        std::filesystem::current_path(dir);
        return r;
    };
    const replay_result ip = replay("ip", false), own = replay("station", true);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NE(ip.files[i], "");
        EXPECT_EQ(own.files[i], ip.files[i]);
    }
    EXPECT_NE(ip.console.find(" Spatne zadana adresa: 16 bytes\n"), std::string::npos);
    EXPECT_EQ(own.console, ip.console);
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
    std::uint32_t caplen;
    bytes data;
};

void keep(u_char* user, const pcap_pkthdr* h, const u_char* data) {
    reinterpret_cast<std::vector<seen>*>(user)->push_back(
        {h->caplen, bytes(data, data + h->caplen)});
}

TEST_F(LiveFilter, HandsTheClassifierWhatTheIpFilterHanded) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* old_way = pcap_open_live("vmon", 1518, 1, 1000, err);
    ASSERT_NE(old_way, nullptr) << err;
    pcap_t* own = pcap_open_live("vmon", station_snaplen, 1, 1000, err);
    ASSERT_NE(own, nullptr) << err;
    bpf_program ip{}, kept{};
    ASSERT_EQ(pcap_compile(old_way, &ip, "ip", 0, 0), 0);
    ASSERT_EQ(pcap_setfilter(old_way, &ip), 0);
    ASSERT_EQ(compile_station_filter(own, &kept, station), 0) << pcap_geterr(own);
    ASSERT_EQ(pcap_setfilter(own, &kept), 0) << pcap_geterr(own);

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
    table.push_back({"the last frame", ip4(st, other_a, last_total), false, true, true, "up 1125"});
    std::vector<std::string> want;
    std::size_t want_ip = 0, want_kept = 0;
    for (const Row& row : table) {
        ssize_t n = sendto(sock, row.wire.data(), row.wire.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        EXPECT_EQ(n, static_cast<ssize_t>(row.wire.size()))
            << row.name << ": " << std::strerror(errno);
        if (!row.does.empty()) want.push_back(std::string(row.name) + ": " + row.does);
        want_ip += row.ip;
        want_kept += row.kept;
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
            return (d[16] << 8 | d[17]) == last_total;
        };
        while (!last() && std::chrono::steady_clock::now() < until)
            if (pcap_dispatch(p, -1, keep, reinterpret_cast<u_char*>(&got)) < 0) break;
        return got;
    };
    std::vector<seen> before = drain(old_way), now = drain(own);

    // What the classifier does with each, named by the row the frame came from (rows are
    // matched in order: each capture delivers a subsequence of the table).
    auto done = [&](const std::vector<seen>& got, bool by_ip) {
        std::vector<std::string> out;
        std::size_t at = 0;
        for (const seen& s : got) {
            while (at < table.size() && !(by_ip ? table[at].ip : table[at].kept)) ++at;
            std::string what = does(s.data.data(), s.caplen);
            std::string name = at < table.size() ? table[at].name : "?";
            if (!what.empty()) out.push_back(name + ": " + what);
            ++at;
        }
        return out;
    };
    EXPECT_EQ(done(before, true), want);
    EXPECT_EQ(done(now, false), want);
    EXPECT_EQ(before.size(), want_ip);
    EXPECT_EQ(now.size(), want_kept);
    for (const seen& s : now) EXPECT_LE(s.caplen, static_cast<std::uint32_t>(station_snaplen));

    pcap_freecode(&ip);
    pcap_freecode(&kept);
    pcap_close(old_way);
    pcap_close(own);
}

}  // namespace
}  // namespace trafcast
