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

// In both modes, offline: the classifier's answer for every row, handed whole with no filter;
// the same through reading_filter() at full snaplen, and through the plain filter for untagged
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
        ASSERT_EQ(pcap_compile(full.p, &reading, reading_filter(v6).c_str(), 0, 0), 0)
            << pcap_geterr(full.p);
        ASSERT_EQ(compile_station_filter(own.p, &kept, test::st.mac, v6), 0) << pcap_geterr(own.p);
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

// --mac moves the station: the filter follows the classifier's address, not the built-in one.
TEST_F(Filter, FollowsTheStationTheRunMonitors) {
    const mac chosen{0xfe, 0x80, 0x0a, 0xff, 0x00, 0x9c};
    std::memcpy(test::st.mac, chosen.data(), 6);
    dead_capture own(DLT_EN10MB, capture_snaplen(false));
    bpf_program kept{};
    ASSERT_EQ(compile_station_filter(own.p, &kept, test::st.mac, false), 0) << pcap_geterr(own.p);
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
        EXPECT_EQ(station_filter ? compile_station_filter(p, &fp, test::st.mac, v6)
                                 : pcap_compile(p, &fp, reading_filter(v6).c_str(), 0, 0),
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

// In both modes: the table sent once, caught by three captures: the plain filter and the
// reading filter at full snaplen, and the station filter as the program opens it. The kernel
// takes the outer tag off and libpcap puts it back, so the plain filter sees frames of one tag
// too (not of two); the other two see every row.
TEST_F(LiveFilter, HandsTheClassifierWhatThePlainFilterHanded) {
    for (bool v6 : {false, true}) {
        test::cfg.ipv6 = v6;
        SCOPED_TRACE(v6 ? "--ipv6" : "IPv4 only");
        char err[PCAP_ERRBUF_SIZE] = "";
        pcap_t* caps[3];
        const int snaplens[3] = {1518, 1518, capture_snaplen(v6)};
        bpf_program fps[3]{};
        for (int i = 0; i < 3; ++i) {
            caps[i] = pcap_open_live("vmon", snaplens[i], 1, 1000, err);
            ASSERT_NE(caps[i], nullptr) << err;
        }
        ASSERT_EQ(pcap_compile(caps[0], &fps[0], plain_filter(v6), 0, 0), 0);
        ASSERT_EQ(pcap_compile(caps[1], &fps[1], reading_filter(v6).c_str(), 1, 0), 0)
            << pcap_geterr(caps[1]);
        ASSERT_EQ(compile_station_filter(caps[2], &fps[2], test::st.mac, v6), 0)
            << pcap_geterr(caps[2]);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(pcap_setfilter(caps[i], &fps[i]), 0);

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
            ssize_t n = sendto(sock, row.wire.data(), row.wire.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
            EXPECT_EQ(n, static_cast<ssize_t>(row.wire.size()))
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
        const std::vector<seen> plain = drain(caps[0]), reading = drain(caps[1]),
                                own = drain(caps[2]);
        EXPECT_EQ(done(plain), want_plain);
        EXPECT_EQ(done(reading), want);
        EXPECT_EQ(done(own), want);
        std::size_t kept = 0;
        for (const Row& row : table) kept += v6 ? row.kept6 : row.kept4;
        std::string got;
        for (const seen& s : own) {
            char hex[8];
            for (std::size_t i = 12; i < std::min<std::size_t>(s.caplen, 24); ++i) {
                std::snprintf(hex, sizeof hex, "%02x", s.data[i]);
                got += hex;
            }
            got += " " + std::to_string(s.caplen) + "\n";
        }
        // Live, libpcap reads a field after "vlan" where the kernel took the tag off at an
        // offset of its own: a few more frames leave the kernel than offline (a tagged frame
        // of other stations), never fewer, and the classifier's answers above are the same.
        EXPECT_GE(own.size(), kept) << got;
        // libpcap puts a tag the kernel took off back, 4 bytes beyond the snaplen.
        for (const seen& s : own)
            EXPECT_LE(s.caplen, static_cast<std::uint32_t>(capture_snaplen(v6) + 4));
        for (int i = 0; i < 3; ++i) {
            pcap_freecode(&fps[i]);
            pcap_close(caps[i]);
        }
    }
}

}  // namespace
}  // namespace trafcast
