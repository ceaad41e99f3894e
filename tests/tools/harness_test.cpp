// The harness library behind gencap, sendframes and the frame-building tests: the Internet
// checksum, the IPv4 header it writes, and the byte layout of its pcap and pcapng files. The
// expected bytes are worked out by hand from RFC 1071, RFC 791 and the two file formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/harness/capture_writer.h"
#include "tools/harness/frames.h"

namespace trafcast::harness {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(HarnessChecksum, SumsWordsFoldsCarriesAndComplements) {
    struct checksum_case {
        const char* what;
        bytes data;
        std::uint16_t sum;
    };
    const checksum_case cases[] = {
        {"nothing: the complement of zero", {}, 0xffff},
        // 4500+0073+0000+4000+4011+c0a8+0001+c0a8+00c7 = 2479c, folded 479e, complemented b861.
        {"a UDP datagram's header",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
         0xb861},
        {"an odd last byte is the high half of a word", {0x01}, 0xfeff},
        {"ffff + 0001 carries into the low bits", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
        {"all ones sum to ffff, complemented 0", {0xff, 0xff}, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ip_checksum(c.data.data(), c.data.size()), c.sum);
    }
}

TEST(HarnessFrames, WritesTheIpv4HeaderInNetworkOrderWithItsChecksum) {
    std::uint8_t ip[20];
    std::fill(std::begin(ip), std::end(ip), std::uint8_t{0xee});
    ipv4_fields f;
    f.total_length = 46;
    f.id = 0x1234;
    put_ipv4(ip, f);
    // 4500+002e+1234+4000+01fd+0a4d+0001+0a4d+0002 = adfc, complemented 5203.
    put_ipv4_checksum(ip, 20);
    const bytes want = {0x45, 0x00, 0x00, 0x2e, 0x12, 0x34, 0x40, 0x00, 0x01, 0xfd,
                        0x52, 0x03, 0x0a, 0x4d, 0x00, 0x01, 0x0a, 0x4d, 0x00, 0x02};
    EXPECT_EQ(bytes(std::begin(ip), std::end(ip)), want);
    EXPECT_EQ(ip_checksum(ip, 20), 0) << "a header with its checksum sums to ffff";

    // Only the low four bits of the header length reach the nibble; the version stays 4.
    f.ihl = 0x1f;
    put_ipv4(ip, f);
    EXPECT_EQ(ip[0], 0x4f);
    EXPECT_EQ(ip[10], 0) << "a rewritten header's checksum starts from zero";
}

TEST(HarnessFrames, ClassifierFrameHoldsOnlyTheFieldsTheClassifierReads) {
    const std::uint8_t dst[6] = {1, 2, 3, 4, 5, 6};
    const std::uint8_t src[6] = {7, 8, 9, 10, 11, 12};
    bytes f = classifier_frame(dst, src, 0x05dc, 0x46, 60, 0x86dd);
    ASSERT_EQ(f.size(), 60u);
    const bytes head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x86, 0xdd, 0x46, 0, 0x05, 0xdc};
    EXPECT_EQ(bytes(f.begin(), f.begin() + 18), head);
    for (std::size_t i = 18; i < f.size(); ++i) EXPECT_EQ(f[i], 0) << "byte " << i;

