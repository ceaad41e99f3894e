// front_end.cpp: the start and the teardown the live monitor and the replay share.
#include "capture/front_end.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/settings.h"
#include "listeners/history.h"
#include "listeners/metrics.h"

namespace trafcast {

void make_station(single_run& run) {
    run.config.ipv6 = chosen.ipv6;
    std::memcpy(run.st.mac, chosen_station(), sizeof run.st.mac);
    use_file_choices(run.st.out);
}

void start_listeners(single_run& run, const char* interface) {
    // The history first, so that at an hour close the metrics file is rewritten after the
    // forecasts are remade and shows them at once.
    std::string why;
    bool history_failed = false;
    if (!chosen.history.path.empty()) {
        // A directory holds a history per station.
        history_options h = chosen.history;
        h.path = station_history_path(chosen.history.path, mac_text(run.st.mac));
        h.make_directory = history_is_directory(chosen.history.path);
        // One station's history used to lie in the directory itself.
        if (h.make_directory) h.former_path = former_history_path(chosen.history.path);
        history_failed = !start_history(run.st, h, why);
    }
    if (chosen.metrics)
        start_metrics(run.st, run.metrics, chosen.metrics, interface, mac_text(run.st.mac).c_str());
    if (history_failed) {
        // The metrics file says the run ended, not as asked.
        std::fprintf(stderr, "%s: history %s\n", program_name, why.c_str());
        stop_metrics(run.st, run.metrics);
        std::exit(1);
    }
}

void end_run(single_run& run, bpf_program* filter, bool asked) {
    stop_history(run.st);
    stop_metrics(run.st, run.metrics, asked);
    run.st.capdata.clear();
    run.st.subcapdata.clear();
    run.st.trenddata.clear();
    pcap_freecode(filter);
}

}  // namespace trafcast
