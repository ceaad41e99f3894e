// gencap.cpp: the project's own generator of capture files. Writes Ethernet II frames to and from
// one station (and between other stations) into a classic pcap file, or pcapng, either from a
// seeded traffic model whose level and mix change over time, or from an exact script of frames.
// Streams its output: memory stays constant however many frames are written.
//
// The file formats are written by the harness's capture_writer; addresses are read by the
// monitor's own parse_mac, so a --station gencap takes is one trafcast takes.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/classify.h"
#include "tools/harness/capture_writer.h"
#include "tools/harness/frames.h"

namespace {

namespace harness = trafcast::harness;
using trafcast::parse_mac;

// The usage text is kept in two halves because print_usage puts the address of builtin_station
// between them, so the default shown is the one main copies into model_settings.
const char* const usage_head =
    "usage: gencap [options] --seconds S --rate R OUT\n"
    "       gencap [options] --script OUT\n"
    "Writes a capture file of Ethernet II frames; OUT - writes standard output.\n"
    "\n"
    "  --station MAC   the station the traffic is about (default ";
// The default station is the one the monitor of the same build counts.
const char* const usage_tail =
    ")\n"
    "  --seed N        seed of the traffic model (default 1); same seed, same file\n"
    "  --start SEC     timestamp of the first second, seconds since the epoch (default\n"
    "                  1700000000)\n"
    "  --seconds S     length of the generated traffic in seconds\n"
    "  --rate R        frames per second on average (a real number > 0)\n"
    "  --snaplen N     at most N bytes of each frame are captured; also written in the file\n"
    "                  header (default 65535)\n"
    "  --linktype N    link type written in the file header (default 1, Ethernet); the frames\n"
    "                  stay Ethernet frames, so any other value makes a mislabelled file\n"
    "  --pcapng        write pcapng (one section, one interface) instead of classic pcap\n"
    "  --script        read the frames from standard input, one a line:\n"
    "                    SEC USEC DST SRC TOTLEN [ihl=N] [caplen=N] [type=HEX]\n"
    "                  TOTLEN is the IPv4 total length field (0..65535); the frame holds\n"
    "                  14 + TOTLEN bytes, at least 60; ihl= sets the header length nibble\n"
    "                  (0..15, default 5), caplen= captures only the first N bytes, type= sets\n"
    "                  the EtherType (default 0800). Blank lines and lines starting with #\n"
    "                  are skipped.\n"
    "\n"
    "The model: every second carries at least one frame from the station; its level follows\n"
    "two slow waves with bursts and lulls, the download share drifts, sizes mix full-size,\n"
    "medium and small frames, about 10% of frames run between two other stations and 2% are\n"
    "ARP (not IPv4).\n";

// Takes the stream as a parameter because --help sends the text to standard output and ends with
// status 0, while usage_error sends it to standard error and ends with status 1.
void print_usage(std::FILE* to) {
    std::fputs(usage_head, to);
    std::fputs(trafcast::mac_text(trafcast::builtin_station).c_str(), to);
    std::fputs(usage_tail, to);
}

// format may hold at most two %s; an argument the format doesn't use is ignored by fprintf.
// std::exit does not destroy automatic objects, so the capture_writer in main is not destroyed
// when a run ends here.
[[noreturn]] void fail(const char* format, const char* a = "", const char* b = "") {
    std::fputs("gencap: ", stderr);
    std::fprintf(stderr, format, a, b);
    std::fputc('\n', stderr);
    std::exit(1);
}

[[noreturn]] void usage_error(const char* what, const char* arg = "") {
    std::fprintf(stderr, "gencap: %s%s\n", what, arg);
    print_usage(stderr);
    std::exit(1);
}

// A whole number in [lo, hi] written in decimal (or hex with 0x when base is 0).
bool parse_uint(const char* text, std::uint64_t lo, std::uint64_t hi, std::uint64_t& out,
                int base = 10) {
    // strtoull accepts a sign and wraps a negative number, so "-1" would come back as the largest
    // 64-bit value; the first character is checked before it can. Empty text is refused here too.
    if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    // strtoull sets errno on overflow but never clears it, so a stale value would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, base);
    // All of the text must be used up: "12x" leaves end at the x and fails. out is written only on
    // success, so a refused value leaves the caller's variable as it was.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Handed to capture_writer in main. A null what selects the message with the file and system error
// alone. Both paths end in fail, so control never returns to the writer.
void on_write_error(const char* file, const char* what, int err) {
    if (what == nullptr) fail("%s: %s", file, std::strerror(err));
    fail("%s: write error: %s", file, std::strerror(err));
}

// One frame as it goes into the file: the first bytes are built here, the rest are zeros.
struct frame {
    std::uint32_t sec = 0, usec = 0;
    std::uint8_t dst[6]{}, src[6]{};
    std::uint16_t ethertype = harness::ethertype_ipv4;
    // Wider than the 16-bit header field because the frame length is computed from it: 65535 gives
    // 14 + 65535 = 65549 bytes. Both callers of write_frame keep it within 0..65535, so the
    // narrowing cast there loses nothing.
    std::uint32_t totlen = 46;  // IPv4 total length field
    unsigned ihl = 5;
    // Signed and 64 bits wide so that -1 stays distinct from every length script accepts, 0 to
    // 0xffffffff.
    std::int64_t caplen = -1;  // -1: as much as the snaplen allows
};

// Only the ARP EtherType gets an ARP body, and then totlen, ihl and ipid are ignored. Any other
// EtherType, even one set with type=, is still followed by an IPv4 header.
void write_frame(harness::capture_writer& out, const harness::capture_format& f, const frame& fr,
                 std::uint16_t ipid) {
    // Sized for the longer of the two layouts: 14 + 28 bytes for ARP against 14 + 20 for IPv4.
    // Bytes not set below stay zero, like the rest of the frame.
    std::uint8_t head[42] = {};
    harness::put_ethernet(head, fr.dst, fr.src, fr.ethertype);
    std::uint32_t wire;
    if (fr.ethertype == harness::ethertype_arp) {
        // ARP request for Ethernet/IPv4.
        const std::uint8_t arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};
        std::memcpy(head + 14, arp, 8);
        std::memcpy(head + 22, fr.src, 6);
        // Sender protocol address at 28..31 and target at 38..41; the target hardware address at
        // 32..37 is left zero, as it is unknown in a request.
        head[28] = 10, head[29] = 77, head[30] = 0, head[31] = 1;
        head[38] = 10, head[39] = 77, head[40] = 0, head[41] = 2;
        wire = 42;
    } else {
        std::uint8_t* ip = head + harness::ethernet_header;
        harness::ipv4_fields h;
        h.ihl = fr.ihl;
        h.total_length = static_cast<std::uint16_t>(fr.totlen);
        h.id = ipid;
        harness::put_ipv4(ip, h);
        // Only the 20 fixed bytes are written, whatever the length nibble says.
        harness::put_ipv4_checksum(ip, harness::ipv4_header);
        // A totlen below 20 still leaves room for the whole header, because of the padding below:
        // totlen 0 gives 14, raised to 60.
        wire = 14 + fr.totlen;
    }
    if (wire < 60) wire = 60;  // short frames are padded to the minimum Ethernet frame
    // The captured length is the smallest of wire, snaplen and caplen; wire itself is recorded
    // uncut. With totlen 1500 and snaplen 96, wire is 1514 and cap 96; caplen 20 lowers cap to 20,
    // while caplen 200 leaves it at 96.
    std::uint32_t cap = wire < f.snaplen ? wire : f.snaplen;
    if (fr.caplen >= 0 && static_cast<std::uint64_t>(fr.caplen) < cap)
        cap = static_cast<std::uint32_t>(fr.caplen);
    out.frame(fr.sec, fr.usec, cap, wire, head, sizeof head);
}

// splitmix64: small, fast and the same on every platform, so a seed names one file.
struct rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
    // never 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    std::uint32_t between(std::uint32_t lo, std::uint32_t hi) {              // [lo, hi]
        // Needs lo <= hi. The span is computed in 64 bits, so the full 32-bit range gives 2^32
        // instead of wrapping to a division by zero.
        return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
    }
};

