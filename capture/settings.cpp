// settings.cpp: command-line settings, converted like atoi does and checked for zero intervals.
#include "capture/settings.h"

#include <cstdint>
#include <cstdlib>

#include "accounting/series.h"

namespace trafcast {
namespace {

// atoi as the C library on this platform does it: strtol, then the low 32 bits. Unlike atoi
// itself this has a defined result for out-of-range text, the same one atoi gives here.
std::int32_t atoi32(const char* text) {
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

const char* read_settings(const char* const args[5]) {
    chunkint = atoi32(args[0]);
    mavgint = atoi32(args[1]);
    stochint = atoi32(args[2]);
    stochintd = atoi32(args[3]);
    bollint = atoi32(args[4]);

    if (chunkint == 0) return "Nelze nastavit zadaný interval: \n";
    if (stochint == 0) return "Nelze nastavit zadaný interval K Stochastického oscilátoru: \n";
    if (stochintd == 0) return "Nelze nastavit zadaný interval D Stochastického oscilátoru: \n";
    return nullptr;
}

}  // namespace trafcast
