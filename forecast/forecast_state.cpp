// forecast_state.cpp: the forecaster's whole state as versioned text and back: what each
// direction keeps, the ring of hours, the quota date shown; refused when damaged, foreign or
// inconsistent.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "forecast/forecast.h"
#include "forecast/forecast_series.h"
#include "forecast/state_text.h"

namespace trafcast::forecast {

namespace {

// The version of the saved state's text: any change to what the forecaster keeps, or to the
// order it is written in, is a new version, and a state of another one is refused.
constexpr int state_version = 3;
const char state_magic[] = "trafcast-forecaster-state";

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// An hour number as saved: none, or an hour from 0 to `newest`.
bool hour_ok(std::int64_t hn, std::int64_t newest) {
    return hn == none || (hn >= 0 && hn <= newest);
}

// A path's hour as given: its point and bounds, all that scoring it needs (the latest path,
// whose coverage and method are shown, is made again with the forecasts).
void save_path_value(state_writer& w, const value& v) {
    for (double x : {v.point, v.lo80, v.hi80, v.lo95, v.hi95}) w.f64(x);
}

bool load_path_value(state_reader& r, value& v) {
    v = value{};
    v.point = r.f64();
    v.lo80 = r.f64();
    v.hi80 = r.f64();
    v.lo95 = r.f64();
    v.hi95 = r.f64();
    return r.ok() && finite({v.point, v.lo80, v.hi80, v.lo95, v.hi95});
}

bool load_bool(state_reader& r, bool& b) {
    const std::uint8_t v = r.u8();
    b = v != 0;
    return v <= 1;
}

}  // namespace

void series::save(state_writer& w, std::int64_t newest) const {
    w.i64(count);
    w.i64(last);
    for (double v : {last_val, mean, factor, hp.alpha, hp.beta, hp.gamma, hp.phi, hw.l, hw.b})
        w.f64(v);
    for (double v : hw.s) w.f64(v);
    w.i64(hw.hn);
    for (double v : {level_a, level, day_a, day_level}) w.f64(v);
    w.u8(level_ready);
    w.i64(tuned);
    for (forecast_method m : chosen) w.u8(static_cast<std::uint8_t>(m));
    // An entry's value is the ring's while the ring still holds its hour: then a mark alone.
    auto save_entry = [&](const season_entry& e) {
        w.i64(e.hn);
        if (e.hn == none) return;
        const bool in_ring = has(e.hn) && !(at(e.hn) < e.v) && !(at(e.hn) > e.v);
        w.u8(in_ring);
        if (!in_ring) w.f64(e.v);
    };
    for (const auto& how : by_how)
        for (const season_entry& e : how) save_entry(e);
    for (const season_entry& e : by_hod) save_entry(e);
    // Of the forecasts waiting, only what an hour after `newest` can still score: a horizon's
    // from origins less than its hours back, a path's hours after `newest`.
    auto waiting = [&](std::int64_t o) { return o != none && newest - o < path_ring ? o : none; };
    for (int o = 0; o < path_ring; ++o) {
        const std::int64_t from = waiting(origin[o]);
        w.i64(from);
        if (from == none) continue;
        for (int h = 0; h < scored_horizons; ++h) {
            if (newest - from >= horizon_hours[h]) continue;
            for (double v : pending[o][h]) w.f64(v);
            const interval_band& b = bands[o][h];
            for (double v : {b.lo80, b.hi80, b.lo95, b.hi95}) w.f64(v);
            w.u8(b.set);
        }
    }
    for (int h = 0; h < scored_horizons; ++h)
        for (int m = 0; m < forecast_method_count; ++m) {
            const score& sc = scores[h][m];
            w.f64(sc.abs_error);
            w.f64(sc.actual);
            w.u64(sc.count);
            w.f64(sc.abs_error_total);
            w.f64(sc.actual_total);
            errors[h][m].save(w);
        }
    for (const interval_record& r : held) r.save(w);
    for (int o = 0; o < path_ring; ++o) {
        const std::int64_t from = waiting(path_origin[o]);
        w.i64(from);
        if (from == none) continue;
        for (std::int64_t k = newest - from + 1; k <= path_leads; ++k) {
            save_path_value(w, path_given[o][k - 1]);
            w.u8(path_banded[o][k - 1]);
        }
    }
    leads.save(w);
}

bool series::load(state_reader& r, std::int64_t newest) {
    count = r.i64();
    last = r.i64();
    last_val = r.f64();
    mean = r.f64();
    factor = r.f64();
    hp.alpha = r.f64();
    hp.beta = r.f64();
    hp.gamma = r.f64();
    hp.phi = r.f64();
    hw.l = r.f64();
    hw.b = r.f64();
    for (double& v : hw.s) v = r.f64();
    hw.hn = r.i64();
    level_a = r.f64();
    level = r.f64();
    day_a = r.f64();
    day_level = r.f64();
    if (!load_bool(r, level_ready)) return false;
    tuned = r.i64();
    for (forecast_method& m : chosen) {
        const std::uint8_t v = r.u8();
        if (v >= forecast_method_count) return false;
        m = static_cast<forecast_method>(v);
    }
    // No more hours with a value than hours there were.
    if (!r.ok() || count < 0 || (newest != none && count > newest + 1) ||
        (newest == none && count != 0) || !hour_ok(last, newest) || !hour_ok(hw.hn, newest) ||
        !hour_ok(tuned, newest) ||
        !finite({last_val, mean, factor, hp.alpha, hp.beta, hp.gamma, hp.phi, hw.l, hw.b, level_a,
                 level, day_a, day_level}))
        return false;
    for (double v : hw.s)
        if (!std::isfinite(v)) return false;
    auto load_entry = [&](season_entry& e) {
        e = season_entry{};
        e.hn = r.i64();
        if (e.hn == none) return r.ok();
        if (!hour_ok(e.hn, newest)) return false;
        const std::uint8_t in_ring = r.u8();
        if (in_ring > 1 || (in_ring && !has(e.hn))) return false;
        e.v = in_ring ? at(e.hn) : r.f64();
        return r.ok() && std::isfinite(e.v);
    };
    for (auto& how : by_how)
        for (season_entry& e : how)
            if (!load_entry(e)) return false;
    for (season_entry& e : by_hod)
        if (!load_entry(e)) return false;
    for (int o = 0; o < path_ring; ++o) {
        origin[o] = r.i64();
        if (origin[o] == none) continue;
        if (!hour_ok(origin[o], newest) || origin[o] % path_ring != o ||
            newest - origin[o] >= path_ring)
            return false;
        for (int h = 0; h < scored_horizons; ++h) {
            if (newest - origin[o] >= horizon_hours[h]) continue;
            for (double& v : pending[o][h]) v = r.f64();
            interval_band& b = bands[o][h];
            b.lo80 = r.f64();
            b.hi80 = r.f64();
            b.lo95 = r.f64();
            b.hi95 = r.f64();
            if (!load_bool(r, b.set) || !finite({b.lo80, b.hi80, b.lo95, b.hi95})) return false;
            for (double v : pending[o][h])
                if (!std::isfinite(v)) return false;
        }
    }
    for (int h = 0; h < scored_horizons; ++h)
        for (int m = 0; m < forecast_method_count; ++m) {
            score& sc = scores[h][m];
            sc.abs_error = r.f64();
            sc.actual = r.f64();
            sc.count = r.u64();
            sc.abs_error_total = r.f64();
            sc.actual_total = r.f64();
            if (!finite({sc.abs_error, sc.actual, sc.abs_error_total, sc.actual_total}) ||
                !errors[h][m].load(r))
                return false;
        }
    for (interval_record& rec : held)
        if (!rec.load(r)) return false;
    for (int o = 0; o < path_ring; ++o) {
        path_origin[o] = r.i64();
        if (path_origin[o] == none) continue;
        if (!hour_ok(path_origin[o], newest) || path_origin[o] % path_ring != o ||
            newest - path_origin[o] >= path_ring)
            return false;
        for (std::int64_t k = newest - path_origin[o] + 1; k <= path_leads; ++k)
            if (!load_path_value(r, path_given[o][k - 1]) || !load_bool(r, path_banded[o][k - 1]))
                return false;
    }
    if (!leads.load(r)) return false;
    damping.set(hp.phi);
    if (last != none) {  // else nothing was taken in, and they hold nothing
        refresh_ahead();
        refresh_means();
    }
    return r.ok();
}

std::int64_t forecaster::last_hour() const {
    return st_->last == none ? none : st_->last * 3600;
}

namespace {

// The time zone as the seasons see it: the offsets from UTC at the last hour and half a year
// before it, enough to tell another zone or other daylight-saving rules.
std::string zone_text(std::int64_t last) {
    if (last == none) return "none";
    std::string out;
    for (std::int64_t t : {last * 3600, (last - 4380) * 3600}) {
        const auto tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        if (!out.empty()) out += ' ';
        out += std::to_string(tm.tm_gmtoff);
    }
    return out;
}

// The next line of `text` from `at` (without its newline), or false at the end or for a last
// line without one.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
}

// "NAME VALUE": the value, when the line names NAME.
bool field(std::string_view line, std::string_view name, std::string_view& value) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
        line[name.size()] != ' ')
        return false;
    value = line.substr(name.size() + 1);
    return true;
}

}  // namespace

