// sendframes.cpp: the project's own raw frame sender. It writes Ethernet II frames holding IPv4 or
// IPv6, untagged or behind one or two VLAN tags, on one interface through an AF_PACKET socket,
// paced to a rate, so tests and demos can feed trafcast real traffic on a private veth pair.
// Needs only libc; run it as root (CAP_NET_RAW).
//
// The frames carry TTL (hop limit) 1 and the experimental protocol number 253, and their
// addresses default to 10.77.0.1 -> 10.77.0.2 and fd00:77::1 -> fd00:77::2: they are meant to
// stay on a test link, never to be routed.

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "capture/classify.h"
#include "tools/harness/frames.h"

namespace {

namespace harness = trafcast::harness;
using trafcast::parse_mac;

const char* const usage_text =
    "usage: sendframes -i IFACE [options]\n"
    "Sends Ethernet II frames (IPv4 or IPv6, VLAN tags optional) on IFACE through an AF_PACKET\n"
    "socket (needs CAP_NET_RAW).\n"
    "\n"
    "frame options (also the defaults of every script line):\n"
    "  --dst MAC          destination address (default ff:ff:ff:ff:ff:ff)\n"
    "  --src MAC          source address (default 02:00:00:00:00:01)\n"
    "  --len N            the IP datagram's length, 20..65535 (default 46): IPv4 total length\n"
    "                     field; IPv6 40 + payload length field (at least 40 + 8 per extension\n"
    "                     header); the frame has 14 + N bytes and 4 more per tag, and trafcast\n"
    "                     counts 14 + N\n"
    "  --ihl N            IPv4 header length nibble, 0..15 (default 5); below 5 makes the\n"
    "                     header invalid for trafcast (it reports N*4 bytes)\n"
    "  --frame-bytes N    put exactly N bytes on the wire (>= 14) whatever the length field\n"
    "                     says: shorter than 14 + len for truncated frames, or longer (padding)\n"
    "  --ethertype HEX    EtherType, behind the tags (default 0800, with --ipv6 86dd)\n"
    "  --ipv6             an IPv6 packet (from fd00:77::1 to fd00:77::2) instead of IPv4\n"
    "  --ext N            with --ipv6: N extension headers of 8 bytes, 0..8 (default 0): a\n"
    "                     Hop-by-Hop Options header, then Destination Options headers\n"
    "  --jumbo            with --ipv6: a jumbogram, payload length 0 and a Jumbo Payload option\n"
    "                     of N - 40 in the Hop-by-Hop header; trafcast counts it by the bytes on\n"
    "                     the wire\n"
    "  --version N        with --ipv6: the version nibble, 0..15 (default 6)\n"
    "  --tag TPID:VID     a VLAN tag, TPID 8100 or 88a8 (hexadecimal), VLAN id 0..4095; given\n"
    "                     twice, two tags, the first one outer\n"
    "  --src-ip A.B.C.D   IPv4 source address (default 10.77.0.1)\n"
    "  --dst-ip A.B.C.D   IPv4 destination address (default 10.77.0.2)\n"
    "sending:\n"
    "  --count N          frames to send (default 1; 0 = until --duration ends or a signal)\n"
    "  --rate F           frames per second, paced by sleeping (default 0 = as fast as possible)\n"
    "  --duration S       stop after S seconds even if --count is not reached\n"
    "  --script           read lines from standard input instead of sending --count frames:\n"
    "                       DST SRC TOTLEN COUNT [ihl=N] [bytes=N] [type=HEX] [rate=F]\n"
    "                         [v6] [ext=N] [jumbo] [ver=N] [tag=TPID:VID]...\n"
    "                       sleep SECONDS\n"
    "                     blank lines and lines starting with # are skipped; DST or SRC '-'\n"
    "                     takes the --dst/--src default; ihl=, bytes=, type= act as the options\n"
    "                     of the same name for that line, v6 as --ipv6, ext=, jumbo, ver= and\n"
    "                     tag= as --ext, --jumbo, --version and --tag (a line's tags replace\n"
    "                     the command line's); rate= changes the pace from then on\n"
    "  --repeat           with --script: read the whole script, then play it again and again\n"
    "                     until --duration ends or a signal (a pattern gives a steady mix)\n"
    "reporting:\n"
    "  --station MAC      split the summary by trafcast's rules relative to this address:\n"
    "                     notip (EtherType neither 0800 nor 86dd), badheader (IPv4, ihl < 5),\n"
    "                     upload (IPv4 to it), download (IPv4 from it), other (IPv4),\n"
    "                     badversion (EtherType 86dd, version not 6), upload6, download6 and\n"
    "                     other6 (the same for IPv6)\n"
    "  --quiet            no summary\n"
    "\n"
    "On exit it prints \"sent frames=N bytes=B wire=W\" (B counts what trafcast would: 14 + N,\n"
    "for a jumbogram W less its tags; W the bytes actually written) and, with --station, one\n"
    "such line per class. Frames the kernel refused are counted as failed; any failure makes\n"
    "the exit status 1. Bad usage exits with 2.\n";

// The addresses and sizes of one kind of frame.
struct framespec {
    std::uint8_t dst[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::uint8_t src[6] = {0x02, 0, 0, 0, 0, 0x01};
    long totlen = 46;
    int ihl = 5;
    long framebytes = -1;  // -1: 14 + totlen
    unsigned ethertype = harness::ethertype_ipv4;
    bool ethertype_given = false;
    std::uint8_t srcip[4] = {10, 77, 0, 1};
    std::uint8_t dstip[4] = {10, 77, 0, 2};
    bool ipv6 = false;
    unsigned extensions = 0;
    bool jumbo = false;
    unsigned version = 6;
    harness::vlan_tag tags[2]{};
    std::size_t ntags = 0;
};

// The EtherType the frame of `fs` carries behind its tags.
unsigned ethertype_of(const framespec& fs) {
    return fs.ipv6 && !fs.ethertype_given ? harness::ethertype_ipv6 : fs.ethertype;
}

// Where the IP header starts.
std::size_t ip_offset(const framespec& fs) {
    return harness::ethernet_header + fs.ntags * harness::vlan_tag_bytes;
}

// Frames and bytes of one summary class.
struct tally {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // 14 + IP length (a jumbogram: the wire): what trafcast would count
    std::uint64_t wire = 0;   // bytes actually handed to the kernel
};

enum {
    cls_upload,
    cls_download,
    cls_other,
    cls_badheader,
    cls_notip,
    cls_badversion,
    cls_upload6,
    cls_download6,
    cls_other6,
    cls_count
};
const char* const cls_names[cls_count] = {"upload",    "download",  "other",
                                          "badheader", "notip",     "badversion",
                                          "upload6",   "download6", "other6"};

// What the command line asks for.
struct options {
    const char* iface = nullptr;
    framespec frame;  // also the defaults of every script line
    long count = 1;
    double rate = 0.0;
    double duration = -1;
    bool script = false;
    bool repeat = false;
    bool quiet = false;
    bool help = false;
    bool have_station = false;
    std::uint8_t station[6]{};
};

// Pacing: frame number `paced` since `start` is due at start + paced / rate.
struct pacer {
    double rate = 0.0;
    timespec start{};
    std::uint64_t paced = 0;
    bool have_deadline = false;
    timespec deadline{};
};

// What was sent, in total and by class.
struct summary {
    tally total;
    tally classes[cls_count];
    std::uint64_t failed = 0;
};

// The socket and everything that changes while sending.
struct sender {
    int sock = -1;
    int ifindex = 0;
    bool have_station = false;
    std::uint8_t station[6]{};
    std::uint16_t ipid = 0;
    pacer pace;
    summary sent;
    std::vector<std::uint8_t> buf;  // the frame of a --count run
};

// Set from the signal handler, so it cannot live in `sender`.
volatile std::sig_atomic_t stopping = 0;
void on_signal(int) {
    stopping = 1;
}

[[noreturn]] void usage_error(const char* what, const char* value) {
    std::fprintf(stderr, "sendframes: %s%s%s\n(try --help)\n", what, value ? ": " : "",
                 value ? value : "");
    std::exit(2);
}

bool parse_long(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_double(const char* text, double lo, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= lo) || v > 1e9) return false;
    *out = v;
    return true;
}

bool parse_hex16(const char* text, unsigned* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0' || v > 0xffff) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// "TPID:VID": TPID 8100 or 88a8 in hexadecimal, the VLAN id in decimal, 0..4095.
bool parse_tag(const char* text, harness::vlan_tag* out) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    std::string tpid(text, colon);
    unsigned t = 0;
    long vid = 0;
    if (!parse_hex16(tpid.c_str(), &t) || (t != harness::tpid_8021q && t != harness::tpid_8021ad))
        return false;
    if (!parse_long(colon + 1, 0, 4095, &vid)) return false;
    out->tpid = static_cast<std::uint16_t>(t);
    out->vid = static_cast<std::uint16_t>(vid);
    return true;
}

// Adds a tag to `fs`; false beyond the second.
bool add_tag(framespec& fs, const char* text) {
    if (fs.ntags >= 2 || !parse_tag(text, &fs.tags[fs.ntags])) return false;
    ++fs.ntags;
    return true;
}

bool parse_ip(const char* text, std::uint8_t out[4]) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    std::memcpy(out, &a, 4);
    return true;
}

