// replay.cpp: the offline front end. Runs the same analysis as the live monitor on a capture
// file (classic pcap or pcapng, "-" for standard input): the same filter "ip", the same frame
// classifier, the same files and console text. The clock is each frame's capture timestamp in
// whole seconds, so a replay of one file with one set of settings always gives the same bytes.
// With --stations it lists the busiest addresses of the file instead.
#include <pcap/pcap.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/settings.h"
#include "capture/stations.h"
#include "capture/std_streams.h"
#include "estimation/metrics.h"
#include "listeners/history.h"

namespace trafcast {
namespace {

const char* const usage_line =
    "usage: trafcast-replay [--mac MAC] [--metrics FILE.prom] [--history HISTORY] FILE chunkint "
    "mavgint stochint "
    "stochintd bollint\n";

const char* const help_text =
    "       trafcast-replay --stations FILE\n"
    "       trafcast-replay --help | --version\n"
    "\n"
    "Replays a capture file (pcap or pcapng, Ethernet; FILE - reads standard input) through\n"
    "trafcast's analysis, with each frame's capture timestamp as the clock. Writes\n"
    "alltrafic.txt, zintr.txt, data.txt and estim.txt in the working directory and the\n"
    "console text on standard output, like trafcast does for a live interface. The settings\n"
    "are trafcast's (see trafcast --help): chunkint in seconds, mavgint, stochint and bollint in\n"
    "chunks, stochintd in multiples of stochint; chunkint, stochint and stochintd not 0.\n"
    "\n"
    "  --mac MAC       monitored station, xx:xx:xx:xx:xx:xx in either case (default " TRAFCAST_MAC
    ")\n"
    "  --metrics FILE.prom\n"
    "                  also keep the run's figures in FILE.prom for Prometheus (as trafcast\n"
    "                  does); its times are the frames' clock, its interface label is FILE\n"
    "  --history HISTORY, --save-interval N, --history-days N, --period-start DAY,\n"
    "  --quota SIZE, --quota-direction sum|up|down\n"
    "                  keep the hourly history and its forecasts as trafcast does (see\n"
    "                  trafcast --help), by the frames' clock\n"
    "  --stations FILE list the busiest stations of FILE instead, to choose one for --mac\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "--stations writes \"# address frames bytes_to bytes_from\", then one line per address,\n"
    "busiest first (by bytes to and from it together, then frames, then address), at most 20:\n"
    "the address in lower case, the IPv4 frames to or from it, the bytes to it (its upload)\n"
    "and from it (its download), counted as trafcast would count them with --mac set to it.\n"
    "Broadcast and multicast addresses are left out. A last line \"# N addresses\" says how\n"
    "many there were; beyond 65536 it adds \", and F frames of later ones not counted\".\n"
    "\n"
    "Exit status: 0 at the end of the file, 1 on any error (one line on standard error, after\n"
    "what was read up to a damaged record).\n";

// Stations listed by --stations.
constexpr std::size_t stations_listed = 20;

const char* stations_file = nullptr;

const char* take_stations(const char* value) {
    stations_file = value;
    return nullptr;
}

// The options, given before FILE: its own, then the history's.
constexpr option own_options[] = {
    {"--mac", true, take_mac},
    {"--metrics", true, take_metrics},
    {"--stations", true, take_stations},
    {"--help", false, take_help},
    {"-h", false, take_help},
    {"--version", false, take_version},
};
constexpr auto options = join_options(own_options, history_option_rows);

// The second of the frame being handled: the replay's clock.
std::int64_t frame_second = 0;

std::int64_t frame_clock() {
    return frame_second;
}

void on_frame(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    frame_second = static_cast<std::int64_t>(header->ts.tv_sec);
    classify_frame(bytes, header->caplen);
}

void on_station_frame(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    tally_station_frame(bytes, header->caplen);
}

// Opens `file` for reading with the filter "ip" installed; null after one line on standard
// error.
pcap_t* open_file(const char* file, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_open_offline(file, errbuf);
    if (capture == nullptr) {
        std::fprintf(stderr, "trafcast-replay: %s: %s\n", file, errbuf);
        return nullptr;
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
        return nullptr;
    }
    const char* filter = "ip";
    if (pcap_compile(capture, fp, filter, 0, 0) == -1 || pcap_setfilter(capture, fp) == -1) {
        std::fprintf(stderr, "trafcast-replay: %s: filter %s: %s\n", file, filter,
                     pcap_geterr(capture));
        pcap_close(capture);
        return nullptr;
    }
    return capture;
}

// Runs `callback` over every frame of the open file; false after one line on standard error
// when a damaged record ends it early. What was written before is flushed first, so the
// reason is the last thing said.
bool read_file(pcap_t* capture, const char* file, pcap_handler callback) {
    int status = pcap_loop(capture, -1, callback, nullptr);
    std::fflush(console);
    if (status != PCAP_ERROR) return true;
    std::fprintf(stderr, "trafcast-replay: %s: %s\n", file, pcap_geterr(capture));
    return false;
}

void print_mac(const std::uint8_t* mac) {
    std::printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int list_stations(const char* file) {
    bpf_program fp;
    pcap_t* capture = open_file(file, &fp);
    if (capture == nullptr) return 1;
    bool whole = pcap_loop(capture, -1, on_station_frame, nullptr) != PCAP_ERROR;
    // Up to a damaged record the tallies are as good as any: they are listed all the same.
    std::puts("# address frames bytes_to bytes_from");
    for (const station_tally& t : busiest_stations(stations_listed)) {
        print_mac(t.mac);
        std::printf(" %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", t.frames, t.bytes_to, t.bytes_from);
    }
    std::printf("# %zu addresses", stations_seen());
    if (station_overflow_frames() > 0)
        std::printf(", and %" PRIu64 " frames of later ones not counted",
                    station_overflow_frames());
    std::printf("\n");
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!whole)
        std::fprintf(stderr, "trafcast-replay: %s: %s\n", file, pcap_geterr(capture));
    else if (!written)
        std::fprintf(stderr, "trafcast-replay: cannot write the list of stations\n");
    pcap_freecode(&fp);
    pcap_close(capture);
    return whole && written ? 0 : 1;
}

int run(int argc, char** argv) {
    open_std_streams();
    ignore_write_signals();
    program_name = "trafcast-replay";
    options_read opts = read_options(argc, argv, options.data(), options.size());
    if (opts.error) usage_error(usage_line, opts.error, opts.arg, !opts.bad_value);
    if (chosen.help) {
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        return 0;
    }
    if (chosen.version) {
        std::fputs("trafcast-replay " TRAFCAST_VERSION "\n", stdout);
        return 0;
    }
    if (stations_file != nullptr) {
        if (argc != opts.next || chosen.metrics || !chosen.history.path.empty())
            usage_error(usage_line, "--stations takes no other arguments", nullptr, true);
        return list_stations(stations_file);
    }
    if (const char* missing = history_options_error())
        usage_error(usage_line, missing, chosen.history_extra, true);
    if (argc - opts.next != 6)
        usage_error(usage_line, "expected FILE and five settings", nullptr, true);

    const char* file = argv[opts.next];
    if (const char* refused = read_settings(argv + opts.next + 1)) {
        std::fputs(refused, stderr);
        return 1;
    }

    bpf_program fp;
    pcap_t* capture = open_file(file, &fp);
    if (capture == nullptr) return 1;

    clock_now = frame_clock;
    if (chosen.metrics) start_metrics(chosen.metrics, file, mac_text(station).c_str());
    if (std::string why; !chosen.history.path.empty() && !start_history(chosen.history, why)) {
        std::fprintf(stderr, "trafcast-replay: history %s\n", why.c_str());
        stop_metrics();
        pcap_freecode(&fp);
        pcap_close(capture);
        return 1;
    }
    // The frames read before a damaged record have been analysed; the damage is reported after
    // them, so the output up to that point is what a clean file of those frames gives.
    int exit_status = read_file(capture, file, on_frame) ? 0 : 1;
    stop_history();
    stop_metrics();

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