struct model_settings {
    // Has no default of its own; main fills it from builtin_station before it reads the options.
    std::uint8_t station[6];
    std::uint64_t seed = 1;
    std::uint64_t start = 1700000000;
    std::uint64_t seconds = 0;
    double rate = 0;
};

// The order of draws from r is part of the output: adding, dropping or moving one changes what a
// given seed produces from that point on.
void generate(harness::capture_writer& out, const harness::capture_format& f,
              const model_settings& m) {
    rng r{m.seed};
    const double pi = 3.14159265358979323846;
    const std::uint8_t others[3][6] = {
        {0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, 0x03}};
    const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Bursts and lulls are entered equally often and last equally long, so they leave the mean
    // level at 1 and the mean rate at R.
    double episode = 1.0;
    std::uint32_t episode_left = 0;
    std::uint16_t ipid = 0;

    for (std::uint64_t s = 0; s < m.seconds; ++s) {
        double t = static_cast<double>(s);
        if (episode_left == 0) {
            episode = 1.0;
            double u = r.unit();
            if (u < 1.0 / 90) {
                // The current second also belongs to the episode, and the countdown starts with
                // the next one, so a draw of 5 lasts 6 seconds before a new episode can be drawn.
                episode = 1.8, episode_left = r.between(5, 20);
            } else if (u < 2.0 / 90) {
                episode = 0.2, episode_left = r.between(5, 20);
            }
        } else {
            --episode_left;
        }
        // The waves have periods of 240 and 37 seconds and together stay within 0.25..1.75; the
        // last factor adds up to 10% of noise either way.
        double level =
            (1.0 + 0.5 * std::sin(2 * pi * t / 240) + 0.25 * std::sin(2 * pi * t / 37 + 1.0)) *
            episode * (0.9 + 0.2 * r.unit());
        if (level < 0) level = 0;
        // Adding a draw from [0, 1) before truncating rounds at random without bias: 2.3 becomes 3
        // in 30% of cases and 2 otherwise, which averages 2.3. Below 1 the count is raised to 1,
        // so no second is empty.
        double want = m.rate * level + r.unit();
        std::uint64_t n = want >= 1.0 ? static_cast<std::uint64_t>(want) : 1;
        // Swings between 0.5 and 0.9 over ten minutes.
        double dshare = 0.7 + 0.2 * std::sin(2 * pi * t / 600);

        frame fr;
        std::uint64_t sec = m.start + s;
        // Checked each second because main limits start and seconds separately, not their sum.
        // Frames of earlier seconds have already been handed to the writer when this fails.
        if (sec > 0xffffffffu) fail("timestamps beyond the year 2106 cannot be written");
        fr.sec = static_cast<std::uint32_t>(sec);
        for (std::uint64_t i = 0; i < n; ++i) {
            // Spread over the second, in order: frame i lies in the i-th n-th of it.
            fr.usec = static_cast<std::uint32_t>((static_cast<double>(i) + r.unit()) * 1e6 /
                                                 static_cast<double>(n));
            // When the draw is close to 1, the sum for the last frame can round up to n, which
            // would give 1000000, outside the microsecond range.
            if (fr.usec > 999999) fr.usec = 999999;
            fr.ethertype = harness::ethertype_ipv4;
            // The first frame of a second skips this draw and, through the short circuit below,
            // the direction draw, so it always has the station as its source.
            double kind = i == 0 ? 0.0 : r.unit();
            const std::uint8_t* other = others[r.between(0, 2)];
            if (kind < 0.88) {
                bool download = i == 0 || r.unit() < dshare;
                // Here download means that the station is the source address, not the destination.
                std::memcpy(download ? fr.src : fr.dst, m.station, 6);
                std::memcpy(download ? fr.dst : fr.src, other, 6);
                double size = r.unit();
                if (download)
                    fr.totlen = size < 0.6    ? 1500
                                : size < 0.85 ? r.between(40, 1500)
                                              : r.between(40, 100);
                else
                    fr.totlen = size < 0.7 ? r.between(40, 100) : r.between(100, 1500);
            } else if (kind < 0.98) {
                std::memcpy(fr.src, others[0], 6);
                // The index is 1 or 2, never 0, so source and destination always differ.
                std::memcpy(fr.dst, others[1 + r.between(0, 1)], 6);
                fr.totlen = r.between(40, 1500);
            } else {
                std::memcpy(fr.src, other, 6);
                std::memcpy(fr.dst, broadcast, 6);
                fr.ethertype = harness::ethertype_arp;
            }
            write_frame(out, f, fr, ipid++);
        }
    }
}

