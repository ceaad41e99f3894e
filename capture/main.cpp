// main.cpp: the live monitor. Reads the interface and the five settings, opens a promiscuous
// capture with the filter "ip", starts the quit watcher and runs the capture loop, in which
// everything else happens.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "accounting/series.h"
#include "capture/live.h"
#include "capture/settings.h"
#include "capture/std_streams.h"

namespace trafcast {

pcap_t* handle = nullptr;

namespace {

[[noreturn]] void fail(const char* format, const char* a, const char* b = nullptr) {
    if (b)
        std::fprintf(stderr, format, a, b);
    else
        std::fprintf(stderr, format, a);
    std::exit(1);
}

int run(int argc, char** argv) {
    open_std_streams();
    ignore_write_signals();
    if (argc != 7) fail("Nemohu najít zařízení: %s\n", "");

    const char* dev = argv[1];
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    bpf_program fp;
    const char* filter = "ip";

    if (const char* refused = read_settings(argv + 2)) {
        std::fputs(refused, stderr);
        std::exit(1);
    }

    handle = pcap_open_live(dev, 1518, 1, 1000, errbuf);
    if (handle == nullptr) fail("Nelze najít zařízení %s: %s\n", dev, errbuf);
    if (pcap_compile(handle, &fp, filter, 0, 0) == -1)
        fail("Nelze rozpoznat filtr %s: %s\n", filter, pcap_geterr(handle));
    if (pcap_setfilter(handle, &fp) == -1)
        fail("Nelze použít filtr %s: %s\n", filter, pcap_geterr(handle));

    pthread_t watcher;
    pthread_create(&watcher, nullptr, loop_ender, nullptr);

    pcap_loop(handle, -1, got_packet, nullptr);

    capdata.clear();
    subcapdata.clear();
    trenddata.clear();
    pcap_freecode(&fp);
    pcap_close(handle);
    return 0;
}

}  // namespace
}  // namespace trafcast

int main(int argc, char** argv) {
    return trafcast::run(argc, argv);
}
