// prometheus_text.h: a metrics state as the text Prometheus and node_exporter read.
#pragma once

#include <string>

#include "listeners/metrics.h"

namespace trafcast {

// The exposition text of `m`: # HELP, # TYPE, then the samples of each family, every one
// labelled with the interface and the station. Families without a value yet are left out.
std::string metrics_text(const metrics_state& m);

}  // namespace trafcast
