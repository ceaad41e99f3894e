// replay.cpp: the offline front end. Runs the same analysis as the live monitor on a capture
// file (classic pcap or pcapng, "-" for standard input): the same frames as the filter "ip"
// (with --ipv6 "ip or ip6") keeps, read behind VLAN tags, the same frame classifier, the same files
// and console text. The clock is each frame's capture timestamp in whole seconds, so a replay of
// one file with one set of settings always gives the same bytes. With --stations it lists the
// busiest addresses of the file instead.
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
#include "capture/front_end.h"
#include "capture/got_packet.h"
#include "capture/settings.h"
#include "capture/source.h"
#include "capture/stations.h"
#include "capture/std_streams.h"

namespace trafcast {
namespace {

const char* const usage_line =
    "usage: trafcast-replay [--mac MAC] [--ipv6] [--metrics FILE.prom] [--history HISTORY] FILE "
    "chunkint mavgint stochint stochintd bollint\n";

const char* const help_text =
    "       trafcast-replay [--ipv6] --stations FILE\n"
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
    ");\n"
    "                  given again, every station named, each station's files in DIR/MAC/,\n"
    "                  each console line behind \"MAC \"\n"
    "  --ipv6          count the station's IPv6 frames too (payload length + 40 + 14; a\n"
    "                  jumbogram its length on the wire); without it only IPv4 counts\n"
    "  --metrics FILE.prom\n"
    "                  also keep the run's figures in FILE.prom for Prometheus (as trafcast\n"
    "                  does); its times are the frames' clock, its interface label is FILE\n"
    "  --metrics-interval S, --metrics-detail\n"
    "                  the pace (by the frames' clock) and the detail of FILE.prom, as trafcast\n"
    "                  takes them\n"
    "  --interface NAME\n"
    "                  the interface label of the metrics (default FILE)\n"
    "  --dir DIR       write the four files in DIR instead of the working directory\n"
    "  --max-size SIZE keep the four files within SIZE bytes together, as trafcast does\n"
    "  --history HISTORY, --save-interval N, --history-days N, --period-start DAY,\n"
    "  --quota SIZE, --quota-direction sum|up|down\n"
    "                  keep the hourly history and its forecasts as trafcast does (see\n"
    "                  trafcast --help), by the frames' clock\n"
    "  --all-stations [--max-stations N] [--ignore MAC]...\n"
    "                  every unicast source a station from its first frame, as trafcast\n"
    "                  does (see trafcast --help)\n"
    "  --stations FILE list the busiest stations of FILE instead, to choose one for --mac\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "--stations writes \"# address frames ipv4 ipv6 other bytes_to bytes_from\", then one line\n"
    "per address, busiest first (by every frame to or from it, then bytes, then address), at\n"
    "most 20: the address in lower case, its frames, those of them IPv4, IPv6 and of any other\n"
    "kind, the bytes to it (its upload) and from it (its download), counted as trafcast would\n"
    "count them with --mac set to it (and --ipv6 if given). Broadcast and multicast addresses\n"
    "are left out. A last line \"# N addresses\" says how many there were. Beyond 65536 the\n"
    "busiest are kept: the line reads \"# at least 65536 addresses\", and an address taken in\n"
    "late shows \" +E\" after its counts: it may have had up to E frames more before.\n"
    "\n"
    "Frames are read behind up to two VLAN tags (802.1Q, 802.1ad); sizes do not count the tags.\n"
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

// The interface label of the metrics (--interface), FILE without one.
const char* interface_label = nullptr;

const char* take_interface(const char* value) {
    if (*value == '\0') return "the interface label needs a name";
    interface_label = value;
    return nullptr;
}

// The options, given before FILE: its own, then the history's.
constexpr option own_options[] = {
    {"--mac", take_mac},           {"--metrics", take_metrics}, {"--interface", take_interface},
    {"--ipv6", take_ipv6},         {"--dir", take_dir},         {"--max-size", take_max_size},
    {"--stations", take_stations}, {"--help", take_help},       {"-h", take_help},
    {"--version", take_version},
};
constexpr auto options = join_options(own_options, history_option_rows, all_stations_rows);

// Opens `file` for reading with reading_filter() installed; null after one line on standard
// error.
pcap_t* open_file(const char* file, bpf_program* fp) {
    source_request request;
    request.name = file;
    request.ipv6 = chosen.ipv6;
    request.both_families = chosen.all_stations;
    return open_source(request, fp);
}

// Runs every frame of the open file down `road`; false after one line on standard error when a
// damaged record ends it early. What was written before is flushed first, so the reason is the
// last thing said.
bool read_file(pcap_t* capture, const char* file, frame_road& road) {
    int status = pcap_loop(capture, -1, got_packet, road_data(road));
    std::fflush(stdout);
    if (status != PCAP_ERROR) return true;
    std::fprintf(stderr, "trafcast-replay: %s: %s\n", file, pcap_geterr(capture));
    return false;
}

int list_stations(const char* file) {
    source_request request;
    request.name = file;
    request.ipv6 = chosen.ipv6;
    request.every_frame = true;
    bpf_program fp;
    pcap_t* capture = open_source(request, &fp);
    if (capture == nullptr) return 1;
    run_clock clock;
    frame_road road(clock);
    tally_table table;
    table.ipv6 = chosen.ipv6;
    add_sink(road, tally_sink, &table);
    bool whole = pcap_loop(capture, -1, got_packet, road_data(road)) != PCAP_ERROR;
    // Up to a damaged record the tallies are as good as any: they are listed all the same.
    bool written = print_stations(table, stdout, stations_listed);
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
    options_read opts = read_options(argc, argv, options.data(), options.size(), for_replay);
    if (opts.error) usage_error(usage_line, opts.error, opts.arg, !opts.bad_value);
    if (chosen.help) return write_text(usage_line, help_text, "the help text");
    if (chosen.version)
        return write_text("trafcast-replay " TRAFCAST_VERSION "\n", nullptr, "the version");
    if (stations_file != nullptr) {
        if (argc != opts.next || chosen.metrics || !chosen.history.path.empty() ||
            chosen.all_stations || chosen.all_extra != nullptr)
            usage_error(usage_line, "--stations takes no other arguments", nullptr, true);
        return list_stations(stations_file);
    }
    if (const char* missing = history_options_error())
        usage_error(usage_line, missing, chosen.history_extra, true);
    if (const char* wrong = all_stations_error())
        usage_error(usage_line, wrong, chosen.all_stations ? nullptr : chosen.all_extra, false);
    if (argc - opts.next != 6)
        usage_error(usage_line, "expected FILE and five settings", nullptr, true);

    const char* file = argv[opts.next];
    monitor m;
    if (const char* refused = read_settings(argv + opts.next + 1, m.config)) {
        std::fputs(refused, stderr);
        return 1;
    }
    // The stations and their listeners, by the clock of the frames (none before the first).
    start_stations(m, interface_label ? interface_label : file);
    bpf_program fp;
    pcap_t* capture = open_file(file, &fp);
    if (capture == nullptr) {
        stop_listeners(m, false);
        return 1;
    }
    account_on_road(m, capture, false);
    // The frames read before a damaged record have been analysed; the damage is reported after
    // them, so the output up to that point is what a clean file of those frames gives.
    const int exit_status = read_file(capture, file, m.road) ? 0 : 1;
    end_run(m, &fp, exit_status == 0);
    pcap_close(capture);
    return exit_status;
}

}  // namespace
}  // namespace trafcast

int main(int argc, char** argv) {
    return trafcast::run(argc, argv);
}