bool same_mac(const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, 6) == 0;
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

double seconds_between(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

timespec plus(const timespec& a, double s) {
    timespec t = a;
    long long ns = static_cast<long long>(s * 1e9);
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool past_deadline(const pacer& p) {
    return p.have_deadline && seconds_between(p.deadline, now()) >= 0.0;
}

// Sleeps until `when` (monotonic), waking early for a signal. False once sending must stop.
bool sleep_until(const timespec& when) {
    while (!stopping) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
        if (rc == 0) return true;
        if (rc != EINTR) return true;
    }
    return false;
}

void restart_pacing(pacer& p) {
    p.start = now();
    p.paced = 0;
}

// Waits until the next frame is due. A sender that has fallen more than 20 ms behind (it was
// descheduled, or the kernel blocked it) starts counting afresh instead of catching up with a
// burst that would overflow the receiving side's backlog.
bool pace(pacer& p) {
    if (stopping || past_deadline(p)) return false;
    if (p.rate <= 0.0) return true;
    double due = static_cast<double>(p.paced) / p.rate;
    double lag = seconds_between(p.start, now()) - due;
    if (lag > 0.020) {
        restart_pacing(p);
        due = 0.0;
    } else if (lag < 0.0) {
        timespec when = plus(p.start, due);
        if (p.have_deadline && seconds_between(p.deadline, when) >= 0.0) {
            sleep_until(p.deadline);
            return false;
        }
        if (!sleep_until(when)) return false;
    }
    ++p.paced;
    return true;
}

// The bytes the header checksum covers: the header as its length nibble states it, at least the
// 20 fixed bytes, and no more than the datagram.
std::size_t header_bytes(const framespec& fs) {
    std::size_t hdr = static_cast<std::size_t>(fs.ihl) * 4;
    if (hdr < 20) hdr = 20;
    std::size_t dgram = static_cast<std::size_t>(fs.totlen);
    return hdr < dgram ? hdr : dgram;
}

// Gives the IPv4 frame in `buf` the next identification number and its header checksum.
void stamp(const framespec& fs, std::uint16_t& ipid, std::vector<std::uint8_t>& buf) {
    if (fs.ipv6) return;
    std::uint8_t* ip = buf.data() + ip_offset(fs);
    ++ipid;
    harness::put_be16(ip + 4, ipid);
    harness::put_ipv4_checksum(ip, header_bytes(fs));
}

// Builds the frame of `fs` into `buf` and returns the number of bytes to send.
std::size_t build(const framespec& fs, std::vector<std::uint8_t>& buf) {
    std::size_t full = ip_offset(fs) + static_cast<std::size_t>(fs.totlen);
    std::size_t len = fs.framebytes >= 0 ? static_cast<std::size_t>(fs.framebytes) : full;
    std::size_t room = len > full ? len : full;
    if (buf.size() < room) buf.resize(room);
    std::memset(buf.data(), 0, room);
    harness::put_tagged_ethernet(buf.data(), fs.dst, fs.src, fs.tags, fs.ntags,
                                 static_cast<std::uint16_t>(ethertype_of(fs)));
    std::uint8_t* ip = buf.data() + ip_offset(fs);
    if (fs.ipv6) {
        harness::ipv6_fields h;
        h.version = fs.version;
        h.payload_length = static_cast<std::uint16_t>(fs.totlen - 40);
        h.extensions = fs.extensions;
        h.jumbo = fs.jumbo;
        h.jumbo_length = static_cast<std::uint32_t>(fs.totlen - 40);
        std::size_t headers = harness::put_ipv6(ip, h);
        for (std::size_t i = headers; i < static_cast<std::size_t>(fs.totlen); ++i)
            ip[i] = static_cast<std::uint8_t>(i & 0xff);
        return len;
    }
    harness::ipv4_fields h;
    h.ihl = static_cast<unsigned>(fs.ihl);
    h.total_length = static_cast<std::uint16_t>(fs.totlen);
    std::memcpy(h.src, fs.srcip, 4);
    std::memcpy(h.dst, fs.dstip, 4);
    harness::put_ipv4(ip, h);
    // Options of a longer header stay zero (end of option list); the payload is a counter
    // pattern so a capture shows where a frame was cut.
    for (std::size_t i = header_bytes(fs); i < static_cast<std::size_t>(fs.totlen); ++i)
        ip[i] = static_cast<std::uint8_t>(i & 0xff);
    return len;
}

// The summary class of a frame as sent. This is not the core's classify_frame: that one counts
// what it sees into the run and prints, and it is only reached by frames that passed libpcap's
// filter. The summary names every frame sent, the ones the filter drops (notip) and the
// truncated ones too, by what the frame was built to be: the EtherType behind the tags, then
// the header's first nibble as written (an IPv6 header behind 0800 reads as header length 0),
// then the addresses.
int classify(const sender& s, const framespec& fs) {
    const unsigned type = ethertype_of(fs);
    const unsigned nibble = fs.ipv6 ? fs.version & 0x0fu : 4;
    if (type == harness::ethertype_ipv6) {
        if (nibble != 6) return cls_badversion;
        if (same_mac(fs.dst, s.station)) return cls_upload6;
        if (same_mac(fs.src, s.station)) return cls_download6;
        return cls_other6;
    }
    if (type != harness::ethertype_ipv4) return cls_notip;
    if ((fs.ipv6 ? 0 : fs.ihl) < 5) return cls_badheader;
    if (same_mac(fs.dst, s.station)) return cls_upload;
    if (same_mac(fs.src, s.station)) return cls_download;
    return cls_other;
}

// What trafcast would count of the frame of `fs`, `len` bytes on the wire: 14 + the IP length,
// a jumbogram (payload length 0 and a Hop-by-Hop header) by its length on the wire less its
// tags, as no tag is ever counted.
std::uint64_t counted_bytes(const framespec& fs, std::size_t len) {
    if (fs.ipv6 && fs.jumbo) return len - fs.ntags * harness::vlan_tag_bytes;
    return 14 + static_cast<std::uint64_t>(fs.totlen);
}

void add(tally& t, std::uint64_t counted, std::size_t len) {
    t.frames += 1;
    t.bytes += counted;
    t.wire += len;
}

// Sends `count` frames (0: until stopped) of `fs`, built into `buf` (`len` bytes, summary class
// `cls`). False once sending must stop.
bool send_built(sender& s, const framespec& fs, std::vector<std::uint8_t>& buf, std::size_t len,
                int cls, long count) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = s.ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, fs.dst, 6);
    for (long i = 0; count == 0 || i < count; ++i) {
        if (!pace(s.pace)) return false;
        stamp(fs, s.ipid, buf);
        ssize_t n = -1;
        for (int attempt = 0; attempt < 50; ++attempt) {
            n = sendto(s.sock, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
            if (n >= 0 || (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)) break;
            timespec pause{0, 200000};  // the device queue is full: give it 0.2 ms
            nanosleep(&pause, nullptr);
        }
        if (n != static_cast<ssize_t>(len)) {
            if (s.sent.failed == 0)
                std::fprintf(stderr, "sendframes: send of %zu bytes failed: %s\n", len,
                             n < 0 ? std::strerror(errno) : "short write");
            ++s.sent.failed;
            continue;
        }
        std::uint64_t counted = counted_bytes(fs, len);
        add(s.sent.total, counted, len);
        add(s.sent.classes[cls], counted, len);
    }
    return true;
}

