// prometheus_text.cpp: a metrics state as Prometheus's text exposition format: # HELP and # TYPE
// of each family, then its samples, label values escaped and made valid UTF-8.
#include "listeners/prometheus_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "accounting/numeric.h"

namespace trafcast {
namespace {

// Renders station states, and on request the capture's own figures, into one string. Each
// metrics_text function makes an exposition, runs station_text over its states and joins the
// blocks at the end. A call of family selects a block and points `text` at its samples, and sample
// appends there, so the family call has to come first, and station_text has to set the escaped
// labels before both. Samples gather by family, not by station, because the format wants all lines
// of a family in one group. Forecast families are built in an exposition of their own, kept in the
// state's mutable cache and copied in from there.
const char* const kind_names[3] = {"chunk", "stochastic", "moving_average"};

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
    // Reads p[0] without a check, so the caller must have at least one byte left; escaped calls
    // this only inside its loop, for bytes of 0x80 and up.
    const unsigned char c = p[0];
    std::size_t len;
    // The range allowed for the second byte. Four lead bytes narrow it below; later bytes take the
    // full 0x80 to 0xbf.
    unsigned lo = 0x80, hi = 0xbf;
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII characters.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        // After 0xe0 a second byte below 0xa0 would encode a code point under U+0800, which fits
        // in two bytes.
        if (c == 0xe0) lo = 0xa0;
        // 0xed 0xa0 and up would be the surrogates, U+D800 to U+DFFF.
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        // After 0xf0 a second byte below 0x90 would give a code point under U+10000, which fits in
        // three bytes.
        if (c == 0xf0) lo = 0x90;
        // 0xf4 0x8f 0xbf 0xbf is U+10FFFF, the last code point; a second byte of 0x90 would pass
        // it.
        if (c == 0xf4) hi = 0x8f;
    } else {
        // Continuation bytes without a lead (0x80 to 0xbf), 0xc0, 0xc1 and 0xf5 to 0xff end here.
        // So would ASCII, which the caller handles before asking.
        return 0;
    }
    // Must stand before the reads of p[1] and beyond: a sequence cut off by the end of the string
    // counts as malformed and is not read past its end.
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return len;
}

// A label value: backslash, double quote and line feed escaped as the format asks; bytes that
// are not UTF-8 (a file name may hold any) become U+FFFD, since a scraper refuses the whole
// file otherwise.
std::string escaped(const std::string& raw) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t n = raw.size();
    // Each turn takes one character or one bad byte. A value ending in the cut-off sequence 0xe2
    // 0x82 gives two replacement characters: 0xe2 asks for three bytes and finds two, then 0x82
    // cannot start a sequence.
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = 1;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x80) {
            // Other control characters, such as a tab, pass through as they are; the format asks
            // for escapes only for the three above.
            out += static_cast<char>(c);
        } else if ((len = utf8_length(p + i, n - i)) > 0) {
            out.append(raw, i, len);
        } else {
            out += "\xef\xbf\xbd";
            // The failed test above has left len at 0; without this reset `i` would stand still
            // and the loop would never end. Going on by one byte also lets a valid character right
            // after the bad byte come through whole.
            len = 1;
        }
        i += len;
    }
    return out;
}

// The text being built, family by family, for one station or several: each family's # HELP and
// # TYPE once, then the samples of every station in turn. `iface` and `station` are the labels
// every sample of the station being written starts with (escaped), so the files of any number
// of instances can lie in one collector's directory.
struct exposition {
    // Already escaped, so sample writes them as they are; escaping again would double their
    // backslashes.
    std::string iface, station;
    std::vector<metrics_text_block> blocks;  // in the order the families were first met
    std::size_t at = 0;                      // the family being written
    // Points into an element of `blocks`, so adding a block can invalidate it. family sets it anew
    // on each call; don't keep a copy of it across one, and don't copy an exposition and write
    // through the copy's pointer.
    std::string* text = nullptr;             // its samples
};

