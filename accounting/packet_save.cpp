// packet_save.cpp: per-second accounting and the tick scheduler. The program has no timer:
// each counted frame reads the clock, closes the previous second when a new one has begun and
// fires whichever chunk, stochastic and moving-average tick is due in exactly this second.
#include <cstdio>

#include "accounting/clock.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

// Wall-clock seconds held in 32 bits, as every offset and due second is.
std::int32_t now_second() {
    return static_cast<std::int32_t>(clock_now());
}

void add_bytes(std::int32_t bytes, bool upload) {
    if (upload)
        uplsecsum = wadd(uplsecsum, bytes);
    else
        dwnsecsum = wadd(dwnsecsum, bytes);
}

void close_second(std::int32_t offset) {
    linebuf line;
    put_field(line, livesec);
    put_field(line, dwnsecsum);
    put_field(line, uplsecsum);
    append_line("alltrafic.txt", line);
    // Stored under the new second's offset: the key says when the total became known.
    capdata.insert({offset, dualint{dwnsecsum, uplsecsum}});
    livesec = offset;
    uplsecsum = dwnsecsum = 0;
    prune_series(offset);
}

}  // namespace

void packet_save(std::int32_t bytes, bool upload) {
    if (starttime == 0) {
        starttime = now_second();
        std::fprintf(console, "starttime %d \n", starttime);
        chint = wadd(starttime, chunkint);
    }

    std::int32_t now = now_second();
    std::int32_t offset = wsub(now, starttime);

    if (offset != livesec) {
        // The frame that opens a new second is counted in the closing second as well.
        add_bytes(bytes, upload);
        close_second(offset);
    }
    add_bytes(bytes, upload);

    // Each tick fires only within its own due second; a due second without a counted frame
    // loses that tick and, since the due second then never comes again, every later one.
    if (now == chint) {
        chint = wadd(chint, chunkint);
        chunker(offset);
    }
    if (now == wadd(starttime, wmul(wadd(stochint, secto), chunkint))) {
        secto = wadd(secto, 1);
        stochosc(wdiv(offset, chunkint));
    }
    if (now == wadd(starttime, wmul(wadd(mavgint, sect), chunkint))) {
        std::int32_t idx = wdiv(offset, chunkint);
        subintmavg(wsub(offset, wmul(stochint, chunkint)));
        bollinger(idx);
        estimation(idx);
        sect = wadd(sect, 1);
    }
}

}  // namespace trafcast