    // Cut short, the frame ends where its size says, inside the total length field here.
    bytes cut = classifier_frame(dst, src, 0x05dc, 0x45, 17);
    ASSERT_EQ(cut.size(), 17u);
    EXPECT_EQ(cut[12], 0x08);
    EXPECT_EQ(cut[16], 0x05);
    EXPECT_TRUE(classifier_frame(dst, src, 46, 0x45, 0).empty());
}

TEST(HarnessFrames, PutsTagsBetweenTheSourceAndTheEtherType) {
    const std::uint8_t dst[6] = {1, 2, 3, 4, 5, 6};
    const std::uint8_t src[6] = {7, 8, 9, 10, 11, 12};
    bytes f(24, 0xee);
    // The outer tag 802.1ad, the inner 802.1Q; a VLAN id wider than 12 bits keeps its low 12.
    const vlan_tag two[2] = {{tpid_8021ad, 0x123}, {tpid_8021q, 0x1005}};
    EXPECT_EQ(put_tagged_ethernet(f.data(), dst, src, two, 2, ethertype_ipv6), 22u);
    const bytes want = {1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,
                        0x88, 0xa8, 0x01, 0x23, 0x81, 0x00, 0x00, 0x05, 0x86, 0xdd, 0xee, 0xee};
    EXPECT_EQ(f, want);

    bytes plain(16, 0xee);
    EXPECT_EQ(put_tagged_ethernet(plain.data(), dst, src, nullptr, 0, ethertype_ipv4), 14u);
    EXPECT_EQ(bytes(plain.begin() + 12, plain.end()), (bytes{0x08, 0x00, 0xee, 0xee}));
}

TEST(HarnessFrames, WritesIpv6HeadersAndTheirExtensionHeaders) {
    struct ipv6_case {
        const char* what;
        ipv6_fields fields;
        bytes head;  // bytes 0-7 of the fixed header
        bytes extensions;
    };
    ipv6_fields plain;
    plain.payload_length = 0x0123;
    ipv6_fields two = plain;
    two.payload_length = 16;
    two.extensions = 2;
    ipv6_fields jumbo = plain;
    jumbo.jumbo = true;
    jumbo.jumbo_length = 0x00012345;
    ipv6_fields wrong = plain;
    wrong.version = 4;
    const ipv6_case cases[] = {
        {"no extension header: next header 253", plain, {0x60, 0, 0, 0, 0x01, 0x23, 253, 1}, {}},
        // Hop-by-Hop (0) first, then Destination Options (60), each a PadN of 4 bytes.
        {"two extension headers",
         two,
         {0x60, 0, 0, 0, 0, 16, 0, 1},
         {60, 0, 1, 4, 0, 0, 0, 0, 253, 0, 1, 4, 0, 0, 0, 0}},
        {"a jumbogram: payload length 0, the length in a Hop-by-Hop option",
         jumbo,
         {0x60, 0, 0, 0, 0, 0, 0, 1},
         {253, 0, 0xc2, 4, 0x00, 0x01, 0x23, 0x45}},
        {"another version in the nibble", wrong, {0x40, 0, 0, 0, 0x01, 0x23, 253, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes ip(80, 0xee);
        const std::size_t n = put_ipv6(ip.data(), c.fields);
        EXPECT_EQ(n, 40 + c.extensions.size());
        EXPECT_EQ(bytes(ip.begin(), ip.begin() + 8), c.head);
        const bytes src = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(bytes(ip.begin() + 8, ip.begin() + 24), src) << "fd00:77::1";
        EXPECT_EQ(ip[39], 2) << "fd00:77::2";
        EXPECT_EQ(bytes(ip.begin() + 40, ip.begin() + static_cast<std::ptrdiff_t>(n)),
                  c.extensions);
        EXPECT_EQ(ip[n], 0xee) << "nothing written beyond the headers";
    }
}

// A file of its own for one test, removed afterwards.
struct temp_file {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("trafcast-harness-test-" + std::to_string(::getpid()));
    ~temp_file() { std::filesystem::remove(path); }
    bytes read() const {
        std::ifstream in(path, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

[[noreturn]] void throw_error(const char* file, const char* what, int err) {
    throw std::runtime_error(std::string(file) + ": " + (what ? what : "open") + ": " +
                             std::to_string(err));
}

// One frame of 60 bytes on the wire, 3 captured, of which the writer is given 2: the third is
// zero. Seconds 0x01020304, microseconds 5.
void write_one(const temp_file& t, const capture_format& format) {
    const std::uint8_t head[2] = {0xaa, 0xbb};
    capture_writer out(t.path.c_str(), format, throw_error);
    out.frame(0x01020304, 5, 3, 60, head, sizeof head);
    out.close();
}

TEST(HarnessCaptureWriter, ClassicPcapIsLittleEndianWithRecordHeaders) {
    temp_file t;
    capture_format format;
    format.snaplen = 0x12345;
    write_one(t, format);
    const bytes want = {
        0xd4, 0xc3, 0xb2, 0xa1, 2,  0, 4, 0,  // magic, version 2.4
        0,    0,    0,    0,    0,  0, 0, 0,  // zone, accuracy
        0x45, 0x23, 0x01, 0,    1,  0, 0, 0,  // snaplen, link type Ethernet
        4,    3,    2,    1,    5,  0, 0, 0,  // seconds, microseconds
        3,    0,    0,    0,    60, 0, 0, 0,  // captured, on the wire
        0xaa, 0xbb, 0x00,
    };
    EXPECT_EQ(t.read(), want);
}

TEST(HarnessCaptureWriter, PcapngPadsEachBlockToFourBytes) {
    temp_file t;
    capture_format format;
    format.pcapng = true;
    format.linktype = 113;
    write_one(t, format);
    // The timestamp in microseconds: 0x01020304 * 1000000 + 5 = 0x00000f60'f283c905.
    const bytes want = {
        0x0a, 0x0d, 0x0d, 0x0a, 28,   0,    0,    0,  // section header block, 28 bytes
        0x4d, 0x3c, 0x2b, 0x1a, 1,    0,    0,    0,  // byte-order magic, version 1.0
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        28,   0,    0,    0,                          // length unknown
        1,    0,    0,    0,    20,   0,    0,    0,  // interface block
        113,  0,    0,    0,    0xff, 0xff, 0,    0,
        20,   0,    0,    0,  // link type, snaplen
        6,    0,    0,    0,    36,   0,    0,    0,
        0,    0,    0,    0,  // enhanced packet block: 32 + 3 + 1 padding
        0x60, 0x0f, 0,    0,    0x05, 0xc9, 0x83, 0xf2,  // timestamp, high then low word
        3,    0,    0,    0,    60,   0,    0,    0,     // captured, on the wire
        0xaa, 0xbb, 0x00, 0x00,                          // the frame and one byte of padding
        36,   0,    0,    0,
    };
    EXPECT_EQ(t.read(), want);
}

TEST(HarnessCaptureWriter, TellsWhenTheFileCannotBeOpened) {
    capture_format format;
    const std::string name = "/nonexistent-directory/out.pcap";
    try {
        capture_writer out(name.c_str(), format, throw_error);
        FAIL() << "opened " << name;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), name + ": open: " + std::to_string(ENOENT));
    }
}

}  // namespace
}  // namespace trafcast::harness