// Makes `name` the family that the next samples go to, adding its block at the first meeting. For
// a family already there, `type` and `help` are ignored: the head written first stays. A block's
// head is printed even if no sample follows, so callers check for values before calling this.
void family(exposition& x, const char* name, const char* type, const char* help) {
    // The stations write their families in the same order: the next block is the likely one.
    const std::size_t n = x.blocks.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Starts one past the current block and wraps round. With 40 blocks, a second station
        // begins with `at` at 39, and (39 + 1 + 0) % 40 = 0 finds the first family at once. A
        // family that an earlier station lacked costs one full round and then goes to the end.
        const std::size_t i = (x.at + 1 + k) % n;
        if (x.blocks[i].name == name) {
            x.at = i;
            x.text = &x.blocks[i].samples;
            return;
        }
    }
    metrics_text_block b;
    b.name = name;
    // `help` goes in unescaped, so it must hold no line feed or backslash.
    b.head = std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    x.blocks.push_back(std::move(b));
    x.at = x.blocks.size() - 1;
    // Taken after push_back, which may have moved the blocks to new memory.
    x.text = &x.blocks.back().samples;
}

// Takes the families of `from` (made for the same station) into `x`, as if written there.
void take_blocks(exposition& x, const std::vector<metrics_text_block>& from) {
    // `from` must not be x.blocks itself, since family may grow that vector while `b` refers into
    // it.
    for (const metrics_text_block& b : from) {
        const std::size_t before = x.blocks.size();
        // The empty type and help matter only if the family is new to `x`; the next line then
        // replaces the head made from them with the finished one. If an earlier station brought
        // the family, its head stays and only samples are added.
        family(x, b.name.c_str(), "", "");
        if (x.blocks.size() != before) x.blocks.back().head = b.head;
        *x.text += b.samples;
    }
}

std::string joined(const exposition& x) {
    // Adds up the sizes first, so that the text is built in one allocation.
    std::size_t size = 0;
    for (const metrics_text_block& b : x.blocks) size += b.head.size() + b.samples.size();
    std::string out;
    out.reserve(size);
    for (const metrics_text_block& b : x.blocks) {
        out += b.head;
        out += b.samples;
    }
    return out;
}

// For integers: 32 characters hold any 64-bit value with its sign, so the result's error code
// needs no look. A bool does not compile here, as std::to_chars deletes that overload, hence the
// `? 1 : 0` at the callers.
template <typename T>
void put(std::string& text, T value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, res.ptr);
}

// Preferred over the template for a double, being an exact match that is no template. The format
// has its own spellings for values that are not finite, so those are written by hand.
void put(std::string& text, double value) {
    if (std::isnan(value)) {
        text += "NaN";
    } else if (std::isinf(value)) {
        text += value > 0 ? "+Inf" : "-Inf";
    } else {
        // The shortest text that reads back as the same double.
        char buf[32];
        text.append(buf, put_shortest(buf, value));
    }
}

// One sample: the interface and station labels first, then `extra` (pairs of label name and
// value).
template <typename T>
void sample(exposition& x, const char* name, T value,
            std::initializer_list<const char*> extra = {}) {
    // Goes to whichever family was selected last; `name` is not checked against it. That lets a
    // summary write its _sum and _count samples under the head of the base name.
    std::string& text = *x.text;
    text += name;
    text += "{interface=\"";
    text += x.iface;
    text += "\",station=\"";
    text += x.station;
    text += '"';
    // Steps by two, so `extra` must hold an even number of strings. Values are escaped here, label
    // names are not.
    for (auto it = extra.begin(); it != extra.end(); it += 2) {
        text += ',';
        text += it[0];
        text += "=\"";
        text += escaped(it[1]);
        text += '"';
    }
    text += "} ";
    put(text, value);
    text += '\n';
}

// A sample of forecast bytes as forecast.txt gives them: whole bytes, rounded to the nearest with
// halves to even as printf rounds, and written with all their digits.
void bytes_sample(exposition& x, const char* name, double v,
                  std::initializer_list<const char*> extra) {
    // In the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. NaN and infinities skip the
    // rounding and fail the comparison below, so they are written as doubles.
    const double r = std::isfinite(v) ? std::nearbyint(v) : v;
    // The bound lies just under the largest std::int64_t, about 9.22e18, so the cast cannot
    // overflow; larger values keep the double's own form.
    if (std::fabs(r) < 9e18)
        sample(x, name, static_cast<std::int64_t>(r), extra);
    else
        sample(x, name, r, extra);
}

