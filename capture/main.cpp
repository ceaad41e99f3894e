// main.cpp: the live monitor. Reads the options, the interface and the five settings, opens a
// promiscuous capture with the station filter (capture/filter.h), starts the quit watchers
// (standard input, SIGINT and SIGTERM) and runs the capture loop, in which everything else
// happens. With --stations it lists the busiest stations of a short capture instead.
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
#include "capture/fanout.h"
#include "capture/filter.h"
#include "capture/front_end.h"
#include "capture/live.h"
#include "capture/settings.h"
#include "capture/stations.h"
#include "capture/std_streams.h"

namespace trafcast {

pcap_t* handle = nullptr;

namespace {

// libpcap's read timeout: the longest it holds an arrived frame before handing it over.
constexpr int read_timeout_ms = 1000;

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
    "              given again, several stations from one capture, each station's files in\n"
    "              DIR/MAC/ (a run of trafcast-replay each), one metrics file for all\n"
    "  --ipv6      count the station's IPv6 frames too, into the same seconds: payload length\n"
    "              + 40 + 14 (a jumbogram: its length on the wire); without it only IPv4\n"
    "  --metrics FILE.prom\n"
    "              also keep the figures in FILE.prom, Prometheus's text format, for\n"
    "              node_exporter's textfile collector: written at the start, replaced whole\n"
    "              at every closed second and tick, and written a last time at the end\n"
    "  --stations  capture on IFACE for N seconds (--seconds N, default 10), then list the\n"
    "              busiest stations as trafcast-replay --stations does, and exit\n"
    "  --dir DIR   write the files in DIR instead of the working directory\n"
    "  --max-size SIZE\n"
    "              keep the four files within SIZE bytes together (k, M, G: powers of\n"
    "              1000; Ki, Mi, Gi: of 1024; at least 1k): a file that a line would take\n"
    "              past SIZE/8 is renamed to NAME.1, replacing the one before, and begun anew\n"
    "  --history FILE\n"
    "              keep the station's bytes per UTC hour in FILE across runs, a line per\n"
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

const char* const privilege_hint =
    "trafcast: capturing needs root or the capability CAP_NET_RAW (sudo setcap cap_net_raw=ep "
    "PATH-OF-TRAFCAST)\n";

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
    {"--mac", true, take_mac},
    {"--metrics", true, take_metrics},
    {"--ipv6", false, take_ipv6},
    {"--stations", false, take_stations},
    {"--seconds", true, take_seconds},
    {"--dir", true, take_dir},
    {"--max-size", true, take_max_size},
    {"--help", false, take_help},
    {"-h", false, take_help},
    {"--version", false, take_version},
};
constexpr auto options = join_options(own_options, history_option_rows);

[[noreturn]] void fail(const char* format, const char* a, const char* b = nullptr) {
    if (b)
        std::fprintf(stderr, format, a, b);
    else
        std::fprintf(stderr, format, a);
    std::exit(1);
}

// libpcap names a refusal for want of privilege with its own status text.
bool lacks_privilege(const char* errbuf) {
    return std::strstr(errbuf, pcap_statustostr(PCAP_ERROR_PERM_DENIED)) != nullptr ||
           std::strstr(errbuf, pcap_statustostr(PCAP_ERROR_PROMISC_PERM_DENIED)) != nullptr;
}

// The classifier reads Ethernet II frames: any other link type is refused with one line.
void refuse_other_links(const char* dev) {
    int link = pcap_datalink(handle);
    if (link == DLT_EN10MB) return;
    const char* name = pcap_datalink_val_to_name(link);
    const char* text = pcap_datalink_val_to_description(link);
    if (name && text)
        std::fprintf(stderr, "trafcast: %s: link type %s (%s) is not Ethernet\n", dev, name, text);
    else
        std::fprintf(stderr, "trafcast: %s: link type %d is not Ethernet\n", dev, link);
    std::exit(1);
}

// Opens the live capture on `dev` with the station filter (every frame the classifier reads,
// to list the stations) into `handle`; start-up errors end the process. The messages name the
// plain filter, of which the station filter keeps what counts.
void open_capture(const char* dev, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    const bool ipv6 = chosen.ipv6;
    const char* filter = plain_filter(ipv6);
    handle = pcap_open_live(dev, capture_snaplen(ipv6), 1, read_timeout_ms, errbuf);
    if (handle == nullptr) {
        std::fprintf(stderr, "Nelze najít zařízení %s: %s\n", dev, errbuf);
        if (lacks_privilege(errbuf)) std::fputs(privilege_hint, stderr);
        std::exit(1);
    }
    refuse_other_links(dev);
    const int compiled =
        list_stations                ? pcap_compile(handle, fp, reading_filter(ipv6).c_str(), 1, 0)
        : chosen.stations.size() > 1 ? compile_station_filter(handle, fp, chosen.stations, ipv6)
                                     : compile_station_filter(handle, fp, chosen_station(), ipv6);
    if (compiled == -1) fail("Nelze rozpoznat filtr %s: %s\n", filter, pcap_geterr(handle));
    if (pcap_setfilter(handle, fp) == -1)
        fail("Nelze použít filtr %s: %s\n", filter, pcap_geterr(handle));
}

// trafcast --stations IFACE: tallies every frame for stations_seconds (a q or a signal ends it
// sooner), then lists the busiest stations on standard output.
int capture_stations(const char* dev) {
    bpf_program fp;
    open_capture(dev, &fp);
    block_quit_signals();
    pthread_t watcher, signals, timer;
    pthread_create(&watcher, nullptr, loop_ender, nullptr);
    if (pthread_create(&signals, nullptr, signal_watcher, nullptr) != 0) unblock_quit_signals();
    pthread_create(&timer, nullptr, stations_timer, &stations_seconds);
    bool ipv6 = chosen.ipv6;
    int status = pcap_loop(handle, -1, got_station_frame, reinterpret_cast<u_char*>(&ipv6));
    int exit_status = 0;
    if (status == PCAP_ERROR) {
        std::fprintf(stderr, "trafcast: capture on %s ended: %s\n", dev, pcap_geterr(handle));
        exit_status = 1;
    } else if (!print_stations(stdout, 20)) {
        std::fputs("trafcast: cannot write the list of stations\n", stderr);
        exit_status = 1;
    }
    pcap_freecode(&fp);
    close_handle();
    return exit_status;
}

int run(int argc, char** argv) {
    open_std_streams();
    ignore_write_signals();

    // Options exist only where the first argument is one: every other command line is the
    // six-argument form, read exactly as it always was.
    char** args = argv + 1;
    options_read opts = read_options(argc, argv, options.data(), options.size());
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
            if (argc - opts.next != 1 || chosen.metrics || !chosen.history.path.empty())
                usage_error(usage_line, "--stations takes only IFACE", nullptr, true);
            return capture_stations(argv[opts.next]);
        }
        if (seconds_given) usage_error(usage_line, "--seconds goes with --stations", nullptr, true);
        if (const char* missing = history_options_error())
            usage_error(usage_line, missing, chosen.history_extra, true);
        if (argc - opts.next != 6)
            usage_error(usage_line, "expected IFACE and five settings", nullptr, true);
        args = argv + opts.next;
    }

    const char* dev = args[0];
    single_run run;
    // Until the first frame the listeners start by the wall clock.
    run.clock.read = system_clock_now;
    if (const char* refused = read_settings(args + 1, run.config)) {
        std::fputs(refused, stderr);
        std::exit(1);
    }
    make_station(run);

    bpf_program fp;
    open_capture(dev, &fp);
    // Several stations: one capture, and a replay run per station fed from it.
    const bool several = chosen.stations.size() > 1;
    if (several) {
        if (!start_station_runs(handle, program_beside("trafcast-replay").c_str(), dev, args + 1))
            std::exit(1);
    } else {
        // The hour closes on a thread of their own, so that a frame never waits for them.
        chosen.history.background = true;
        start_listeners(run, dev);
    }

    // Blocked before any thread starts, so that the signals reach the signal watcher only.
    block_quit_signals();
    pthread_t watcher;
    pthread_create(&watcher, nullptr, loop_ender, nullptr);
    pthread_t signals;
    if (pthread_create(&signals, nullptr, signal_watcher, nullptr) != 0) unblock_quit_signals();
    const std::string hint = "trafcast: no frame of the station " + mac_text(run.st.mac) + " on " +
                             dev + " in the first " + std::to_string(station_hint_seconds) +
                             " s; trafcast --stations " + dev + " lists the stations there\n";
    pthread_t hinter;
    if (!several &&
        pthread_create(&hinter, nullptr, station_hint, const_cast<char*>(hint.c_str())) == 0)
        pthread_detach(hinter);

    // Each frame counts in the second it arrived in, as in the replay.
    run.clock.read = nullptr;
    start_counting(handle);
    auto* user = reinterpret_cast<u_char*>(&run);
    int status = several ? fan_out(handle, -1, &loop, read_timeout_ms)
                         : pcap_loop(handle, -1, got_packet, user);
    // A quit keeps what arrived before it.
    if (status == PCAP_ERROR_BREAK) drain_capture(handle, read_timeout_ms, got_packet, user);
    // The stop itself happens now: the listeners close their run by the wall clock.
    run.clock.read = system_clock_now;
    // Only a quit watcher breaks the loop; an error is a capture that failed.
    end_run(run, &fp, status != PCAP_ERROR);

    int exit_status = 0;
    if (status == PCAP_ERROR) {
        // The console text so far comes first, so that the reason is the last thing said.
        flush_console(run.st.out);
        std::fprintf(stderr, "trafcast: capture on %s ended: %s\n", dev, pcap_geterr(handle));
        exit_status = 1;
    }
    if (several && end_station_runs() != 0) exit_status = 1;
    close_handle();
    return exit_status;
}

}  // namespace
}  // namespace trafcast

int main(int argc, char** argv) {
    return trafcast::run(argc, argv);
}