// The same for a frame not built yet.
bool send_frames(sender& s, const framespec& fs, long count) {
    std::size_t len = build(fs, s.buf);
    return send_built(s, fs, s.buf, len, classify(s, fs), count);
}

void check_spec(const framespec& fs, const char* where) {
    if (fs.framebytes >= 0 && fs.framebytes < 14)
        usage_error("a frame needs at least 14 bytes", where);
    if (!fs.ipv6 && (fs.extensions > 0 || fs.jumbo || fs.version != 6))
        usage_error("--ext, --jumbo and --version go with --ipv6", where);
    harness::ipv6_fields h;
    h.extensions = fs.extensions;
    h.jumbo = fs.jumbo;
    const long headers = 40 + 8 * static_cast<long>(harness::ipv6_extensions(h));
    if (fs.ipv6 && fs.totlen < headers)
        usage_error("the length is shorter than the IPv6 headers", where);
}

// One script line: a pause, or `count` frames of `fs` (built once into `buf`) after an optional
// change of pace.
struct step {
    bool pause = false;
    double seconds = 0;
    framespec fs{};
    long count = 0;
    bool sets_rate = false;
    double new_rate = 0;
    std::vector<std::uint8_t> buf;
    std::size_t len = 0;
    int cls = 0;
};

// Reads one script line into `out`; false for a blank line or a comment.
bool parse_step(const sender& s, char* line, long lineno, const framespec& defaults, step& out) {
    std::vector<std::string> words;
    for (char* w = std::strtok(line, " \t\r\n"); w; w = std::strtok(nullptr, " \t\r\n"))
        words.emplace_back(w);
    if (words.empty() || words[0][0] == '#') return false;
    std::string where = "line " + std::to_string(lineno);
    out = step{};
    if (words[0] == "sleep") {
        if (words.size() != 2 || !parse_double(words[1].c_str(), 0.0, &out.seconds))
            usage_error("bad sleep line", where.c_str());
        out.pause = true;
        return true;
    }
    if (words.size() < 4) usage_error("script lines read DST SRC TOTLEN COUNT", where.c_str());
    framespec& fs = out.fs;
    fs = defaults;
    bool own_tags = false;
    if (words[0] != "-" && !parse_mac(words[0].c_str(), fs.dst))
        usage_error("bad DST", where.c_str());
    if (words[1] != "-" && !parse_mac(words[1].c_str(), fs.src))
        usage_error("bad SRC", where.c_str());
    if (!parse_long(words[2].c_str(), 20, 65535, &fs.totlen))
        usage_error("bad TOTLEN", where.c_str());
    if (!parse_long(words[3].c_str(), 0, 1000000000L, &out.count))
        usage_error("bad COUNT", where.c_str());
    for (std::size_t i = 4; i < words.size(); ++i) {
        const std::string& w = words[i];
        long v = 0;
        if (w.rfind("ihl=", 0) == 0 && parse_long(w.c_str() + 4, 0, 15, &v)) {
            fs.ihl = static_cast<int>(v);
        } else if (w.rfind("bytes=", 0) == 0 && parse_long(w.c_str() + 6, 14, 65535 + 14, &v)) {
            fs.framebytes = v;
        } else if (w.rfind("type=", 0) == 0 && parse_hex16(w.c_str() + 5, &fs.ethertype)) {
            fs.ethertype_given = true;
        } else if (w.rfind("rate=", 0) == 0 && parse_double(w.c_str() + 5, 0.0, &out.new_rate)) {
            out.sets_rate = true;
        } else if (w == "v6") {
            fs.ipv6 = true;
        } else if (w == "jumbo") {
            fs.jumbo = true;
        } else if (w.rfind("ext=", 0) == 0 && parse_long(w.c_str() + 4, 0, 8, &v)) {
            fs.extensions = static_cast<unsigned>(v);
        } else if (w.rfind("ver=", 0) == 0 && parse_long(w.c_str() + 4, 0, 15, &v)) {
            fs.version = static_cast<unsigned>(v);
        } else if (w.rfind("tag=", 0) == 0) {
            if (!own_tags) fs.ntags = 0;
            own_tags = true;
            if (!add_tag(fs, w.c_str() + 4)) usage_error("bad tag", (where + ": " + w).c_str());
        } else {
            usage_error("bad option", (where + ": " + w).c_str());
        }
    }
    check_spec(fs, where.c_str());
    out.len = build(fs, out.buf);
    out.cls = classify(s, fs);
    return true;
}