// Directions of the forecasts, in forecast::direction's order, by the names of the other series.
const char* const forecast_direction_names[forecast::direction_count] = {"upload", "download",
                                                                         "sum"};

// The forecast families, from what the hourly history made last. Without detail only those of
// both directions summed, as the console line and the plot's bands give them: their bounds, the
// method that made them and how it has done.
void forecast_families(exposition& x, const forecast::forecasts& f,
                       const forecast::forecast_settings& s, bool detail) {
    using forecast::horizon;
    const horizon shown[] = {horizon::next_hour, horizon::next_day, horizon::period};
    auto shown_direction = [detail](int d) {
        return detail || d == static_cast<int>(forecast::forecast_direction::sum);
    };
    // The return type is spelled out so that the lambda gives a reference into `f`; without it
    // each call would copy the value.
    auto value_of = [&](horizon h, int d) -> const forecast::value& {
        return h == horizon::next_hour  ? f.next_hour[d]
               : h == horizon::next_day ? f.next_day[d]
                                        : f.period[d];
    };
    // Same order as the array `bounds` returns, as the two are matched by index. The quota's
    // projection also relies on point, lo80 and hi80 being the first three.
    const char* const bound_names[5] = {"point", "lo80", "hi80", "lo95", "hi95"};
    auto bounds = [](const forecast::value& v) {
        return std::array<double, 5>{v.point, v.lo80, v.hi80, v.lo95, v.hi95};
    };

    // Without detail this gives 15 samples: three horizons, the sum alone, five bounds.
    family(x, "trafcast_forecast_bytes", "gauge", "Forecast bytes, with 80 % and 95 % bounds.");
    for (horizon h : shown)
        for (int d = 0; d < forecast::direction_count; ++d) {
            if (!shown_direction(d)) continue;
            const auto b = bounds(value_of(h, d));
            for (int i = 0; i < 5; ++i)
                bytes_sample(x, "trafcast_forecast_bytes", b[static_cast<std::size_t>(i)],
                             {"horizon", forecast::horizon_name(h), "direction",
                              forecast_direction_names[d], "bound", bound_names[i]});
        }
    // The method's name is text, which a sample cannot have as its value, so it travels as a label
    // on a constant 1. When another method is chosen, the series with the old label ends and a new
    // one begins.
    family(x, "trafcast_forecast_method_info", "gauge",
           "Always 1: the method that made the forecast.");
    // The period's method is always mean: shown with every family only.
    for (horizon h : shown)
        for (int d = 0; d < forecast::direction_count; ++d)
            if (shown_direction(d) && (detail || h != horizon::period))
                sample(
                    x, "trafcast_forecast_method_info", 1,
                    {"horizon", forecast::horizon_name(h), "direction", forecast_direction_names[d],
                     "method", forecast::method_name(value_of(h, d).chosen)});
    if (detail) {
        family(x, "trafcast_forecast_simple", "gauge",
               "1 while the history holds under two weeks of hours and only the simpler methods "
               "forecast, else 0.");
        sample(x, "trafcast_forecast_simple", f.simple ? 1 : 0);
    }
    family(x, "trafcast_forecast_learning", "gauge", "1 while the horizon is learning, else 0.");
    for (horizon h : shown)
        sample(x, "trafcast_forecast_learning", forecast::learning(f, h) ? 1 : 0,
               {"horizon", forecast::horizon_name(h)});
    if (detail) {
        family(x, "trafcast_forecast_history_seconds", "gauge",
               "The whole days of hours with a value in the history the forecasts stand on, in "
               "seconds (86400 a day).");
        sample(x, "trafcast_forecast_history_seconds", std::int64_t{f.days_seen} * 86400);
    }
    // Looks ahead for a coverage that can be shown, since calling family first would leave a head
    // without samples. A negative coverage stands for no figure and is passed over here and in the
    // loop below.
    bool covered = false;
    for (horizon h : shown)
        for (int d = 0; d < forecast::direction_count; ++d)
            covered = covered || (shown_direction(d) && (value_of(h, d).coverage80 >= 0 ||
                                                         value_of(h, d).coverage95 >= 0));
    if (covered) {
        family(x, "trafcast_forecast_coverage_ratio", "gauge",
               "Share of the method's past intervals that held.");
        for (horizon h : shown)
            for (int d = 0; d < forecast::direction_count; ++d) {
                if (!shown_direction(d)) continue;
                const forecast::value& v = value_of(h, d);
                const double cov[2] = {v.coverage80, v.coverage95};
                const char* const interval[2] = {"80", "95"};
                for (int i = 0; i < 2; ++i)
                    if (cov[i] >= 0)
                        sample(x, "trafcast_forecast_coverage_ratio", cov[i],
                               {"horizon", forecast::horizon_name(h), "direction",
                                forecast_direction_names[d], "interval", interval[i]});
            }
    }
    family(x, "trafcast_period_bytes", "gauge", "Bytes of the billing period so far.");
    for (int d = 0; d < forecast::direction_count; ++d)
        if (shown_direction(d))
            bytes_sample(x, "trafcast_period_bytes", f.period_so_far[d],
                         {"direction", forecast_direction_names[d]});
    family(x, "trafcast_period_end_timestamp_seconds", "gauge", "When the billing period ends.");
    sample(x, "trafcast_period_end_timestamp_seconds", f.period_end);
    // Without a quota above 0 none of the quota families appear, rather than a quota of 0.
    if (s.quota > 0) {
        const char* const qdir = forecast_direction_names[static_cast<int>(s.quota_direction)];
        family(x, "trafcast_quota_bytes", "gauge", "The quota (--quota).");
        sample(x, "trafcast_quota_bytes", s.quota, {"direction", qdir});
        family(x, "trafcast_quota_used_ratio", "gauge", "Share of the quota used so far.");
        // Percent to ratio: 45 percent is written as 0.45.
        sample(x, "trafcast_quota_used_ratio", forecast::progress_of(f, s).percent / 100,
               {"direction", qdir});
        // Without detail the hour and its 80 % range, as the console line gives them.
        const auto b = bounds(f.quota);
        const int kept = detail ? 5 : 3;
        // Drops zero, negative and NaN times by the first comparison, and by the second infinities
        // and whatever would overflow the cast to std::int64_t.
        auto in_range = [](double t) { return t > 0 && t < 9.2e18; };
        // Tests only the bounds that will be written. One bound may be in range while another is
        // not, such as a low forecast that never reaches the quota, so the loop tests each again.
        if (f.quota.reached && std::any_of(b.begin(), b.begin() + kept, in_range)) {
            family(x, "trafcast_quota_projected_timestamp_seconds", "gauge",
                   "When the quota is projected to be reached.");
            for (int i = 0; i < kept; ++i) {
                const double t = b[static_cast<std::size_t>(i)];
                if (in_range(t))
                    sample(x, "trafcast_quota_projected_timestamp_seconds",
                           static_cast<std::int64_t>(t),
                           {"direction", qdir, "bound", bound_names[i]});
            }
        }
    }
    // The chosen method's running error against naive and seasonal naive over a day, at the
    // next hour [0] and the next 24 hours [1]: every method forecasts at every hour, so the
    // sums of absolute errors are over the same hours.
    const horizon judged[2] = {horizon::next_hour, horizon::next_day};
    const struct {
        forecast::forecast_method m;
        const char* name;
    } against[2] = {{forecast::forecast_method::naive, "naive"},
                    {forecast::forecast_method::seasonal_day, "seasonal_naive"}};
    // Set once some shown divisor is above 0, so the family's head appears only with at least one
    // sample to follow.
    bool judged_any = false;
    for (int h = 0; h < 2; ++h)
        for (int d = 0; d < forecast::direction_count; ++d)
            for (const auto& a : against)
                judged_any =
                    judged_any || (shown_direction(d) &&
                                   f.scores[d][h][static_cast<int>(a.m)].abs_error_total > 0);
    if (judged_any) {
        family(x, "trafcast_forecast_relative_error_ratio", "gauge",
               "Errors of the chosen method over another's.");
        for (int h = 0; h < 2; ++h)
            for (int d = 0; d < forecast::direction_count; ++d) {
                if (!shown_direction(d)) continue;
                // The method chosen now picks the score, so `mine` is the total of that method
                // since its scoring began, not a sum over methods chosen earlier.
                const auto chosen = static_cast<int>(value_of(judged[h], d).chosen);
                const double mine = f.scores[d][h][chosen].abs_error_total;
                for (const auto& a : against) {
                    const double theirs = f.scores[d][h][static_cast<int>(a.m)].abs_error_total;
                    // Guards the division; a reference method without any error yet has its sample
                    // left out. With totals of 300 for the chosen method and 400 for naive the
                    // ratio is 0.75, below 1 where the chosen one errs less. If naive itself is
                    // chosen, its ratio to naive is 1.
                    if (theirs > 0)
                        sample(x, "trafcast_forecast_relative_error_ratio", mine / theirs,
                               {"horizon", forecast::horizon_name(judged[h]), "direction",
                                forecast_direction_names[d], "against", a.name});
                }
            }
    }
    // From here on detail is certain, so the loops below no longer ask shown_direction.
    if (!detail) return;
    // Scores of the next hour [0] and the next 24 hours [1], by every method.
    const char* const scored[2] = {forecast::horizon_name(horizon::next_hour),
                                   forecast::horizon_name(horizon::next_day)};
    const struct {
        const char* name;
        const char* help;
        // Selects which field of a score becomes the _sum, so one loop serves both families.
        double forecast::score::*sum;
    } sums[2] = {
        {"trafcast_forecast_abs_error_bytes",
         "Absolute errors in bytes of every method's forecasts at this horizon, since the start of "
         "the history kept: rate(_sum) / rate(trafcast_forecast_actual_bytes_sum) is the WAPE over "
         "any window.",
         &forecast::score::abs_error_total},
        {"trafcast_forecast_actual_bytes",
         "Actual bytes of the hours those forecasts were scored against, the same forecasts.",
         &forecast::score::actual_total},
    };
    // Summaries without quantiles: just _sum and _count. Both families write the same sc.count.
    // Methods with nothing scored yet are written too, with the figures they hold, so their series
    // exist before the first score.
    for (const auto& fam : sums) {
        family(x, fam.name, "summary", fam.help);
        const std::string sum_name = std::string(fam.name) + "_sum";
        const std::string count_name = std::string(fam.name) + "_count";
        for (int h = 0; h < 2; ++h)
            for (int d = 0; d < forecast::direction_count; ++d)
                for (int m = 0; m < forecast::forecast_method_count; ++m) {
                    const forecast::score& sc = f.scores[d][h][m];
                    const char* method =
                        forecast::method_name(static_cast<forecast::forecast_method>(m));
                    sample(x, sum_name.c_str(), sc.*fam.sum,
                           {"horizon", scored[h], "direction", forecast_direction_names[d],
                            "method", method});
                    sample(x, count_name.c_str(), sc.count,
                           {"horizon", scored[h], "direction", forecast_direction_names[d],
                            "method", method});
                }
    }
}

