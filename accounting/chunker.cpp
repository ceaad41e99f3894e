// chunker.cpp: chunk aggregation. At each chunk tick the per-second records of the station's
// last chunk become one chunk record (last, smallest, largest and mean second of each direction).
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {

void chunker(station& s, std::int32_t t) {
    subrange chunk{};
    chunk.minupl = chunk.mindwn = 100000000;
    // 64-bit sums: the mean of seconds near the int limit is still their true mean.
    std::int64_t sumupl = 0, sumdwn = 0;
    std::int32_t count = 0;

    for (auto it = s.capdata.lower_bound(wsub(t, s.config->chunkint)); it != s.capdata.end();
         ++it) {
        const dualint& sec = it->second;
        chunk.lastupl = sec.upl;
        chunk.lastdwn = sec.dwn;
        if (sec.upl < chunk.minupl) chunk.minupl = sec.upl;
        if (sec.dwn < chunk.mindwn) chunk.mindwn = sec.dwn;
        if (sec.upl > chunk.maxupl) chunk.maxupl = sec.upl;
        if (sec.dwn > chunk.maxdwn) chunk.maxdwn = sec.dwn;
        sumupl += sec.upl;
        sumdwn += sec.dwn;
        ++count;
    }
    // The scheduler always stores the tick's own second first; an empty window means 0.
    if (count > 0) {
        chunk.avgupl = static_cast<std::int32_t>(sumupl / count);
        chunk.avgdwn = static_cast<std::int32_t>(sumdwn / count);
    }

    // Opens a console line that the moving-average report of the same tick closes.
    put_console(s.out, "Cas %d\xC2\xA0", t);

    s.subcapdata.insert({t, chunk});

    linebuf line;
    put_field(line, t);
    put_field(line, chunk.avgupl);
    put_field(line, chunk.avgdwn);
    append_line(s.out, "zintr.txt", line);
}

}  // namespace trafcast
