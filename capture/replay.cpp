// replay.cpp: the offline front end. Runs the same analysis as the live monitor on a capture
// file (classic pcap or pcapng, "-" for standard input): the same filter "ip", the same frame
// classifier, the same files and console text. The clock is each frame's capture timestamp in
// whole seconds, so a replay of one file with one set of settings always gives the same bytes.
#include <pcap/pcap.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/settings.h"
#include "capture/std_streams.h"

namespace trafcast {
namespace {

const char* const usage_line =
    "usage: trafcast-replay [--mac MAC] FILE chunkint mavgint stochint stochintd bollint\n";

const char* const help_text =
    "Replays a capture file (pcap or pcapng, Ethernet; FILE - reads standard input) through\n"
    "trafcast's analysis, with each frame's capture timestamp as the clock. Writes\n"
    "alltrafic.txt, zintr.txt, data.txt and estim.txt in the working directory and the\n"
    "console text on standard output, like trafcast does for a live interface.\n"
    "\n"
    "  --mac MAC   monitored station, xx:xx:xx:xx:xx:xx in either case (default " TRAFCAST_MAC
    ")\n"
    "  --help      this text\n"
    "\n"
    "Exit status: 0 at the end of the file, 1 on any error (one line on standard error).\n";

// The second of the frame being handled: the replay's clock.
std::int64_t frame_second = 0;

std::int64_t frame_clock() {
    return frame_second;
}

[[noreturn]] void usage_error(const char* what, const char* arg = nullptr) {
    if (arg)
        std::fprintf(stderr, "trafcast-replay: %s '%s'\n", what, arg);
    else
        std::fprintf(stderr, "trafcast-replay: %s\n", what);
    std::fputs(usage_line, stderr);
    std::exit(1);
}

// "xx:xx:xx:xx:xx:xx" in upper or lower case; the classifier compares the lower-case form.
bool read_mac(const char* text, std::uint8_t out[6]) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return parse_mac(lower.c_str(), out);
}

void on_frame(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    frame_second = static_cast<std::int64_t>(header->ts.tv_sec);
    classify_frame(bytes, header->caplen);
}

int run(int argc, char** argv) {
    open_std_streams();
    ignore_write_signals();
    program_name = "trafcast-replay";
    int at = 1;
    while (at < argc) {
        const char* arg = argv[at];
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--") == 0) {
            ++at;
            break;
        }
        const char* mac = nullptr;
        if (std::strcmp(arg, "--mac") == 0) {
            if (at + 1 >= argc) usage_error("--mac needs an address");
            mac = argv[at + 1];
            at += 2;
        } else if (std::strncmp(arg, "--mac=", 6) == 0) {
            mac = arg + 6;
            ++at;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            usage_error("unknown option", arg);
        } else {
            break;
        }
        if (!read_mac(mac, station))
            usage_error("malformed MAC address (expected xx:xx:xx:xx:xx:xx)", mac);
    }
    if (argc - at != 6) usage_error("expected FILE and five settings");

    const char* file = argv[at];
    const char* const settings[5] = {argv[at + 1], argv[at + 2], argv[at + 3], argv[at + 4],
                                     argv[at + 5]};
    if (const char* refused = read_settings(settings)) {
        std::fputs(refused, stderr);
        return 1;
    }

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_open_offline(file, errbuf);
    if (capture == nullptr) {
        std::fprintf(stderr, "trafcast-replay: %s: %s\n", file, errbuf);
        return 1;
    }
    int link = pcap_datalink(capture);
    if (link != DLT_EN10MB) {
        const char* name = pcap_datalink_val_to_name(link);
        const char* text = pcap_datalink_val_to_description(link);
        if (name && text)
            std::fprintf(stderr, "trafcast-replay: %s: link type %s (%s) is not Ethernet\n", file,
                         name, text);
        else
            std::fprintf(stderr, "trafcast-replay: %s: link type %d is not Ethernet\n", file, link);
        pcap_close(capture);
        return 1;
    }
    bpf_program fp;
    const char* filter = "ip";
    if (pcap_compile(capture, &fp, filter, 0, 0) == -1 || pcap_setfilter(capture, &fp) == -1) {
        std::fprintf(stderr, "trafcast-replay: %s: filter %s: %s\n", file, filter,
                     pcap_geterr(capture));
        pcap_close(capture);
        return 1;
    }

    clock_now = frame_clock;
    int status = pcap_loop(capture, -1, on_frame, nullptr);

    // The frames read before a damaged record have been analysed; the damage is reported after
    // them, so the output up to that point is what a clean file of those frames gives.
    std::fflush(console);
    int exit_status = 0;
    if (status == PCAP_ERROR) {
        std::fprintf(stderr, "trafcast-replay: %s: %s\n", file, pcap_geterr(capture));
        exit_status = 1;
    }

    capdata.clear();
    subcapdata.clear();
    trenddata.clear();
    pcap_freecode(&fp);
    pcap_close(capture);
    return exit_status;
}

}  // namespace
}  // namespace trafcast

int main(int argc, char** argv) {
    return trafcast::run(argc, argv);
}