// The forecast families change only when the history remakes its forecasts, once an hour,
// while the file is rewritten far more often: their text is kept in the station's state from
// one rewrite to the next and made again only when what it is made of differs in any byte.
void cached_forecast_families(exposition& x, const metrics_state& m) {
    // Changes the state although `m` is const, as the cache is mutable: two threads must not
    // render the same state at once.
    forecast_text_cache& cache = m.forecast_cache;
    const forecast::forecasts& f = m.forecasts;
    const forecast::forecast_settings& s = m.forecast_settings;
    // `valid` comes first because a cache never filled holds default values that could match. The
    // labels count too, being part of the kept samples. Comparing bytes makes a NaN equal to
    // itself, which == would not, and differing padding costs only a remake. It needs both structs
    // to hold plain values: a change behind a pointer would go unseen.
    if (!cache.valid || cache.detail != m.detail || cache.iface != x.iface ||
        cache.station != x.station || std::memcmp(&cache.f, &f, sizeof f) != 0 ||
        std::memcmp(&cache.s, &s, sizeof s) != 0) {
        // A separate exposition, so that the kept blocks hold this station's forecast samples
        // alone. Writing into `x` would mix them with its other families and with stations already
        // there. The labels copied are the escaped ones.
        exposition y{x.iface, x.station, {}, 0, nullptr};
        forecast_families(y, f, s, m.detail);
        cache.detail = m.detail;
        cache.iface = x.iface;
        cache.station = x.station;
        cache.f = f;
        cache.s = s;
        cache.blocks = std::move(y.blocks);
        cache.valid = true;
    }
    // Runs for fresh and kept text alike; the blocks are copied out, so the cache stays whole for
    // the next rendering.
    take_blocks(x, cache.blocks);
}

