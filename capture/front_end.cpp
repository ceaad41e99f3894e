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
    if (chosen.metrics) start_metrics(chosen.metrics, interface, mac_text(station).c_str());
    if (std::string why; !chosen.history.path.empty() && !start_history(chosen.history, why)) {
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
