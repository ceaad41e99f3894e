// packet_save.cpp: per-second accounting and the tick scheduler of one station. The program has
// no timer: each counted frame reads the clock, closes the station's previous second when a new
// one has begun and fires whichever chunk, stochastic and moving-average tick is due by now.
#include "accounting/clock.h"
#include "accounting/hook.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

// Wall-clock seconds held in 32 bits, as every offset and due second is.
std::int32_t now_second(const station& s) {
    return static_cast<std::int32_t>(clock_now(*s.clock));
}

void add_bytes(station& s, std::int32_t bytes, bool upload) {
    if (upload)
        s.uplsecsum = wadd(s.uplsecsum, bytes);
    else
        s.dwnsecsum = wadd(s.dwnsecsum, bytes);
}

// The run totals count each frame once; a negative size (never from the classifier) adds no
// bytes, so the totals only grow.
void count_frame(station& s, std::int32_t bytes, bool upload) {
    const std::uint64_t counted = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    if (upload) {
        ++s.uplframes;
        s.uplbytes += counted;
    } else {
        ++s.dwnframes;
        s.dwnbytes += counted;
    }
}

void close_second(station& s, std::int32_t offset) {
    linebuf line;
    put_field(line, s.livesec);
    put_field(line, s.dwnsecsum);
    put_field(line, s.uplsecsum);
    append_line(s.out, "alltrafic.txt", line);
    // Stored under the new second's offset: the key says when the total became known.
    s.capdata.insert({offset, dualint{s.dwnsecsum, s.uplsecsum}});
    s.livesec = offset;
    s.uplsecsum = s.dwnsecsum = 0;
    prune_series(s, offset);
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
std::int32_t latest_boundary(std::int32_t offset, std::int32_t chunkint) {
    return offset - offset % chunkint;
}

void count_tick(std::uint64_t& fired, std::uint64_t& late, std::int64_t due, std::int32_t offset) {
    ++fired;
    if (offset != due) ++late;
}

// Tells the station's listeners, if any, what this frame changed.
void tell(const station& s, const frame_events& events) {
    if (s.listening != 0 && (events.closed || events.chunk || events.stoch || events.mavg))
        tell_listeners(s, events);
}

// A negative chunk length puts every boundary before the start: the ticks keep the plain
// equality with their due second, which only a clock set back can meet.
void on_due_second(station& s, std::int32_t now, std::int32_t offset, frame_events& events) {
    const settings& c = *s.config;
    if (now == s.chint) {
        ++s.chunkticks;
        s.chint = wadd(s.chint, c.chunkint);
        chunker(s, offset);
        events.chunk = true;
        events.chunkkey = offset;
    }
    if (now == wadd(s.starttime, wmul(wadd(c.stochint, s.secto), c.chunkint))) {
        ++s.stochticks;
        s.secto = wadd(s.secto, 1);
        stochosc(s, wdiv(offset, c.chunkint));
        events.stoch = true;
    }
    if (now == wadd(s.starttime, wmul(wadd(c.mavgint, s.sect), c.chunkint))) {
        ++s.mavgticks;
        events.mavg = true;
        std::int32_t idx = wdiv(offset, c.chunkint);
        subintmavg(s, wsub(offset, wmul(c.stochint, c.chunkint)));
        bollinger(s, idx);
        estimation(s, idx);
        s.sect = wadd(s.sect, 1);
    }
}

}  // namespace

void packet_save(station& s, std::int32_t bytes, bool upload) {
    const settings& c = *s.config;
    frame_events events;
    count_frame(s, bytes, upload);
    if (s.starttime == 0) {
        s.starttime = now_second(s);
        put_console(s.out, "starttime %d \n", s.starttime);
        s.chint = wadd(s.starttime, c.chunkint);
    }

    std::int32_t now = now_second(s);
    std::int32_t offset = wsub(now, s.starttime);

    if (offset != s.livesec) {
        // The frame that opens a new second counts only in it, the second it arrived in.
        events.closed = true;
        events.second = dualint{s.dwnsecsum, s.uplsecsum};
        close_second(s, offset);
    }
    add_bytes(s, bytes, upload);

    if (c.chunkint <= 0) {
        on_due_second(s, now, offset, events);
        tell(s, events);
        return;
    }

    // A tick is due once the offset has reached its due offset. One that comes late (no counted
    // frame in its due second) fires once, at this frame, for the latest boundary reached; the
    // boundaries it missed are not made up, and its schedule goes on from the next one. Due
    // offsets only grow, so a clock that steps back pauses the ticks until it is past them again.
    if (const std::int32_t due = wsub(s.chint, s.starttime); is_due(due, offset)) {
        count_tick(s.chunkticks, s.latechunkticks, due, offset);
        const std::int32_t b = latest_boundary(offset, c.chunkint);
        s.chint = low32(std::int64_t{s.starttime} + b + c.chunkint);
        chunker(s, b);
        events.chunk = true;
        events.chunkkey = b;
    }
    if (const std::int64_t due = (std::int64_t{c.stochint} + s.secto) * c.chunkint;
        is_due(due, offset)) {
        count_tick(s.stochticks, s.latestochticks, due, offset);
        const std::int32_t idx = latest_boundary(offset, c.chunkint) / c.chunkint;
        s.secto = low32(std::int64_t{idx} - c.stochint + 1);
        stochosc(s, idx);
        events.stoch = true;
    }
    if (const std::int64_t due = (std::int64_t{c.mavgint} + s.sect) * c.chunkint;
        is_due(due, offset)) {
        count_tick(s.mavgticks, s.latemavgticks, due, offset);
        const std::int32_t b = latest_boundary(offset, c.chunkint);
        const std::int32_t idx = b / c.chunkint;
        subintmavg(s, wsub(b, wmul(c.stochint, c.chunkint)));
        bollinger(s, idx);
        estimation(s, idx);
        s.sect = low32(std::int64_t{idx} - c.mavgint + 1);
        events.mavg = true;
    }
    tell(s, events);
}

}  // namespace trafcast