std::string forecaster::state() const {
    const state_type& s = *st_;
    state_writer w;
    w.i64(s.last);
    for (int i = 0; i < ring_hours; ++i) {
        // The hours of the ring, once for the three directions (whose rings hold the same
        // hours): the bytes of each direction and the seconds captured.
        const std::int64_t hn = s.dirs[0].raw_stamp[i];
        w.i64(hn);
        if (hn == none) continue;
        w.f64(s.dirs[0].raw[i]);
        w.f64(s.dirs[1].raw[i]);
        w.u32(s.seconds[i]);
    }
    for (const series& ser : s.dirs) ser.save(w, s.last);
    w.i64(s.shown);
    w.u64(s.shown_for);
    w.u8(static_cast<std::uint8_t>(s.shown_direction));
    w.i64(s.shown_begin);
    char when[32] = "none";
    if (s.last != none) format_utc(when, sizeof when, s.last * 3600);
    std::string text = std::string(state_magic) + " " + std::to_string(state_version) + "\n";
    text += "last-hour " + std::string(when) + "\n";
    text += "zone " + zone_text(s.last) + "\n";
    text += "bytes " + std::to_string(w.bytes().size()) + "\n";
    text += base64_lines(w.bytes());
    char check[32];
    std::snprintf(check, sizeof check, "crc32 %08x\n", static_cast<unsigned>(crc32(text)));
    return text + check;
}

