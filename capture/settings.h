// settings.h: the five run settings as both front ends read them from the command line.
#pragma once

namespace trafcast {

// Converts `args[0]` to `args[4]` with atoi into chunkint, mavgint, stochint, stochintd and
// bollint, then refuses the intervals the analysis divides by: chunkint, stochint, stochintd,
// in that order. Returns null when they are usable, else the one-line message (newline
// included) that the first refused value calls for. mavgint, bollint and negative values pass.
const char* read_settings(const char* const args[5]);

}  // namespace trafcast