// Carries out one step. False once sending must stop.
bool play(sender& s, step& st) {
    if (st.pause) {
        timespec until = plus(now(), st.seconds);
        if (s.pace.have_deadline && seconds_between(s.pace.deadline, until) > 0.0) {
            sleep_until(s.pace.deadline);
            return false;
        }
        if (!sleep_until(until)) return false;
        restart_pacing(s.pace);
        return true;
    }
    if (st.sets_rate) {
        s.pace.rate = st.new_rate;
        restart_pacing(s.pace);
    }
    return st.count <= 0 || send_built(s, st.fs, st.buf, st.len, st.cls, st.count);
}

// Script mode: one line at a time from standard input, so a writer can feed it as it goes. With
// `repeat` the whole script is read first and then played again and again, until the duration
// ends or a signal comes: a pattern of a few lines gives a steady mix of frames.
bool run_script(sender& s, const framespec& defaults, bool repeat) {
    char line[1024];
    long lineno = 0;
    std::vector<step> steps;
    step one;
    while (!stopping && std::fgets(line, sizeof line, stdin)) {
        if (!parse_step(s, line, ++lineno, defaults, one)) continue;
        if (!repeat) {
            if (!play(s, one)) return false;
        } else {
            steps.push_back(one);
        }
    }
    if (!repeat) return true;
    bool sends = false;
    for (const step& st : steps) sends = sends || (!st.pause && st.count > 0);
    if (!sends) usage_error("--repeat needs a script that sends frames", nullptr);
    for (;;)
        for (step& st : steps)
            if (!play(s, st)) return false;
}

