// prometheus_text.h: a metrics state as the text Prometheus and node_exporter read.
#pragma once

#include <string>
#include <vector>

#include "listeners/metrics.h"

namespace trafcast {

// The exposition text of `m`: # HELP, # TYPE, then the samples of each family, every one
// labelled with the interface and the station. Families without a value yet are left out.
std::string metrics_text(const metrics_state& m);
// The text of several stations' states in one: each family's # HELP and # TYPE once, where it
// is first met, then its samples of every station in turn, in the order given.
std::string metrics_text(const std::vector<const metrics_state*>& states);
// The same, then the families of the capture itself.
std::string metrics_text(const std::vector<const metrics_state*>& states,
                         const capture_figures& capture);

}  // namespace trafcast
