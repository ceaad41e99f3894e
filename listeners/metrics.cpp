// metrics.cpp: the metrics file: its figures taken from the analysis after each counted frame
// that changed them, and the file rewritten whole with them.
#include "listeners/metrics.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "accounting/clock.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "listeners/prometheus_text.h"

namespace trafcast {

metrics_state metrics;

namespace {

void note_tick(metrics_state& m) {
    const trendind& o = oscdata;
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
        if (scored) m.error[d][method_naive] = naive_error(m.smaback[d].two_back(), sma[d]);
        m.smaback[d].push(sma[d]);
        if (!m.have_chunk || m.chunkmean[d] <= hi[d])
            m.above[d] = 0;
        else if (m.above[d] < int_max)
            ++m.above[d];
        if (!scored) continue;
        for (int e = 0; e < method_count; ++e) {
            if (!std::isfinite(m.error[d][e])) continue;
            m.errsum[d][e] += std::fabs(m.error[d][e]);
            ++m.errcount[d][e];
        }
    }
}

}  // namespace

void note_events(metrics_state& m, const frame_events& events) {
    m.updated = clock_now();
    m.start = starttime;
    m.frames[metrics_upl] = uplframes;
    m.frames[metrics_dwn] = dwnframes;
    m.bytes[metrics_upl] = uplbytes;
    m.bytes[metrics_dwn] = dwnbytes;
    m.badheaders = badhdrframes;
    const std::uint64_t fired[3] = {chunkticks, stochticks, mavgticks};
    const std::uint64_t late[3] = {latechunkticks, latestochticks, latemavgticks};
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
        auto it = subcapdata.upper_bound(events.chunkkey);
        if (it != subcapdata.begin() && std::prev(it)->first == events.chunkkey) {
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
        m.k[metrics_upl] = oscdata.kupl;
        m.k[metrics_dwn] = oscdata.kdwn;
        m.d[metrics_upl] = oscdata.dupl;
        m.d[metrics_dwn] = oscdata.ddwn;
    }
    if (events.mavg) note_tick(m);
}

namespace {

std::string file_path;
bool started = false;
bool failing = false;

void rewrite() {
    std::string reason;
    const bool ok = replace_file(file_path, metrics_text(metrics), reason);
    if (!ok && !failing)
        std::fprintf(diagnostics,
                     "%s: cannot write the metrics file %s: %s; it is not updated until it can "
                     "be written\n",
                     program_name, file_path.c_str(), reason.c_str());
    else if (ok && failing)
        std::fprintf(diagnostics, "%s: can write the metrics file %s again\n", program_name,
                     file_path.c_str());
    failing = !ok;
}

void on_metrics_events(const frame_events& events) {
    note_events(metrics, events);
    rewrite();
}

}  // namespace

void start_metrics(const char* path, const char* interface, const char* station) {
    file_path = path;
    metrics = metrics_state{};
    metrics.interface = interface;
    metrics.station = station;
    metrics.version = TRAFCAST_VERSION;
    metrics.updated = clock_now();
    started = true;
    failing = false;
    add_listener(on_metrics_events);
    rewrite();
}

void stop_metrics(bool asked) {
    if (!started) return;
    remove_listener(on_metrics_events);
    // Frames refused since the last counted one are in the last rewrite too.
    note_events(metrics, frame_events{});
    metrics.capturing = false;
    metrics.stopped = asked;
    rewrite();
    started = false;
}

}  // namespace trafcast
