// metrics.cpp: the metrics file: a station's figures taken from its analysis after each counted
// frame that changed them, and the file rewritten whole with them.
#include "listeners/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "accounting/clock.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "listeners/prometheus_text.h"

namespace trafcast {
namespace {

// Runs after note_events has taken in a chunk closed by the same frame, because the band test
// below reads chunkmean. The arrays put upload at index 0 and download at 1, so one loop serves
// both directions; the order within est and err has to match the estimate indices used for
// m.estimate and m.error.
void note_tick(metrics_state& m, const trendind& o) {
    const std::int32_t sma[2] = {o.smaupl, o.smadwn};
    const std::int32_t ema[2] = {o.emaupl, o.emadwn};
    const std::int32_t sd[2] = {o.sdupl, o.sddwn};
    const std::int32_t hi[2] = {o.bandhiupl, o.bandhidwn};
    const std::int32_t lo[2] = {o.bandloupl, o.bandlodwn};
    const std::int32_t est[2][estimate_count] = {{o.extrupl, o.kavgupl, o.kvavgupl, o.estupl},
                                                 {o.extrdwn, o.kavgdwn, o.kvavgdwn, o.estdwn}};
    const double err[2][estimate_count] = {
        {o.extrerrupl, o.kavgerrupl, o.kvavgerrupl, o.esterrupl},
        {o.extrerrdwn, o.kavgerrdwn, o.kvavgerrdwn, o.esterrdwn}};
    // Ticks are counted from 0: from the first scored one on, errors measure real predictions.
    const bool scored = m.noted++ >= first_scored_tick;
    for (int d = 0; d < 2; ++d) {
        m.sma[d] = sma[d];
        m.ema[d] = ema[d];
        m.sd[d] = sd[d];
        m.bandhi[d] = hi[d];
        m.bandlo[d] = lo[d];
        for (int e = 0; e < estimate_count; ++e) {
            m.estimate[d][e] = est[d][e];
            m.error[d][e] = err[d][e];
        }
        // Worked out before the push below, while smaback still holds only the averages of earlier
        // ticks.
        if (scored) m.error[d][method_naive] = naive_error(m.smaback[d].two_back(), sma[d]);
        m.smaback[d].push(sma[d]);
        // Counts ticks in a row with the latest chunk's mean above the upper band; a mean equal to
        // the band ends the run. With the band at 100, means of 120, 130 and 100 give 1, 2 and 0.
        // The count stops at int_max instead of overflowing.
        if (!m.have_chunk || m.chunkmean[d] <= hi[d])
            m.above[d] = 0;
        else if (m.above[d] < int_max)
            ++m.above[d];
        if (!scored) continue;
        for (int e = 0; e < method_count; ++e) {
            // A single NaN or infinity would stay in the running sum for good, so it is left out
            // of both sum and count. Errors of -3, NaN and 5 leave a sum of 8 over 2.
            if (!std::isfinite(m.error[d][e])) continue;
            m.errsum[d][e] += std::fabs(m.error[d][e]);
            ++m.errcount[d][e];
        }
    }
}

// What the history forecasts now, if it has made a forecast yet.
void note_forecasts(metrics_state& m, const forecast_source& from) {
    const forecast::forecasts* f = from.latest ? from.latest(from.history) : nullptr;
    m.have_forecasts = f != nullptr;
    // The forecasts noted earlier stay in place here, so have_forecasts has to be checked before
    // they are read.
    if (f == nullptr) return;
    m.forecasts = *f;
    m.forecast_settings = *from.settings_of(from.history);
}

}  // namespace

// The totals are copied, not added up, so a call with empty events just brings them up to date, as
// stop_metrics relies on. Figures of a second, chunk or tick change only when `events` flags them
// and otherwise keep their last values.
void note_events(metrics_state& m, const station& s, const frame_events& events) {
    m.updated = clock_now(*s.clock);
    m.start = s.starttime;
    m.frames[metrics_upl] = s.uplframes;
    m.frames[metrics_dwn] = s.dwnframes;
    m.bytes[metrics_upl] = s.uplbytes;
    m.bytes[metrics_dwn] = s.dwnbytes;
    m.badheaders = s.badhdrframes;
    // The IPv6 ones are counted among the totals; the rest are IPv4.
    m.family_frames[family_ipv6] = s.v6frames;
    m.family_bytes[family_ipv6] = s.v6bytes;
    // For example, 70 frames up and 50 down, 20 of them IPv6, leave 100 for IPv4.
    m.family_frames[family_ipv4] = s.uplframes + s.dwnframes - s.v6frames;
    m.family_bytes[family_ipv4] = s.uplbytes + s.dwnbytes - s.v6bytes;
    m.badversion = s.badv6frames;
    const std::uint64_t fired[3] = {s.chunkticks, s.stochticks, s.mavgticks};
    const std::uint64_t late[3] = {s.latechunkticks, s.latestochticks, s.latemavgticks};
    for (int k = 0; k < 3; ++k) {
        m.ticks[k] = fired[k];
        m.late[k] = late[k];
    }
    if (events.closed) {
        m.have_second = true;
        m.second[metrics_upl] = events.second.upl;
        m.second[metrics_dwn] = events.second.dwn;
    }
    if (events.chunk) {
        // The record chunker just stored: the last one under its key.
        auto it = s.subcapdata.upper_bound(events.chunkkey);
        // upper_bound lands just past the key, so the record before it is the last of several with
        // equal keys: among 10, 20, 20, 30, key 20 finds the second 20. The begin test keeps
        // std::prev off an empty map, and the key test rejects a record of a smaller key; then the
        // former chunk figures stay.
        if (it != s.subcapdata.begin() && std::prev(it)->first == events.chunkkey) {
            const subrange& c = std::prev(it)->second;
            m.have_chunk = true;
            m.chunkmean[metrics_upl] = c.avgupl;
            m.chunkmean[metrics_dwn] = c.avgdwn;
            m.chunkmin[metrics_upl] = c.minupl;
            m.chunkmin[metrics_dwn] = c.mindwn;
            m.chunkmax[metrics_upl] = c.maxupl;
            m.chunkmax[metrics_dwn] = c.maxdwn;
        }
    }
    if (events.stoch) m.have_stoch = true;
    if (events.stoch || events.mavg) {
        m.k[metrics_upl] = s.oscdata.kupl;
        m.k[metrics_dwn] = s.oscdata.kdwn;
        m.d[metrics_upl] = s.oscdata.dupl;
        m.d[metrics_dwn] = s.oscdata.ddwn;
    }
    if (events.mavg) note_tick(m, s.oscdata);
}

namespace {

// Whether the capture's figures `a` and `b` give the same text but for the updated second.
bool same_but_updated(const capture_figures& a, const capture_figures& b) {
    // A field added to capture_figures that shows in the text belongs here too, or a heartbeat
    // would take its change for no change.
    return a.interface == b.interface && a.station == b.station && a.frames == b.frames &&
           a.have_drops == b.have_drops && a.dropped == b.dropped && a.capturing == b.capturing &&
           a.stopped == b.stopped && a.all_stations == b.all_stations && a.stations == b.stations &&
           a.max_stations == b.max_stations && a.left_out_frames == b.left_out_frames;
}

// Replaces the file now, its clock `now`.
void rewrite(metrics_file& f, std::int64_t now) {
    // Refreshed first, so that the text and the copy kept in `written` for the heartbeat's
    // comparison hold the same figures.
    if (f.refresh != nullptr) f.refresh(f.refresh_context, f.capture);
    // Set whether or not the write succeeds, so a file that cannot be written is tried again after
    // the interval and not at every frame.
    f.written_at = now;
    f.written = f.capture;
    f.due = false;
    std::string reason;
    std::vector<const metrics_state*> states;
    states.reserve(f.stations.size());
    for (const auto& m : f.stations) states.push_back(&m->state);
    const bool ok = replace_file(f.path, metrics_text(states, f.capture), reason);
    report_write(ok, f.failing, "write the metrics file " + f.path, reason.c_str(),
                 "it is not updated until it can be written");
}

// The run's clock, as the file knows it.
std::int64_t file_now(const metrics_file& f) {
    // The file's own clock comes first, then that of the first station; with neither, the time is
    // 0.
    const run_clock* clock = f.clock != nullptr   ? f.clock
                             : f.stations.empty() ? nullptr
                                                  : f.stations.front()->st->clock;
    return clock != nullptr ? clock_now(*clock) : 0;
}

// Replaces the file once `interval` has passed since the latest replacement (or the clock went
// back); till then the change waits for the next one.
void rewrite_in_time(metrics_file& f, std::int64_t now) {
    // With an interval of 15 and a write at 100, a change at 110 only sets `due` and one at 115
    // writes. A clock set back to 90 writes at once, since it would otherwise hold changes until
    // it reached 115 again.
    if (now - f.written_at >= f.interval || now < f.written_at)
        rewrite(f, now);
    else
        f.due = true;
}

void on_metrics_events(void* context, const station& s, const frame_events& events) {
    auto& m = *static_cast<metrics_station*>(context);
    // The state follows each frame even when the write is put off, so the next rewrite carries the
    // latest figures.
    note_events(m.state, s, events);
    note_forecasts(m.state, m.forecasts);
    rewrite_in_time(*m.file, clock_now(*s.clock));
}

void listen(metrics_station& m) {
    m.state.updated = clock_now(*m.st->clock);
    note_forecasts(m.state, m.forecasts);
    // The listener keeps this address as its context, so `m` must stay where it is until
    // stop_metrics takes the listener off.
    add_listener(*m.st, on_metrics_events, &m);
}

}  // namespace

// Before the file is started the station is only stored, and start_metrics attaches its listener.
// The returned reference survives later additions, since the vector holds pointers, but not the
// single-station start_metrics, which clears the list. `s` must outlive its entry's use.
metrics_station& add_metrics_station(metrics_file& f, station& s, const char* interface,
                                     const char* station_label, forecast_source forecasts) {
    auto m = std::make_unique<metrics_station>();
    m->file = &f;
    m->st = &s;
    m->forecasts = forecasts;
    m->state.interface = interface;
    m->state.station = station_label;
    m->state.version = TRAFCAST_VERSION;
    m->state.ipv6 = s.config->ipv6;
    m->state.detail = f.detail;
    f.stations.push_back(std::move(m));
    if (f.started) {
        listen(*f.stations.back());
        f.due = true;  // its samples are new to the file
    }
    return *f.stations.back();
}

void start_metrics(metrics_file& f, const char* path) {
    // Stopping first takes the old listeners off, which would otherwise be added twice, and writes
    // the last figures to the former path before it is replaced.
    if (f.started) stop_metrics(f);
    f.path = path;
    f.failing = false;
    f.started = true;
    for (auto& m : f.stations) listen(*m);
    rewrite(f, file_now(f));
}

void start_metrics(station& s, metrics_file& f, const char* path, const char* interface,
                   const char* station_label, forecast_source forecasts) {
    // Has to come before the clear: the listeners point at the entries about to be destroyed.
    if (f.started) stop_metrics(f);
    f.stations.clear();
    add_metrics_station(f, s, interface, station_label, forecasts);
    start_metrics(f, path);
}

// Does nothing when not started, so a second call is harmless. The stations must still exist, as
// their totals are read once more.
void stop_metrics(metrics_file& f, bool asked) {
    if (!f.started) return;
    for (auto& m : f.stations) {
        remove_listener(*m->st, on_metrics_events, m.get());
        // Frames refused since the last counted one are in the last rewrite too.
        note_events(m->state, *m->st, frame_events{});
        note_forecasts(m->state, m->forecasts);
        m->state.capturing = false;
        m->state.stopped = asked;
    }
    f.capture.capturing = false;
    f.capture.stopped = asked;
    // Written regardless of the interval, so that changes still waiting under `due` reach the
    // file.
    rewrite(f, file_now(f));
    f.started = false;
}

// Keeps the file current while no frames arrive, since on_metrics_events runs only on a frame.
void metrics_heartbeat(metrics_file& f, std::int64_t now) {
    if (!f.started) return;
    if (now < f.written_at) {  // the clock went back
        rewrite(f, now);
        return;
    }
    const std::int64_t since = now - f.written_at;
    if (since < f.interval) return;
    // A waiting change is written as soon as the interval has passed. Without one, the capture's
    // figures are refreshed and compared, and an unchanged file is left alone until the quiet
    // interval is over. rewrite refreshes again, so the refresh callback must bear being called
    // twice in a row.
    if (!f.due && since < std::max(f.interval, quiet_metrics_interval)) {
        if (f.refresh != nullptr) f.refresh(f.refresh_context, f.capture);
        if (same_but_updated(f.capture, f.written)) return;
    }
    rewrite(f, now);
}

}  // namespace trafcast
