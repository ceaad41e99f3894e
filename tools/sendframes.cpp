// sendframes.cpp: the project's own raw frame sender. It writes Ethernet II / IPv4 frames on one
// interface through an AF_PACKET socket, paced to a rate, so tests and demos can feed trafcast
// real traffic on a private veth pair. Needs only libc; run it as root (CAP_NET_RAW).
//
// The frames carry TTL 1 and the experimental protocol number 253, and their IPv4 addresses
// default to 10.77.0.1 -> 10.77.0.2: they are meant to stay on a test link, never to be routed.

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const usage_text =
    "usage: sendframes -i IFACE [options]\n"
    "Sends Ethernet II / IPv4 frames on IFACE through an AF_PACKET socket (needs CAP_NET_RAW).\n"
    "\n"
    "frame options (also the defaults of every script line):\n"
    "  --dst MAC          destination address (default ff:ff:ff:ff:ff:ff)\n"
    "  --src MAC          source address (default 02:00:00:00:00:01)\n"
    "  --len N            IPv4 total length field, 20..65535 (default 46); the frame has\n"
    "                     14 + N bytes, the size trafcast counts\n"
    "  --ihl N            IPv4 header length nibble, 0..15 (default 5); below 5 makes the\n"
    "                     header invalid for trafcast (it reports N*4 bytes)\n"
    "  --frame-bytes N    put exactly N bytes on the wire (>= 14) whatever the length field\n"
    "                     says: shorter than 14 + len for truncated frames, or longer (padding)\n"
    "  --ethertype HEX    EtherType (default 0800); anything else is not IPv4\n"
    "  --src-ip A.B.C.D   IPv4 source address (default 10.77.0.1)\n"
    "  --dst-ip A.B.C.D   IPv4 destination address (default 10.77.0.2)\n"
    "sending:\n"
    "  --count N          frames to send (default 1; 0 = until --duration ends or a signal)\n"
    "  --rate F           frames per second, paced by sleeping (default 0 = as fast as possible)\n"
    "  --duration S       stop after S seconds even if --count is not reached\n"
    "  --script           read lines from standard input instead of sending --count frames:\n"
    "                       DST SRC TOTLEN COUNT [ihl=N] [bytes=N] [type=HEX] [rate=F]\n"
    "                       sleep SECONDS\n"
    "                     blank lines and lines starting with # are skipped; DST or SRC '-'\n"
    "                     takes the --dst/--src default; ihl=, bytes=, type= act as the options\n"
    "                     of the same name for that line; rate= changes the pace from then on\n"
    "  --repeat           with --script: read the whole script, then play it again and again\n"
    "                     until --duration ends or a signal (a pattern gives a steady mix)\n"
    "reporting:\n"
    "  --station MAC      split the summary by trafcast's rules relative to this address:\n"
    "                     notip (EtherType not 0800), badheader (ihl < 5), upload (to it),\n"
    "                     download (from it), other\n"
    "  --quiet            no summary\n"
    "\n"
    "On exit it prints \"sent frames=N bytes=B wire=W\" (B counts 14 + length field, W the bytes\n"
    "actually written) and, with --station, one such line per class. Frames the kernel refused\n"
    "are counted as failed; any failure makes the exit status 1. Bad usage exits with 2.\n";

// The addresses and sizes of one kind of frame.
struct framespec {
    std::uint8_t dst[6];
    std::uint8_t src[6];
    long totlen;
    int ihl;
    long framebytes;  // -1: 14 + totlen
    unsigned ethertype;
    std::uint8_t srcip[4];
    std::uint8_t dstip[4];
};

// Frames and bytes of one summary class.
struct tally {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // 14 + IPv4 total length field: what trafcast would count
    std::uint64_t wire = 0;   // bytes actually handed to the kernel
};

enum { cls_upload, cls_download, cls_other, cls_badheader, cls_notip, cls_count };
const char* const cls_names[cls_count] = {"upload", "download", "other", "badheader", "notip"};

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) {
    stopping = 1;
}

int sock = -1;
int ifindex = 0;
bool have_station = false;
std::uint8_t station[6];
tally total;
tally classes[cls_count];
std::uint64_t failed = 0;
std::uint16_t ipid = 0;

// Pacing: frame number `paced` since `pacestart` is due at pacestart + paced / rate.
double rate = 0.0;
timespec pacestart{};
std::uint64_t paced = 0;
bool have_deadline = false;
timespec deadline{};