// Never returns an empty word, so script can look at w[0][0] once it knows the list isn't empty.
// Carriage return counts as a blank, which lets files with CRLF line ends through.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

void script(harness::capture_writer& out, const harness::capture_format& f) {
    std::string line;
    unsigned long lineno = 0;
    std::uint16_t ipid = 0;
    char where[64];
    auto bad = [&](const char* what, const std::string& word) {
        std::snprintf(where, sizeof where, "line %lu: %%s '%%s'", lineno);
        fail(where, what, word.c_str());
    };
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        more = c != EOF;
        // Tells the end after a final newline, which is no line, from a last line without a
        // newline, which is still handled.
        if (!more && line.empty()) break;
        // Blank and comment lines count too, so error messages match the line numbers of the
        // input.
        ++lineno;
        std::vector<std::string> w = split(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() < 5)
            bad("expected SEC USEC DST SRC TOTLEN [ihl=N] [caplen=N] [type=HEX], got", line);
        // Made anew for each line, so ihl=, caplen= and type= don't carry over to the next frame.
        frame fr;
        std::uint64_t v;
        if (!parse_uint(w[0].c_str(), 0, 0xffffffffu, v)) bad("bad seconds", w[0]);
        fr.sec = static_cast<std::uint32_t>(v);
        if (!parse_uint(w[1].c_str(), 0, 999999, v)) bad("bad microseconds", w[1]);
        fr.usec = static_cast<std::uint32_t>(v);
        if (!parse_mac(w[2].c_str(), fr.dst)) bad("bad destination address", w[2]);
        if (!parse_mac(w[3].c_str(), fr.src)) bad("bad source address", w[3]);
        if (!parse_uint(w[4].c_str(), 0, 65535, v)) bad("bad total length", w[4]);
        fr.totlen = static_cast<std::uint32_t>(v);
        for (std::size_t k = 5; k < w.size(); ++k) {
            const std::string& x = w[k];
            // The value is parsed inside the condition, so a known name with a bad value, such as
            // ihl=16, falls through to the "bad option" error. Options may come in any order, and
            // the last of a repeated one wins.
            if (x.rfind("ihl=", 0) == 0 && parse_uint(x.c_str() + 4, 0, 15, v))
                fr.ihl = static_cast<unsigned>(v);
            else if (x.rfind("caplen=", 0) == 0 && parse_uint(x.c_str() + 7, 0, 0xffffffffu, v))
                fr.caplen = static_cast<std::int64_t>(v);
            else if (x.rfind("type=", 0) == 0 && parse_uint(x.c_str() + 5, 0, 0xffff, v, 16))
                fr.ethertype = static_cast<std::uint16_t>(v);
            else
                bad("bad option", x);
        }
        write_frame(out, f, fr, ipid++);
    }
    // getchar returns EOF for a read error as well as for the end of input; without this check a
    // failed read would pass for a complete script.
    if (std::ferror(stdin)) fail("standard input: %s", std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    harness::capture_format f;
    model_settings m;
    std::memcpy(m.station, trafcast::builtin_station, 6);
    bool from_script = false, have_seconds = false, have_rate = false;
    const char* out_name = nullptr;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value, so the loop doesn't take it for an option or file name; a value
        // may therefore begin with a minus.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error("missing value after ", argv[i]);
            return argv[++i];
        };
        std::uint64_t v;
        if (a == "--help") {
            print_usage(stdout);
            return 0;
        } else if (a == "--script") {
            from_script = true;
        } else if (a == "--pcapng") {
            f.pcapng = true;
        } else if (a == "--station") {
            const char* t = value();
            if (!parse_mac(t, m.station)) usage_error("bad --station address: ", t);
        } else if (a == "--seed") {
            const char* t = value();
            if (!parse_uint(t, 0, UINT64_MAX, m.seed)) usage_error("bad --seed: ", t);
        } else if (a == "--start") {
            const char* t = value();
            if (!parse_uint(t, 0, 0xffffffffu, m.start)) usage_error("bad --start: ", t);
        } else if (a == "--seconds") {
            const char* t = value();
            if (!parse_uint(t, 1, 0xffffffffu, m.seconds)) usage_error("bad --seconds: ", t);
            have_seconds = true;
        } else if (a == "--rate") {
            const char* t = value();
            char* end = nullptr;
            m.rate = std::strtod(t, &end);
            // Written as !(m.rate > 0) so that NaN, for which every comparison is false, is
            // refused along with zero and negative rates; the upper bound refuses infinity.
            if (*t == '\0' || *end != '\0' || !(m.rate > 0) || m.rate > 1e8)
                usage_error("bad --rate (a number above 0, at most 1e8): ", t);
            have_rate = true;
        } else if (a == "--snaplen") {
            const char* t = value();
            if (!parse_uint(t, 1, 0x7fffffff, v)) usage_error("bad --snaplen: ", t);
            f.snaplen = static_cast<std::uint32_t>(v);
        } else if (a == "--linktype") {
            const char* t = value();
            if (!parse_uint(t, 0, 0xffff, v)) usage_error("bad --linktype: ", t);
            f.linktype = static_cast<std::uint32_t>(v);
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option ", argv[i]);
        } else if (out_name == nullptr) {
            out_name = argv[i];
        } else {
            usage_error("more than one output file: ", argv[i]);
        }
    }
    if (out_name == nullptr) usage_error("no output file given");
    if (from_script && (have_seconds || have_rate))
        usage_error("--script takes its frames from standard input, not --seconds/--rate");
    if (!from_script && !(have_seconds && have_rate))
        usage_error("--seconds and --rate are needed");

    // Made only after the whole command line has passed its checks.
    harness::capture_writer out(out_name, f, on_write_error);
    if (from_script)
        script(out, f);
    else
        generate(out, f, m);
    out.close();
    return 0;
}