void print_tally(const char* name, const tally& t) {
    std::printf("%s frames=%" PRIu64 " bytes=%" PRIu64 " wire=%" PRIu64 "\n", name, t.frames,
                t.bytes, t.wire);
}

// 10^12 frames where a long holds it; where it is 32 bits wide, as many as it holds.
constexpr long max_count =
    static_cast<long>(std::min<long long>(1000000000000LL, std::numeric_limits<long>::max()));

// One command-line option: its names, whether it takes a value, how it is read (false: the
// value is bad) and what is said then.
struct sender_option {
    const char* name;
    const char* short_name;  // or null
    bool takes_value;
    bool (*read)(options& o, const char* value);
    const char* complaint;
};

const sender_option option_table[] = {
    {"--help", "-h", false, [](options& o, const char*) { return o.help = true; }, nullptr},
    {"--iface", "-i", true, [](options& o, const char* t) { return (o.iface = t) != nullptr; },
     nullptr},
    {"--dst", nullptr, true, [](options& o, const char* t) { return parse_mac(t, o.frame.dst); },
     "bad MAC"},
    {"--src", nullptr, true, [](options& o, const char* t) { return parse_mac(t, o.frame.src); },
     "bad MAC"},
    {"--station", nullptr, true,
     [](options& o, const char* t) { return o.have_station = parse_mac(t, o.station); }, "bad MAC"},
    {"--len", nullptr, true,
     [](options& o, const char* t) { return parse_long(t, 20, 65535, &o.frame.totlen); },
     "--len wants 20..65535"},
    {"--ihl", nullptr, true,
     [](options& o, const char* t) {
         long v = 0;
         if (!parse_long(t, 0, 15, &v)) return false;
         o.frame.ihl = static_cast<int>(v);
         return true;
     },
     "--ihl wants 0..15"},
    {"--frame-bytes", nullptr, true,
     [](options& o, const char* t) { return parse_long(t, 14, 65535 + 14, &o.frame.framebytes); },
     "--frame-bytes wants 14..65549"},
    {"--ethertype", nullptr, true,
     [](options& o, const char* t) {
         return o.frame.ethertype_given = parse_hex16(t, &o.frame.ethertype);
     },
     "bad EtherType"},
    {"--ipv6", nullptr, false, [](options& o, const char*) { return o.frame.ipv6 = true; },
     nullptr},
    {"--ext", nullptr, true,
     [](options& o, const char* t) {
         long v = 0;
         if (!parse_long(t, 0, 8, &v)) return false;
         o.frame.extensions = static_cast<unsigned>(v);
         return true;
     },
     "--ext wants 0..8"},
    {"--jumbo", nullptr, false, [](options& o, const char*) { return o.frame.jumbo = true; },
     nullptr},
    {"--version", nullptr, true,
     [](options& o, const char* t) {
         long v = 0;
         if (!parse_long(t, 0, 15, &v)) return false;
         o.frame.version = static_cast<unsigned>(v);
         return true;
     },
     "--version wants 0..15"},
    {"--tag", nullptr, true, [](options& o, const char* t) { return add_tag(o.frame, t); },
     "--tag wants TPID:VID (8100 or 88a8, 0..4095), at most twice"},
    {"--src-ip", nullptr, true,
     [](options& o, const char* t) { return parse_ip(t, o.frame.srcip); }, "bad IPv4 address"},
    {"--dst-ip", nullptr, true,
     [](options& o, const char* t) { return parse_ip(t, o.frame.dstip); }, "bad IPv4 address"},
    {"--count", nullptr, true,
     [](options& o, const char* t) { return parse_long(t, 0, max_count, &o.count); },
     "bad --count"},
    {"--rate", nullptr, true,
     [](options& o, const char* t) { return parse_double(t, 0.0, &o.rate); }, "bad --rate"},
    {"--duration", nullptr, true,
     [](options& o, const char* t) { return parse_double(t, 0.0, &o.duration); }, "bad --duration"},
    {"--script", nullptr, false, [](options& o, const char*) { return o.script = true; }, nullptr},
    {"--repeat", nullptr, false, [](options& o, const char*) { return o.repeat = true; }, nullptr},
    {"--quiet", nullptr, false, [](options& o, const char*) { return o.quiet = true; }, nullptr},
};