[[noreturn]] void usage_error(const char* what, const char* value) {
    std::fprintf(stderr, "sendframes: %s%s%s\n(try --help)\n", what, value ? ": " : "",
                 value ? value : "");
    std::exit(2);
}

bool parse_mac(const char* text, std::uint8_t out[6]) {
    unsigned v[6];
    char tail;
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &tail) != 6)
        return false;
    if (std::strlen(text) != 17) return false;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return true;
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

bool past_deadline() {
    return have_deadline && seconds_between(deadline, now()) >= 0.0;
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

void restart_pacing() {
    pacestart = now();
    paced = 0;
}

// Waits until the next frame is due. A sender that has fallen more than 20 ms behind (it was
// descheduled, or the kernel blocked it) starts counting afresh instead of catching up with a
// burst that would overflow the receiving side's backlog.
bool pace() {
    if (stopping || past_deadline()) return false;
    if (rate <= 0.0) return true;
    double due = static_cast<double>(paced) / rate;
    double lag = seconds_between(pacestart, now()) - due;
    if (lag > 0.020) {
        restart_pacing();
        due = 0.0;
    } else if (lag < 0.0) {
        timespec when = plus(pacestart, due);
        if (have_deadline && seconds_between(deadline, when) >= 0.0) {
            sleep_until(deadline);
            return false;
        }
        if (!sleep_until(when)) return false;
    }
    ++paced;
    return true;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

// The bytes the header checksum covers: the header as its length nibble states it, at least the
// 20 fixed bytes, and no more than the datagram.
std::size_t header_bytes(const framespec& fs) {
    std::size_t hdr = static_cast<std::size_t>(fs.ihl) * 4;
    if (hdr < 20) hdr = 20;
    std::size_t dgram = static_cast<std::size_t>(fs.totlen);
    return hdr < dgram ? hdr : dgram;
}

// Gives the frame in `buf` the next identification number and its header checksum.
void stamp(const framespec& fs, std::vector<std::uint8_t>& buf) {
    std::uint8_t* ip = buf.data() + 14;
    ++ipid;
    ip[4] = static_cast<std::uint8_t>(ipid >> 8);
    ip[5] = static_cast<std::uint8_t>(ipid & 0xff);
    ip[10] = 0;
    ip[11] = 0;
    std::uint16_t c = checksum(ip, header_bytes(fs));
    ip[10] = static_cast<std::uint8_t>(c >> 8);
    ip[11] = static_cast<std::uint8_t>(c & 0xff);
}

// Builds the frame of `fs` into `buf` and returns the number of bytes to send.
std::size_t build(const framespec& fs, std::vector<std::uint8_t>& buf) {
    std::size_t full = 14 + static_cast<std::size_t>(fs.totlen);
    std::size_t len = fs.framebytes >= 0 ? static_cast<std::size_t>(fs.framebytes) : full;
    std::size_t room = len > full ? len : full;
    if (buf.size() < room) buf.resize(room);
    std::memset(buf.data(), 0, room);
    std::uint8_t* p = buf.data();
    std::memcpy(p, fs.dst, 6);
    std::memcpy(p + 6, fs.src, 6);
    p[12] = static_cast<std::uint8_t>(fs.ethertype >> 8);
    p[13] = static_cast<std::uint8_t>(fs.ethertype & 0xff);
    std::uint8_t* ip = p + 14;
    ip[0] = static_cast<std::uint8_t>(0x40 | (fs.ihl & 0x0f));
    ip[1] = 0;
    ip[2] = static_cast<std::uint8_t>(fs.totlen >> 8);
    ip[3] = static_cast<std::uint8_t>(fs.totlen & 0xff);
    ip[6] = 0x40;  // don't fragment
    ip[7] = 0;
    ip[8] = 1;    // TTL 1: never forwarded
    ip[9] = 253;  // experimental protocol number (RFC 3692)
    std::memcpy(ip + 12, fs.srcip, 4);
    std::memcpy(ip + 16, fs.dstip, 4);
    // Options of a longer header stay zero (end of option list); the payload is a counter
    // pattern so a capture shows where a frame was cut.
    for (std::size_t i = header_bytes(fs); i < static_cast<std::size_t>(fs.totlen); ++i)
        ip[i] = static_cast<std::uint8_t>(i & 0xff);
    return len;
}

// trafcast's view of a frame: its filter "ip" drops non-IPv4 frames, then the header length
// test comes before the address tests.
int classify(const framespec& fs) {
    if (fs.ethertype != 0x0800) return cls_notip;
    if (fs.ihl < 5) return cls_badheader;
    if (same_mac(fs.dst, station)) return cls_upload;
    if (same_mac(fs.src, station)) return cls_download;
    return cls_other;
}

// Sends `count` frames (0: until stopped) of `fs`, built into `buf` (`len` bytes, summary class
// `cls`). False once sending must stop.
bool send_built(const framespec& fs, std::vector<std::uint8_t>& buf, std::size_t len, int cls,
                long count) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, fs.dst, 6);
    for (long i = 0; count == 0 || i < count; ++i) {
        if (!pace()) return false;
        stamp(fs, buf);
        ssize_t n = -1;
        for (int attempt = 0; attempt < 50; ++attempt) {
            n = sendto(sock, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n >= 0 || (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)) break;
            timespec pause{0, 200000};  // the device queue is full: give it 0.2 ms
            nanosleep(&pause, nullptr);
        }
        if (n != static_cast<ssize_t>(len)) {
            if (failed == 0)
                std::fprintf(stderr, "sendframes: send of %zu bytes failed: %s\n", len,
                             n < 0 ? std::strerror(errno) : "short write");
            ++failed;
            continue;
        }
        std::uint64_t counted = 14 + static_cast<std::uint64_t>(fs.totlen);
        total.frames += 1;
        total.bytes += counted;
        total.wire += len;
        classes[cls].frames += 1;
        classes[cls].bytes += counted;
        classes[cls].wire += len;
    }
    return true;
}