// A family of one sample per direction.
template <typename T>
void per_direction(exposition& x, const char* name, const char* type, const char* help,
                   const T (&values)[2]) {
    // The parameter is a reference to an array of exactly two, so an array of another length does
    // not compile.
    family(x, name, type, help);
    for (int d = 0; d < 2; ++d) sample(x, name, values[d], {"direction", direction_names[d]});
}

// The families of one station's state into `x`.
void station_text(exposition& x, const metrics_state& m) {
    // Has to come before the first sample, which reads these labels; for a second station it
    // replaces those of the one before. Keep the families below in one fixed order for all
    // stations, since family's quick lookup counts on it.
    x.iface = escaped(m.interface);
    x.station = escaped(m.station);
    family(x, "trafcast_info", "gauge", "Always 1; ipv6=\"1\" when IPv6 frames count.");
    sample(x, "trafcast_info", 1, {"version", m.version.c_str(), "ipv6", m.ipv6 ? "1" : "0"});
    family(x, "trafcast_capturing", "gauge", "1 while capturing, else 0.");
    sample(x, "trafcast_capturing", m.capturing ? 1 : 0);
    // Absent, not 0, until the capture has ended as asked. After an end by failure
    // trafcast_capturing is 0 and this family is still missing, which tells the two ends apart.
    if (m.stopped) {
        family(x, "trafcast_stopped", "gauge", "1 once the capture has ended as asked.");
        sample(x, "trafcast_stopped", 1);
    }
    // A start of 0 means no counted frame yet; written out, it would read as a start in 1970.
    if (m.detail && m.start != 0) {
        family(x, "trafcast_start_time_seconds", "gauge",
               "Epoch second of the first counted frame; offsets count from it.");
        sample(x, "trafcast_start_time_seconds", m.start);
    }
    if (m.detail) {
        family(x, "trafcast_last_update_seconds", "gauge",
               "Epoch second, on the analysis clock, of the station's latest change.");
        sample(x, "trafcast_last_update_seconds", m.updated);
    }

    per_direction(x, "trafcast_frames_total", "counter",
                  "Counted frames; upload is to the station.", m.frames);
    per_direction(x, "trafcast_bytes_total", "counter", "Bytes of the counted frames.", m.bytes);
    if (m.detail) {
        const char* const families[2] = {"ipv4", "ipv6"};
        family(x, "trafcast_family_frames_total", "counter",
               "The counted frames (both directions) per address family; IPv6 counts with --ipv6 "
               "only.");
        for (int f = 0; f < 2; ++f)
            sample(x, "trafcast_family_frames_total", m.family_frames[f], {"family", families[f]});
        family(x, "trafcast_family_bytes_total", "counter",
               "Their bytes per address family (IPv6: payload length plus 54).");
        for (int f = 0; f < 2; ++f)
            sample(x, "trafcast_family_bytes_total", m.family_bytes[f], {"family", families[f]});
        family(x, "trafcast_bad_header_frames_total", "counter",
               "Frames not counted because their IPv4 header length is below 20 bytes.");
        sample(x, "trafcast_bad_header_frames_total", m.badheaders);
        family(x, "trafcast_bad_ipv6_version_frames_total", "counter",
               "Frames of EtherType IPv6 (0x86DD) not counted because their version is not 6 "
               "(with --ipv6).");
        sample(x, "trafcast_bad_ipv6_version_frames_total", m.badversion);
    }
    if (m.detail) {
        family(x, "trafcast_ticks_total", "counter", "Ticks fired, per kind.");
        for (int k = 0; k < 3; ++k)
            sample(x, "trafcast_ticks_total", m.ticks[k], {"kind", kind_names[k]});
        family(x, "trafcast_late_ticks_total", "counter",
               "Ticks fired after their due second had passed without a counted frame, per kind.");
        for (int k = 0; k < 3; ++k)
            sample(x, "trafcast_late_ticks_total", m.late[k], {"kind", kind_names[k]});
    }
    // As with the chunk and stochastic families below, the figures stay out until a first record
    // exists, because the zeros they start with would look like measured values.
    if (m.detail && m.have_second) {
        per_direction(x, "trafcast_second_bytes", "gauge",
                      "Bytes of the latest closed second, as written to alltrafic.txt.", m.second);
    }
    if (m.detail && m.have_chunk) {
        per_direction(x, "trafcast_chunk_mean_bytes_per_second", "gauge",
                      "Mean bytes per second of the newest chunk, as written to zintr.txt.",
                      m.chunkmean);
        per_direction(x, "trafcast_chunk_min_bytes_per_second", "gauge",
                      "Smallest second of the newest chunk (from a floor of 100000000).",
                      m.chunkmin);
        per_direction(x, "trafcast_chunk_max_bytes_per_second", "gauge",
                      "Largest second of the newest chunk.", m.chunkmax);
    }
    if (m.detail && m.have_stoch) {
        per_direction(x, "trafcast_stochastic_k_percent", "gauge",
                      "Stochastic oscillator %K of the chunk means.", m.k);
        per_direction(x, "trafcast_stochastic_k_mean_percent", "gauge",
                      "Stochastic oscillator %D: the mean of %K over stochint x stochintd chunks.",
                      m.d);
    }
    // Until a first moving-average tick is noted the averages, bands and estimates are still
    // zeros, so the whole group waits for it.
    if (m.noted > 0) {
        per_direction(x, "trafcast_sma_bytes_per_second", "gauge",
                      "SMA of the chunk means at the latest tick.", m.sma);
        if (m.detail) {
            per_direction(x, "trafcast_ema_bytes_per_second", "gauge",
                          "Exponential moving average of the chunk means.", m.ema);
            per_direction(x, "trafcast_bollinger_sd_bytes_per_second", "gauge",
                          "Standard deviation behind the Bollinger bands.", m.sd);
            per_direction(x, "trafcast_bollinger_upper_bytes_per_second", "gauge",
                          "Upper Bollinger band.", m.bandhi);
            per_direction(x, "trafcast_bollinger_lower_bytes_per_second", "gauge",
                          "Lower Bollinger band.", m.bandlo);
        }
        per_direction(x, "trafcast_above_upper_band_ticks", "gauge",
                      "Ticks in a row above the upper band.", m.above);
        if (m.detail) {
            family(x, "trafcast_estimate_bytes_per_second", "gauge",
                   "Each method's prediction of the SMA two moving-average ticks ahead.");
            for (int d = 0; d < 2; ++d)
                for (int e = 0; e < estimate_count; ++e)
                    sample(x, "trafcast_estimate_bytes_per_second", m.estimate[d][e],
                           {"direction", direction_names[d], "method",
                            method_names[static_cast<std::size_t>(e)]});
            family(x, "trafcast_last_error_percent", "gauge",
                   "Latest percent error of each method's prediction made two ticks earlier "
                   "against the SMA now (NaN, +Inf where the SMA is 0).");
            // The errors past the first estimate_count entries have no value before the first
            // scored tick, so until `noted` has passed it only the estimates' own errors are
            // written.
            const int shown = m.noted > first_scored_tick ? method_count : estimate_count;
            for (int d = 0; d < 2; ++d)
                for (int e = 0; e < shown; ++e)
                    sample(x, "trafcast_last_error_percent", m.error[d][e],
                           {"direction", direction_names[d], "method",
                            method_names[static_cast<std::size_t>(e)]});
        }
    }
    if (m.detail) {
        // Stands outside the test of `noted`, so with detail the sums and counts appear from the
        // start at 0 and a scraper sees their first increase. Only finite errors may go into the
        // sum: a single NaN or infinity would stay in it for good.
        family(x, "trafcast_error_percent", "summary",
               "Absolute percent errors from the third moving-average tick on, finite ones only: "
               "rate(_sum) / rate(_count) is the mean error over any window.");
        for (int d = 0; d < 2; ++d) {
            for (int e = 0; e < method_count; ++e) {
                sample(x, "trafcast_error_percent_sum", m.errsum[d][e],
                       {"direction", direction_names[d], "method",
                        method_names[static_cast<std::size_t>(e)]});
                sample(x, "trafcast_error_percent_count", m.errcount[d][e],
                       {"direction", direction_names[d], "method",
                        method_names[static_cast<std::size_t>(e)]});
            }
        }
    }
    // A station without forecasts adds nothing here; if another station has them, their families
    // hold that station's samples only.
    if (m.have_forecasts) cached_forecast_families(x, m);
}

}  // namespace

