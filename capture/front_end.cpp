// front_end.cpp: the start and the teardown the live monitor and the replay share.
#include "capture/front_end.h"

#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/settings.h"
#include "listeners/metrics.h"

namespace trafcast {

void start_listeners(const char* interface) {
    if (chosen.metrics) start_metrics(chosen.metrics, interface, mac_text(station).c_str());
}

void end_run(bpf_program* filter, bool asked) {
    stop_metrics(asked);
    capdata.clear();
    subcapdata.clear();
    trenddata.clear();
    pcap_freecode(filter);
}

}  // namespace trafcast