// The same for a frame not built yet.
bool send_frames(const framespec& fs, long count) {
    static std::vector<std::uint8_t> buf;
    std::size_t len = build(fs, buf);
    return send_built(fs, buf, len, classify(fs), count);
}

void check_spec(const framespec& fs, const char* where) {
    if (fs.framebytes >= 0 && fs.framebytes < 14)
        usage_error("a frame needs at least 14 bytes", where);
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
bool parse_step(char* line, long lineno, const framespec& defaults, step& out) {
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
        } else if (w.rfind("rate=", 0) == 0 && parse_double(w.c_str() + 5, 0.0, &out.new_rate)) {
            out.sets_rate = true;
        } else {
            usage_error("bad option", (where + ": " + w).c_str());
        }
    }
    check_spec(fs, where.c_str());
    out.len = build(fs, out.buf);
    out.cls = classify(fs);
    return true;
}

// Carries out one step. False once sending must stop.
bool play(step& st) {
    if (st.pause) {
        timespec until = plus(now(), st.seconds);
        if (have_deadline && seconds_between(deadline, until) > 0.0) {
            sleep_until(deadline);
            return false;
        }
        if (!sleep_until(until)) return false;
        restart_pacing();
        return true;
    }
    if (st.sets_rate) {
        rate = st.new_rate;
        restart_pacing();
    }
    return st.count <= 0 || send_built(st.fs, st.buf, st.len, st.cls, st.count);
}

