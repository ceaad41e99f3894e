// main.cpp: the live monitor. Reads the options, the interface and the five settings, opens a
// promiscuous capture with the station filter (capture/filter.h), starts the quit watchers
// (standard input, SIGINT and SIGTERM) and runs the capture loop, in which everything else
// happens.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/filter.h"
#include "capture/live.h"
#include "capture/settings.h"
#include "capture/std_streams.h"
#include "estimation/metrics.h"
#include "listeners/history.h"

namespace trafcast {

pcap_t* handle = nullptr;

namespace {

const char* const usage_line =
    "usage: trafcast [--mac MAC] [--metrics FILE.prom] [--history FILE] IFACE chunkint mavgint "
    "stochint "
    "stochintd bollint\n";

const char* const help_text =
    "       trafcast --help | --version\n"
    "\n"
    "Captures the IPv4 frames on the network interface IFACE (promiscuous mode, filter \"ip\")\n"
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
    ")\n"
    "  --metrics FILE.prom\n"
    "              also keep the figures in FILE.prom, Prometheus's text format, for\n"
    "              node_exporter's textfile collector: written at the start, replaced whole\n"
    "              at every closed second and tick, and written a last time at the end\n"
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
    "Files, appended to in the working directory: alltrafic.txt (bytes of each second),\n"
    "zintr.txt (chunk means), data.txt (indicators), estim.txt (estimates and their errors).\n"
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

// The options, given before the interface: its own, then the history's.
constexpr option own_options[] = {
    {"--mac", true, take_mac}, {"--metrics", true, take_metrics},  {"--help", false, take_help},
    {"-h", false, take_help},  {"--version", false, take_version},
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

// Opens the live capture on `dev` with the station filter into `handle`; start-up errors end
// the process. The messages name the filter "ip", of which the station filter keeps what counts.
void open_capture(const char* dev, bpf_program* fp) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    const char* filter = "ip";
    handle = pcap_open_live(dev, station_snaplen, 1, 1000, errbuf);
    if (handle == nullptr) {
        std::fprintf(stderr, "Nelze najít zařízení %s: %s\n", dev, errbuf);
        if (lacks_privilege(errbuf)) std::fputs(privilege_hint, stderr);
        std::exit(1);
    }
    if (compile_station_filter(handle, fp, station) == -1)
        fail("Nelze rozpoznat filtr %s: %s\n", filter, pcap_geterr(handle));
    if (pcap_setfilter(handle, fp) == -1)
        fail("Nelze použít filtr %s: %s\n", filter, pcap_geterr(handle));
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
        if (argc != 7) fail("Nemohu najít zařízení: %s\n", "");
    } else {
        if (chosen.help) {
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return 0;
        }
        if (chosen.version) {
            std::fputs("trafcast " TRAFCAST_VERSION "\n", stdout);
            return 0;
        }
        if (const char* missing = history_options_error())
            usage_error(usage_line, missing, chosen.history_extra, true);
        if (argc - opts.next != 6)
            usage_error(usage_line, "expected IFACE and five settings", nullptr, true);
        args = argv + opts.next;
    }

    const char* dev = args[0];
    if (const char* refused = read_settings(args + 1)) {
        std::fputs(refused, stderr);
        std::exit(1);
    }

    bpf_program fp;
    open_capture(dev, &fp);
    if (chosen.metrics) start_metrics(chosen.metrics, dev, mac_text(station).c_str());
    if (std::string why; !chosen.history.path.empty() && !start_history(chosen.history, why)) {
        stop_metrics();
        fail("trafcast: history %s\n", why.c_str());
    }

    // Blocked before any thread starts, so that the signals reach the signal watcher only.
    block_quit_signals();
    pthread_t watcher;
    pthread_create(&watcher, nullptr, loop_ender, nullptr);
    pthread_t signals;
    if (pthread_create(&signals, nullptr, signal_watcher, nullptr) != 0) unblock_quit_signals();

    int status = pcap_loop(handle, -1, got_packet, nullptr);
    stop_history();
    stop_metrics();

    int exit_status = 0;
    if (status == PCAP_ERROR) {
        // The console text so far comes first, so that the reason is the last thing said.
        std::fflush(console);
        std::fprintf(stderr, "trafcast: capture on %s ended: %s\n", dev, pcap_geterr(handle));
        exit_status = 1;
    }

    capdata.clear();
    subcapdata.clear();
    trenddata.clear();
    pcap_freecode(&fp);
    close_handle();
    return exit_status;
}

}  // namespace
}  // namespace trafcast

int main(int argc, char** argv) {
    return trafcast::run(argc, argv);
}
