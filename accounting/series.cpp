// series.cpp: definitions of the process-wide state declared in series.h.
#include "accounting/series.h"

namespace trafcast {

// These starting values are written out a second time in reset_state, so changing one, such as the
// 10 here, means changing it there too.
std::int32_t chunkint = 10;
std::int32_t mavgint = 0;
std::int32_t stochint = 0;
std::int32_t stochintd = 0;
std::int32_t bollint = 0;

capseries capdata;
subseries subcapdata;
trendseries trenddata;

trendind oscdata{};

std::int32_t starttime = 0;
std::int32_t livesec = 0;
std::int32_t uplsecsum = 0;
std::int32_t dwnsecsum = 0;
std::int32_t chint = 0;
std::int32_t secto = 0;
std::int32_t sect = 0;

std::uint64_t chunkticks = 0;
std::uint64_t stochticks = 0;
std::uint64_t mavgticks = 0;
std::uint64_t latechunkticks = 0;
std::uint64_t latestochticks = 0;
std::uint64_t latemavgticks = 0;

std::uint64_t uplframes = 0, dwnframes = 0;
std::uint64_t uplbytes = 0, dwnbytes = 0;
std::uint64_t badhdrframes = 0;
std::uint64_t v6frames = 0, v6bytes = 0, badv6frames = 0;

// Returns the state to its starting values by plain assignment, one name at a time: a variable
// added above but not here would carry its old value past a reset.
void reset_state() {
    chunkint = 10;
    mavgint = stochint = stochintd = bollint = 0;
    capdata.clear();
    subcapdata.clear();
    trenddata.clear();
    // Assigning a fresh record zeroes all its fields, doubles included, so a field added to
    // trendind needs no line here.
    oscdata = trendind{};
    slacksec = 3600;
    starttime = livesec = uplsecsum = dwnsecsum = chint = secto = sect = 0;
    chunkticks = stochticks = mavgticks = 0;
    latechunkticks = latestochticks = latemavgticks = 0;
    uplframes = dwnframes = uplbytes = dwnbytes = badhdrframes = 0;
    v6frames = v6bytes = badv6frames = 0;
}

}  // namespace trafcast