// Script mode: one line at a time from standard input, so a writer can feed it as it goes. With
// `repeat` the whole script is read first and then played again and again, until the duration
// ends or a signal comes: a pattern of a few lines gives a steady mix of frames.
bool run_script(const framespec& defaults, bool repeat) {
    char line[1024];
    long lineno = 0;
    std::vector<step> steps;
    step one;
    while (!stopping && std::fgets(line, sizeof line, stdin)) {
        if (!parse_step(line, ++lineno, defaults, one)) continue;
        if (!repeat) {
            if (!play(one)) return false;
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
            if (!play(st)) return false;
}

void print_tally(const char* name, const tally& t) {
    std::printf("%s frames=%" PRIu64 " bytes=%" PRIu64 " wire=%" PRIu64 "\n", name, t.frames,
                t.bytes, t.wire);
}

}  // namespace

int main(int argc, char** argv) {
    const char* iface = nullptr;
    framespec fs{};
    std::memset(fs.dst, 0xff, 6);
    const std::uint8_t defsrc[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(fs.src, defsrc, 6);
    fs.totlen = 46;
    fs.ihl = 5;
    fs.framebytes = -1;
    fs.ethertype = 0x0800;
    parse_ip("10.77.0.1", fs.srcip);
    parse_ip("10.77.0.2", fs.dstip);
    long count = 1;
    double duration = -1;
    bool script = false;
    bool repeat = false;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error("missing value after", argv[i]);
            return argv[++i];
        };
        long v = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "-i" || a == "--iface") {
            iface = value();
        } else if (a == "--dst") {
            const char* t = value();
            if (!parse_mac(t, fs.dst)) usage_error("bad MAC", t);
        } else if (a == "--src") {
            const char* t = value();
            if (!parse_mac(t, fs.src)) usage_error("bad MAC", t);
        } else if (a == "--station") {
            const char* t = value();
            if (!parse_mac(t, station)) usage_error("bad MAC", t);
            have_station = true;
        } else if (a == "--len") {
            const char* t = value();
            if (!parse_long(t, 20, 65535, &fs.totlen)) usage_error("--len wants 20..65535", t);
        } else if (a == "--ihl") {
            const char* t = value();
            if (!parse_long(t, 0, 15, &v)) usage_error("--ihl wants 0..15", t);
            fs.ihl = static_cast<int>(v);
        } else if (a == "--frame-bytes") {
            const char* t = value();
            if (!parse_long(t, 14, 65535 + 14, &fs.framebytes))
                usage_error("--frame-bytes wants 14..65549", t);
        } else if (a == "--ethertype") {
            const char* t = value();
            if (!parse_hex16(t, &fs.ethertype)) usage_error("bad EtherType", t);
        } else if (a == "--src-ip") {
            const char* t = value();
            if (!parse_ip(t, fs.srcip)) usage_error("bad IPv4 address", t);
        } else if (a == "--dst-ip") {
            const char* t = value();
            if (!parse_ip(t, fs.dstip)) usage_error("bad IPv4 address", t);
        } else if (a == "--count") {
            const char* t = value();
            if (!parse_long(t, 0, 1000000000000L, &count)) usage_error("bad --count", t);
        } else if (a == "--rate") {
            const char* t = value();
            if (!parse_double(t, 0.0, &rate)) usage_error("bad --rate", t);
        } else if (a == "--duration") {
            const char* t = value();
            if (!parse_double(t, 0.0, &duration)) usage_error("bad --duration", t);
        } else if (a == "--script") {
            script = true;
        } else if (a == "--repeat") {
            repeat = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            usage_error("unknown argument", argv[i]);
        }
    }
    if (!iface) usage_error("no interface given (-i IFACE)", nullptr);
    check_spec(fs, "--frame-bytes");
    if (!script && count == 0 && duration < 0) usage_error("--count 0 needs --duration", nullptr);
    if (repeat && !script) usage_error("--repeat plays a --script", nullptr);

    ifindex = static_cast<int>(if_nametoindex(iface));
    if (ifindex == 0) {
        std::fprintf(stderr, "sendframes: no interface %s: %s\n", iface, std::strerror(errno));
        return 1;
    }
    // Protocol 0: the socket only sends and never receives a copy of anything.
    sock = socket(AF_PACKET, SOCK_RAW, 0);
    if (sock < 0) {
        std::fprintf(stderr, "sendframes: AF_PACKET socket: %s\n", std::strerror(errno));
        return 1;
    }
    sockaddr_ll me{};
    me.sll_family = AF_PACKET;
    me.sll_ifindex = ifindex;
    me.sll_protocol = 0;
    if (bind(sock, reinterpret_cast<const sockaddr*>(&me), sizeof me) < 0) {
        std::fprintf(stderr, "sendframes: bind to %s: %s\n", iface, std::strerror(errno));
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Short sleeps should end when asked: at tens of thousands of frames a second the default
    // 50 us timer slack would halve the rate.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    restart_pacing();
    if (duration >= 0) {
        have_deadline = true;
        deadline = plus(pacestart, duration);
    }
    if (script)
        run_script(fs, repeat);
    else
        send_frames(fs, count);

    if (!quiet) {
        print_tally("sent", total);
        if (have_station)
            for (int c = 0; c < cls_count; ++c) print_tally(cls_names[c], classes[c]);
        if (failed) std::printf("failed frames=%" PRIu64 "\n", failed);
    }
    std::fflush(stdout);
    close(sock);
    return failed ? 1 : 0;
}
