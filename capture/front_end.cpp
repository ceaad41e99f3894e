// front_end.cpp: the start and the teardown the live monitor and the replay share.
#include "capture/front_end.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/settings.h"
#include "listeners/history.h"
#include "listeners/metrics.h"

namespace trafcast {

void start_listeners(const char* interface) {
    // The history first, so that at an hour close the metrics file is rewritten after the
    // forecasts are remade and shows them at once.
    std::string why;
    bool history_failed = false;
    if (!chosen.history.path.empty()) {
        // The history names its station; a directory holds a history per station.
        history_options h = chosen.history;
        h.station = mac_text(station);
        h.ipv6 = count_ipv6;
        h.path = station_history_path(chosen.history.path, h.station);
        h.make_directory = history_is_directory(chosen.history.path);
        history_failed = !start_history(h, why);
    }
    if (chosen.metrics)
        start_metrics(chosen.metrics, interface, mac_text(station).c_str(), count_ipv6);
    if (history_failed) {
        // The metrics file says the run ended, not as asked.
        std::fprintf(stderr, "%s: history %s\n", program_name, why.c_str());
        stop_metrics();
        std::exit(1);
    }
}

void end_run(bpf_program* filter, bool asked) {
    stop_history();
    stop_metrics(asked);
    capdata.clear();
    subcapdata.clear();
    trenddata.clear();
    pcap_freecode(filter);
}

}  // namespace trafcast
