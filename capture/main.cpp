// main.cpp: the live monitor. Reads the options, the interface and the five settings, opens a
// promiscuous capture with the station filter (capture/filter.h), starts the quit watchers
// (standard input, SIGINT and SIGTERM) and runs the capture loop, in which everything else
// happens. With --stations it lists the busiest stations of a short capture instead.
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/drain.h"
#include "capture/front_end.h"
#include "capture/got_packet.h"
#include "capture/live.h"
#include "capture/settings.h"
#include "capture/source.h"
#include "capture/stations.h"
#include "capture/std_streams.h"

namespace trafcast {

pcap_t* handle = nullptr;

namespace {

const char* const usage_line =
    "usage: trafcast [--mac MAC] [--ipv6] [--metrics FILE.prom] [--history FILE] IFACE chunkint "
    "mavgint stochint stochintd bollint\n";

const char* const help_text =
    "       trafcast [--ipv6] --stations [--seconds N] IFACE\n"
    "       trafcast --help | --version\n"
    "\n"
    "Captures the IPv4 frames on the network interface IFACE (promiscuous mode, filter \"ip\";\n"
    "with --ipv6 \"ip or ip6\")\n"
    "and counts the bytes sent to (upload) and from (download) one station. Every chunk it\n"
    "condenses the seconds into chunk statistics, indicators and a prediction of the coming\n"
    "traffic with the percent error of earlier predictions.\n"
    "\n"
    "  IFACE       interface to capture on; it must deliver Ethernet frames\n"
    "  chunkint    chunk length, in seconds; not 0\n"
    "  mavgint     distance from the start to the first moving-average tick, in chunks\n"
    "  stochint    stochastic %K period, also the moving-average window, in chunks; not 0\n"
    "  stochintd   stochastic %D period, in multiples of stochint; not 0\n"
    "  bollint     Bollinger period, in chunks\n"
    "The numbers are read like atoi (leading digits; other text gives 0); negative values pass.\n"
    "\n"
    "  --mac MAC   the station, xx:xx:xx:xx:xx:xx in either case (default " TRAFCAST_MAC
    ");\n"
    "              given again, several stations from one capture in one process, each\n"
    "              station's files in DIR/MAC/, each console line behind \"MAC \", one metrics\n"
    "              file for all; --history then names a directory (below)\n"
    "  --ipv6      count the station's IPv6 frames too, into the same seconds: payload length\n"
    "              + 40 + 14 (a jumbogram: its length on the wire); without it only IPv4\n"
    "  --metrics FILE.prom\n"
    "              also keep the figures in FILE.prom, Prometheus's text format, for\n"
    "              node_exporter's textfile collector: written at the start, replaced whole\n"
    "              as the run goes on, and written a last time at the end\n"
    "  --metrics-interval S\n"
    "              replace FILE.prom at most every S seconds (default 15; 0: at every\n"
    "              change), on a quiet link too; at once at the start and the end\n"
    "  --metrics-detail\n"
    "              every family in FILE.prom, not only what alerts and dashboards read\n"
    "  --all-stations\n"
    "              every unicast source of an IPv4 or IPv6 frame a station from its first\n"
    "              frame, as with several --mac; not the interface's own address\n"
    "  --max-stations N\n"
    "              with --all-stations, at most N stations (1 to 4096, default 64); the\n"
    "              frames of new sources past them are counted in the metrics\n"
    "  --ignore MAC\n"
    "              with --all-stations, never a station; given as often as needed\n"
    "  --stations  capture on IFACE for N seconds (--seconds N, default 10), then list the\n"
    "              busiest stations as trafcast-replay --stations does, and exit\n"
    "  --dir DIR   write the files in DIR instead of the working directory\n"
    "  --max-size SIZE\n"
    "              keep the four files within SIZE bytes together (k, M, G, T: powers of\n"
    "              1000; Ki, Mi, Gi, Ti: of 1024; decimals and a B allowed, 1.5M, 2MB; at\n"
    "              least 1k): a file that a line would take\n"
    "              past SIZE/8 is renamed to NAME.1, replacing the one before, and begun anew\n"
    "  --history FILE\n"
    "              keep the station's bytes per UTC hour in FILE across runs (FILE a\n"
    "              directory, or ending in /: in FILE/MAC/history.txt), a line per\n"
    "              closed hour (UTC hour, upload bytes, download bytes, seconds captured);\n"
    "              the hour in progress is kept in FILE.current and taken up by the next run\n"
    "              in that hour. At each hour close the forecasts of the next hour, the next\n"
    "              24 hours and the billing period go to forecast.txt beside FILE and one\n"
    "              line to standard output\n"
    "  --save-interval N\n"
    "              save the hour in progress every N seconds (1 to 86400, default 300)\n"
    "  --history-days N\n"
    "              keep N days of hours in FILE (35 to 36600, default 400)\n"
    "  --period-start DAY\n"
    "              the billing period begins on DAY of the month (1 to 28, default 1)\n"
    "  --quota SIZE\n"
    "              bytes allowed per period (k, M, G, T: powers of 1000; Ki, Mi, Gi, Ti:\n"
    "              of 1024); the forecasts say when it is reached\n"
    "  --quota-direction sum|up|down\n"
    "              what the quota counts (default sum)\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "Frames are read behind up to two VLAN tags (802.1Q, 802.1ad); sizes do not count the tags.\n"
    "When no frame of the station has been counted in the first 30 s, one line on standard\n"
    "error says so and points to --stations.\n"
    "\n"
    "Files, appended to in the working directory or DIR: alltrafic.txt (bytes of each\n"
    "second), zintr.txt (chunk means), data.txt (indicators), estim.txt (estimates and their\n"
    "errors).\n"
    "Standard output shows the download figures of every chunk. Type q and Enter, or send\n"
    "SIGINT or SIGTERM, to stop.\n"
    "\n"
    "Capturing needs root or the capability CAP_NET_RAW.\n"
    "\n"
    "Exit status: 0 after a quit; 1 when it cannot start (one line on standard error, in Czech\n"
    "for the settings and the capture) or when the capture fails while running.\n";

bool list_stations = false;
long stations_seconds = 10;
bool seconds_given = false;

const char* take_stations(const char*) {
    list_stations = true;
    return nullptr;
}

const char* take_seconds(const char* value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || v < 1 || v > 86400)
        return "the seconds must be a whole number from 1 to 86400";
    stations_seconds = v;
    seconds_given = true;
    return nullptr;
}

// The options, given before the interface: its own, then the history's.
constexpr option own_options[] = {
    {"--mac", take_mac},           {"--metrics", take_metrics}, {"--ipv6", take_ipv6},
    {"--stations", take_stations}, {"--seconds", take_seconds}, {"--dir", take_dir},
    {"--max-size", take_max_size}, {"--help", take_help},       {"-h", take_help},
    {"--version", take_version},
};
constexpr auto options = join_options(own_options, history_option_rows, all_stations_rows);

// trafcast --stations IFACE: tallies every frame for stations_seconds (a q or a signal ends it
// sooner), then lists the busiest stations on standard output.
int capture_stations(const char* dev) {
    run_clock clock;
    frame_road road(clock);
    tally_table table;
    table.ipv6 = chosen.ipv6;
    add_sink(road, tally_sink, &table);
    source_request request;
    request.name = dev;
    request.ipv6 = chosen.ipv6;
    request.every_frame = true;
    bpf_program fp;
    handle = open_live_source(request, &fp);
    if (handle == nullptr) std::exit(1);
    block_quit_signals();
    pthread_t watcher, signals, timer;
    pthread_create(&watcher, nullptr, loop_ender, nullptr);
    if (pthread_create(&signals, nullptr, signal_watcher, nullptr) != 0) unblock_quit_signals();
    pthread_create(&timer, nullptr, stations_timer, &stations_seconds);
    int status = pcap_loop(handle, -1, got_packet, road_data(road));
    int exit_status = 0;
    if (status == PCAP_ERROR) {
        std::fprintf(stderr, "trafcast: capture on %s ended: %s\n", dev, pcap_geterr(handle));
        exit_status = 1;
    } else if (!print_stations(table, stdout, 20)) {
        std::fputs("trafcast: cannot write the list of stations\n", stderr);
        exit_status = 1;
    }
    pcap_freecode(&fp);
    close_handle();
    return exit_status;
}

// The capture loop of the monitor: the frames as they come, and on a quiet link a look at the
// clock every half second, so that the metrics file is replaced when its interval has passed
// and says the run is alive whatever its stations do. libpcap's own wait would sleep until a
// frame came. Returns what pcap_loop would: PCAP_ERROR_BREAK after a quit, PCAP_ERROR when the
// capture failed.
int capture_loop(monitor& m) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    const int fd = pcap_get_selectable_fd(handle);
    const bool waits = fd >= 0 && pcap_setnonblock(handle, 1, errbuf) == 0;
    // Made before `loop` is first read: a quit requested from now on ends the wait below.
    const int quit_fd = quit_wake_fd();
    for (;;) {
        const int n = pcap_dispatch(handle, -1, got_packet, road_data(m.road));
        // A quit breaks libpcap's loop (PCAP_ERROR_BREAK) or, between deliveries, is seen here.
        if (n == PCAP_ERROR || n == PCAP_ERROR_BREAK || !loop.load())
            return n < 0 ? n : PCAP_ERROR_BREAK;
        if (n == 0 && waits) {
            // A frame, the half second, or a quit, which makes quit_fd readable (poll passes
            // over a descriptor of -1: then the quit is seen within the half second).
            pollfd p[2] = {{fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
            ::poll(p, 2, 500);
        }
        metrics_heartbeat(m.metrics, system_clock_now());
    }
}

int run(int argc, char** argv) {
    open_std_streams();
    ignore_write_signals();

    // Options exist only where the first argument is one: every other command line is the
    // six-argument form, read exactly as it always was.
    char** args = argv + 1;
    options_read opts = read_options(argc, argv, options.data(), options.size(), for_trafcast);
    if (opts.error) usage_error(usage_line, opts.error, opts.arg, !opts.bad_value);
    if (opts.next == 1) {
        if (argc != 7) {
            std::fputs("Nemohu najít zařízení: \n", stderr);
            std::fputs(usage_line, stderr);
            std::exit(1);
        }
    } else {
        if (chosen.help) return write_text(usage_line, help_text, "the help text");
        if (chosen.version)
            return write_text("trafcast " TRAFCAST_VERSION "\n", nullptr, "the version");
        if (list_stations) {
            if (argc - opts.next != 1 || chosen.metrics || !chosen.history.path.empty() ||
                chosen.all_stations || chosen.all_extra != nullptr)
                usage_error(usage_line, "--stations takes only IFACE", nullptr, true);
            return capture_stations(argv[opts.next]);
        }
        if (seconds_given) usage_error(usage_line, "--seconds goes with --stations", nullptr, true);
        if (const char* missing = history_options_error())
            usage_error(usage_line, missing, chosen.history_extra, true);
        if (const char* wrong = all_stations_error())
            usage_error(usage_line, wrong, chosen.all_stations ? nullptr : chosen.all_extra, false);
        if (argc - opts.next != 6)
            usage_error(usage_line, "expected IFACE and five settings", nullptr, true);
        args = argv + opts.next;
    }

    const char* dev = args[0];
    monitor m;
    if (const char* refused = read_settings(args + 1, m.config)) {
        std::fputs(refused, stderr);
        std::exit(1);
    }
    // Every station and its listeners before the capture opens, so that the capture counts from
    // its first frame whatever a history takes to load; until then they go by the wall clock.
    m.clock.read = system_clock_now;
    // The hour closes on a thread of their own, so that a frame never waits for them.
    if (!chosen.history.path.empty()) m.hours_worker = std::make_unique<history_worker>();
    // The interface's own address is the router's, never a station.
    if (std::array<std::uint8_t, 6> own{}; chosen.all_stations && interface_address(dev, own))
        chosen.ignored.push_back(own);
    start_stations(m, dev);

    source_request request;
    request.name = dev;
    request.ipv6 = chosen.ipv6;
    request.both_families = chosen.all_stations;
    for (const auto& w : m.stations)
        request.stations.push_back(
            {w->st.mac[0], w->st.mac[1], w->st.mac[2], w->st.mac[3], w->st.mac[4], w->st.mac[5]});
    bpf_program fp;
    handle = open_live_source(request, &fp);
    if (handle == nullptr) {
        stop_listeners(m, false);
        std::exit(1);
    }

    // Blocked before any thread starts, so that the signals reach the signal watcher only.
    block_quit_signals();
    pthread_t watcher;
    pthread_create(&watcher, nullptr, loop_ender, nullptr);
    pthread_t signals;
    if (pthread_create(&signals, nullptr, signal_watcher, nullptr) != 0) unblock_quit_signals();

    // Each frame counts in the second it arrived in, as in the replay.
    account_on_road(m, handle, true);
    // One station that sends nothing at first gets the hint.
    station_hint_state hint;
    if (m.stations.size() == 1 && !chosen.all_stations) {
        hint.st = &m.stations.front()->st;
        hint.text = "trafcast: no frame of the station " + mac_text(hint.st->mac) + " on " + dev +
                    " in the first " + std::to_string(station_hint_seconds) +
                    " s; trafcast --stations " + dev + " lists the stations there\n";
        add_sink(m.road, hint_sink, &hint);
        pthread_t hinter;
        if (pthread_create(&hinter, nullptr, station_hint, &hint) == 0) pthread_detach(hinter);
    }
    m.clock.read = nullptr;
    start_counting(handle, m.road);
    const int status = capture_loop(m);
    // A quit keeps what arrived before it.
    if (status == PCAP_ERROR_BREAK) drain_capture(handle, live_read_timeout_ms, m.road);
    // The stop itself happens now: the listeners close their run by the wall clock.
    m.clock.read = system_clock_now;
    // Only a quit watcher breaks the loop; an error is a capture that failed.
    end_run(m, &fp, status != PCAP_ERROR);

    int exit_status = 0;
    if (status == PCAP_ERROR) {
        // The console text so far comes first, so that the reason is the last thing said.
        std::fflush(stdout);
        std::fprintf(stderr, "trafcast: capture on %s ended: %s\n", dev, pcap_geterr(handle));
        exit_status = 1;
    }
    close_handle();
    return exit_status;
}

}  // namespace
}  // namespace trafcast

int main(int argc, char** argv) {
    return trafcast::run(argc, argv);
}