std::string metrics_text(const metrics_state& m) {
    exposition x;
    station_text(x, m);
    return joined(x);
}

// The pointers must not be null. With no states at all the text is empty.
std::string metrics_text(const std::vector<const metrics_state*>& states) {
    exposition x;
    for (const metrics_state* m : states) station_text(x, *m);
    return joined(x);
}

// Station families come first and the capture's after them. With no states the text still holds
// the capture's figures, so a file can be written before any station exists.
std::string metrics_text(const std::vector<const metrics_state*>& states,
                         const capture_figures& capture) {
    exposition x;
    for (const metrics_state* m : states) station_text(x, *m);
    // Labelled with the interface (and the one station named): these are no station's.
    const std::string iface = escaped(capture.interface), station = escaped(capture.station);
    // Does the work of sample for figures that may have no station, since sample writes the
    // station label even when it is empty. `v` may be of any type that put takes.
    auto one = [&](const char* name, const char* type, const char* help, auto v) {
        family(x, name, type, help);
        *x.text += name;
        *x.text += "{interface=\"";
        *x.text += iface;
        // The piece added here first closes the interface's quote, and the final quote closes
        // whichever value came last: {interface="eth0"} without a station,
        // {interface="eth0",station="a"} with one.
        if (!station.empty()) {
            *x.text += "\",station=\"";
            *x.text += station;
        }
        *x.text += "\"} ";
        put(*x.text, v);
        *x.text += '\n';
    };
    one("trafcast_capture_running", "gauge", "1 while the capture runs, else 0.",
        capture.capturing ? 1 : 0);
    one("trafcast_capture_updated_seconds", "gauge", "When this file was replaced.",
        capture.updated);
    one("trafcast_capture_frames_total", "counter", "Frames the capture delivered.",
        capture.frames);
    // Left out when the count is not known; a 0 would claim that nothing was dropped.
    if (capture.have_drops)
        one("trafcast_capture_dropped_frames_total", "counter",
            "Frames the kernel dropped for want of room.", capture.dropped);
    // Shown only when the run watches all stations, as the limit and the frames left out have no
    // meaning for a run without it.
    if (capture.all_stations) {
        one("trafcast_stations", "gauge",
            "Stations watched (--all-stations), each from its first frame.", capture.stations);
        one("trafcast_stations_max", "gauge", "The most stations watched at once (--max-stations).",
            capture.max_stations);
        one("trafcast_stations_left_out_frames_total", "counter",
            "Frames from new unicast sources once --max-stations were watched: their stations "
            "are left out.",
            capture.left_out_frames);
    }
    return joined(x);
}

}  // namespace trafcast