const sender_option* find_option(const char* arg) {
    for (const sender_option& opt : option_table)
        if (std::strcmp(arg, opt.name) == 0 ||
            (opt.short_name != nullptr && std::strcmp(arg, opt.short_name) == 0))
            return &opt;
    return nullptr;
}

// Reads the command line into `o`; false when --help was given (and the usage printed).
bool read_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const sender_option* opt = find_option(argv[i]);
        if (opt == nullptr) usage_error("unknown argument", argv[i]);
        const char* value = nullptr;
        if (opt->takes_value) {
            if (i + 1 >= argc) usage_error("missing value after", argv[i]);
            value = argv[++i];
        }
        if (!opt->read(o, value)) usage_error(opt->complaint, value);
        if (o.help) {
            std::fputs(usage_text, stdout);
            return false;
        }
    }
    if (!o.iface) usage_error("no interface given (-i IFACE)", nullptr);
    check_spec(o.frame, "--frame-bytes");
    if (!o.script && o.count == 0 && o.duration < 0)
        usage_error("--count 0 needs --duration", nullptr);
    if (o.repeat && !o.script) usage_error("--repeat plays a --script", nullptr);
    return true;
}

// Opens the sending socket on `iface`; false after saying why not.
bool open_socket(sender& s, const char* iface) {
    s.ifindex = static_cast<int>(if_nametoindex(iface));
    if (s.ifindex == 0) {
        std::fprintf(stderr, "sendframes: no interface %s: %s\n", iface, std::strerror(errno));
        return false;
    }
    // Protocol 0: the socket only sends and never receives a copy of anything.
    s.sock = socket(AF_PACKET, SOCK_RAW, 0);
    if (s.sock < 0) {
        std::fprintf(stderr, "sendframes: AF_PACKET socket: %s\n", std::strerror(errno));
        return false;
    }
    sockaddr_ll me{};
    me.sll_family = AF_PACKET;
    me.sll_ifindex = s.ifindex;
    me.sll_protocol = 0;
    if (bind(s.sock, reinterpret_cast<const sockaddr*>(&me), sizeof me) < 0) {
        std::fprintf(stderr, "sendframes: bind to %s: %s\n", iface, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!read_options(argc, argv, o)) return 0;

    sender s;
    s.have_station = o.have_station;
    std::memcpy(s.station, o.station, 6);
    s.pace.rate = o.rate;
    if (!open_socket(s, o.iface)) return 1;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Short sleeps should end when asked: at tens of thousands of frames a second the default
    // 50 us timer slack would halve the rate.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    restart_pacing(s.pace);
    if (o.duration >= 0) {
        s.pace.have_deadline = true;
        s.pace.deadline = plus(s.pace.start, o.duration);
    }
    if (o.script)
        run_script(s, o.frame, o.repeat);
    else
        send_frames(s, o.frame, o.count);

    if (!o.quiet) {
        print_tally("sent", s.sent.total);
        if (s.have_station)
            for (int c = 0; c < cls_count; ++c) print_tally(cls_names[c], s.sent.classes[c]);
        if (s.sent.failed) std::printf("failed frames=%" PRIu64 "\n", s.sent.failed);
    }
    std::fflush(stdout);
    close(s.sock);
    return s.sent.failed ? 1 : 0;
}