bool forecaster::restore(std::string_view blob, std::string& why) {
    std::size_t at = 0;
    std::string_view line, v;
    const std::string magic = std::string(state_magic) + " ";
    if (!next_line(blob, at, line) || line.compare(0, magic.size(), magic) != 0) {
        why = "not a forecaster state";
        return false;
    }
    if (line.substr(magic.size()) != std::to_string(state_version)) {
        why = "a forecaster state of version " + std::string(line.substr(magic.size())) + ", not " +
              std::to_string(state_version);
        return false;
    }
    // The checksum's line is the last; it covers everything before it.
    const std::size_t check_at = blob.rfind("crc32 ", blob.size() >= 15 ? blob.size() - 15 : 0);
    char want[32];
    const std::string_view body = blob.substr(0, check_at == std::string_view::npos ? 0 : check_at);
    std::snprintf(want, sizeof want, "crc32 %08x\n", static_cast<unsigned>(crc32(body)));
    if (check_at == std::string_view::npos || blob.substr(check_at) != want) {
        why = "damaged (its checksum does not match)";
        return false;
    }
    auto inconsistent = [&](const char* what) {
        why = std::string("inconsistent (") + what + ")";
        return false;
    };
    std::string_view when, zone, size;
    if (!next_line(body, at, line) || !field(line, "last-hour", when) ||
        !next_line(body, at, line) || !field(line, "zone", zone) || !next_line(body, at, line) ||
        !field(line, "bytes", size))
        return inconsistent("its header");
    std::string bytes;
    if (!from_base64_lines(body.substr(at), bytes) || std::to_string(bytes.size()) != size)
        return inconsistent("its data");
    auto fresh = std::make_unique<state_type>();
    fresh->set = st_->set;
    state_reader r(bytes);
    fresh->last = r.i64();
    if (!r.ok() || !hour_ok(fresh->last, INT64_MAX / 3600)) return inconsistent("its last hour");
    char named[32] = "none";
    if (fresh->last != none) format_utc(named, sizeof named, fresh->last * 3600);
    if (when != named) return inconsistent("the last hour it names");
    if (zone != zone_text(fresh->last)) {
        why = "made in another time zone";
        return false;
    }
    for (int i = 0; i < ring_hours; ++i) {
        const std::int64_t hn = r.i64();
        if (hn != none && (!hour_ok(hn, fresh->last) || hn % ring_hours != i))
            return inconsistent("the hours it keeps");
        double raws[direction_count] = {};
        std::uint32_t seconds = 0;
        if (hn != none) {
            raws[0] = r.f64();
            raws[1] = r.f64();
            raws[2] = raws[0] + raws[1];
            seconds = r.u32();
            if (!finite({raws[0], raws[1]}) || raws[0] < 0 || raws[1] < 0 || seconds > 3600)
                return inconsistent("the hours it keeps");
        }
        fresh->seconds[i] = seconds;
        const bool usable = seconds >= usable_seconds;
        const double scale = usable ? 3600.0 / seconds : 0;
        const slot sl = hn == none ? slot{} : local_slot(hn * 3600);
        for (int d = 0; d < direction_count; ++d) {
            series& ser = fresh->dirs[d];
            ser.raw_stamp[i] = hn;
            ser.raw[i] = raws[d];
            ser.slots[i] = sl;
            ser.stamp[i] = hn != none && usable ? hn : none;
            ser.val[i] = raws[d] * scale;
        }
    }
    for (series& ser : fresh->dirs)
        if (!ser.load(r, fresh->last)) return inconsistent("a direction's scores and errors");
    fresh->shown = r.i64();
    fresh->shown_for = r.u64();
    const std::uint8_t shown_direction = r.u8();
    fresh->shown_begin = r.i64();
    if (shown_direction >= direction_count) return inconsistent("its quota date");
    fresh->shown_direction = static_cast<forecast_direction>(shown_direction);
    if (!r.ok() || !r.at_end()) return inconsistent("its length");
    delete st_;
    st_ = fresh.release();
    make_forecasts();
    return true;
}

}  // namespace trafcast::forecast
