// packet_save.cpp: per-second accounting and the tick scheduler. The program has no timer:
// each counted frame reads the clock, closes the previous second when a new one has begun and
// fires whichever chunk, stochastic and moving-average tick is due by now.
#include <cstdio>

#include "accounting/clock.h"
#include "accounting/hook.h"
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

// The run totals count each frame once; a negative size (never from the classifier) adds no
// bytes, so the totals only grow.
void count_frame(std::int32_t bytes, bool upload) {
    const std::uint64_t counted = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    if (upload) {
        ++uplframes;
        uplbytes += counted;
    } else {
        ++dwnframes;
        dwnbytes += counted;
    }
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

// The low 32 bits, as a counter or wall-clock second that runs past the int range keeps them.
std::int32_t low32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Offsets are compared, never wall-clock seconds, so a run across the end of 32-bit time goes
// on; a due offset below zero lies before the start and is never reached.
bool is_due(std::int64_t due, std::int32_t offset) {
    return due >= 0 && offset >= due;
}

// The latest multiple of chunkint at or below an offset that has reached a due offset (so is
// not negative); computed only when a tick fires, which keeps the division off the frame path.
std::int32_t latest_boundary(std::int32_t offset) {
    return offset - offset % chunkint;
}

void count_tick(std::uint64_t& fired, std::uint64_t& late, std::int64_t due, std::int32_t offset) {
    ++fired;
    if (offset != due) ++late;
}

// Tells the listener, if any, what this frame changed.
void tell(const frame_events& events) {
    if (on_events != nullptr && (events.closed || events.chunk || events.stoch || events.mavg))
        on_events(events);
}

// A negative chunk length puts every boundary before the start: the ticks keep the plain
// equality with their due second, which only a clock set back can meet.
void on_due_second(std::int32_t now, std::int32_t offset, frame_events& events) {
    if (now == chint) {
        ++chunkticks;
        chint = wadd(chint, chunkint);
        chunker(offset);
        events.chunk = true;
        events.chunkkey = offset;
    }
    if (now == wadd(starttime, wmul(wadd(stochint, secto), chunkint))) {
        ++stochticks;
        secto = wadd(secto, 1);
        stochosc(wdiv(offset, chunkint));
        events.stoch = true;
    }
    if (now == wadd(starttime, wmul(wadd(mavgint, sect), chunkint))) {
        ++mavgticks;
        events.mavg = true;
        std::int32_t idx = wdiv(offset, chunkint);
        subintmavg(wsub(offset, wmul(stochint, chunkint)));
        bollinger(idx);
        estimation(idx);
        sect = wadd(sect, 1);
    }
}

}  // namespace

eventsfn on_events = nullptr;

void packet_save(std::int32_t bytes, bool upload) {
    frame_events events;
    count_frame(bytes, upload);
    if (starttime == 0) {
        starttime = now_second();
        std::fprintf(console, "starttime %d \n", starttime);
        chint = wadd(starttime, chunkint);
    }

    std::int32_t now = now_second();
    std::int32_t offset = wsub(now, starttime);

    if (offset != livesec) {
        // The frame that opens a new second counts only in it, the second it arrived in.
        events.closed = true;
        events.second = dualint{dwnsecsum, uplsecsum};
        close_second(offset);
    }
    add_bytes(bytes, upload);

    if (chunkint <= 0) {
        on_due_second(now, offset, events);
        tell(events);
        return;
    }

    // A tick is due once the offset has reached its due offset. One that comes late (no counted
    // frame in its due second) fires once, at this frame, for the latest boundary reached; the
    // boundaries it missed are not made up, and its schedule goes on from the next one. Due
    // offsets only grow, so a clock that steps back pauses the ticks until it is past them again.
    if (const std::int32_t due = wsub(chint, starttime); is_due(due, offset)) {
        count_tick(chunkticks, latechunkticks, due, offset);
        const std::int32_t b = latest_boundary(offset);
        chint = low32(std::int64_t{starttime} + b + chunkint);
        chunker(b);
        events.chunk = true;
        events.chunkkey = b;
    }
    if (const std::int64_t due = (std::int64_t{stochint} + secto) * chunkint; is_due(due, offset)) {
        count_tick(stochticks, latestochticks, due, offset);
        const std::int32_t idx = latest_boundary(offset) / chunkint;
        secto = low32(std::int64_t{idx} - stochint + 1);
        stochosc(idx);
        events.stoch = true;
    }
    if (const std::int64_t due = (std::int64_t{mavgint} + sect) * chunkint; is_due(due, offset)) {
        count_tick(mavgticks, latemavgticks, due, offset);
        const std::int32_t b = latest_boundary(offset);
        const std::int32_t idx = b / chunkint;
        subintmavg(wsub(b, wmul(stochint, chunkint)));
        bollinger(idx);
        estimation(idx);
        sect = low32(std::int64_t{idx} - mavgint + 1);
        events.mavg = true;
    }
    tell(events);
}

}  // namespace trafcast
