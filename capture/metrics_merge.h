// metrics_merge.h: one metrics file out of several, for a run that watches several stations:
// every family's # HELP and # TYPE once, then the samples of every file in turn.
#pragma once

#include <string>
#include <vector>

namespace trafcast {

// The exposition texts `files` as one: the families in the order they are first met, each
// with the # HELP and # TYPE lines of the first file that has them, then its samples from each
// file in the order of `files`. A sample belongs to the family whose # HELP or # TYPE line came
// last before it in its file; lines before any family are kept, at the start.
std::string merge_metrics_texts(const std::vector<std::string>& files);

}  // namespace trafcast
