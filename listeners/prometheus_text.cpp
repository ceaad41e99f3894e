// prometheus_text.cpp: a metrics state as Prometheus's text exposition format: # HELP and # TYPE
// of each family, then its samples, label values escaped and made valid UTF-8.
#include "listeners/prometheus_text.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "accounting/numeric.h"

namespace trafcast {
namespace {

const char* const kind_names[3] = {"chunk", "stochastic", "moving_average"};

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
    const unsigned char c = p[0];
    std::size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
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
            out += static_cast<char>(c);
        } else if ((len = utf8_length(p + i, n - i)) > 0) {
            out.append(raw, i, len);
        } else {
            out += "\xef\xbf\xbd";
            len = 1;
        }
        i += len;
    }
    return out;
}

// The text being built, and the labels every sample starts with (escaped): the interface and the
// station, so the files of any number of instances can lie in one collector's directory.
struct exposition {
    std::string iface, station;
    std::string text;
};

void family(exposition& x, const char* name, const char* type, const char* help) {
    x.text += "# HELP ";
    x.text += name;
    x.text += ' ';
    x.text += help;
    x.text += "\n# TYPE ";
    x.text += name;
    x.text += ' ';
    x.text += type;
    x.text += '\n';
}

template <typename T>
void put(std::string& text, T value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, res.ptr);
}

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
    x.text += name;
    x.text += "{interface=\"";
    x.text += x.iface;
    x.text += "\",station=\"";
    x.text += x.station;
    x.text += '"';
    for (auto it = extra.begin(); it != extra.end(); it += 2) {
        x.text += ',';
        x.text += it[0];
        x.text += "=\"";
        x.text += escaped(it[1]);
        x.text += '"';
    }
    x.text += "} ";
    put(x.text, value);
    x.text += '\n';
}

// A family of one sample per direction.
template <typename T>
void per_direction(exposition& x, const char* name, const char* type, const char* help,
                   const T (&values)[2]) {
    family(x, name, type, help);
    for (int d = 0; d < 2; ++d) sample(x, name, values[d], {"direction", direction_names[d]});
}

}  // namespace

std::string metrics_text(const metrics_state& m) {
    exposition x{escaped(m.interface), escaped(m.station), {}};
    family(x, "trafcast_info", "gauge",
           "The monitored interface and station (labels) and the program's version; always 1.");
    sample(x, "trafcast_info", 1, {"version", m.version.c_str()});
    family(x, "trafcast_capturing", "gauge",
           "1 while the capture runs, 0 once it has ended (quit, error or end of file).");
    sample(x, "trafcast_capturing", m.capturing ? 1 : 0);
    if (m.stopped) {
        family(x, "trafcast_stopped", "gauge",
               "1 once the capture has ended as asked (a quit, or the end of the capture file); "
               "absent while capturing and after a capture that failed.");
        sample(x, "trafcast_stopped", 1);
    }
    if (m.start != 0) {
        family(x, "trafcast_start_time_seconds", "gauge",
               "Epoch second of the first counted frame; offsets count from it.");
        sample(x, "trafcast_start_time_seconds", m.start);
    }
    family(x, "trafcast_last_update_seconds", "gauge",
           "Epoch second, on the analysis clock, at which this file was written.");
    sample(x, "trafcast_last_update_seconds", m.updated);

    per_direction(x, "trafcast_frames_total", "counter",
                  "Frames of the monitored station counted, each once; upload is to the station.",
                  m.frames);
    per_direction(x, "trafcast_bytes_total", "counter",
                  "Bytes of the counted frames (IPv4 total length plus 14), each frame once.",
                  m.bytes);
    family(x, "trafcast_bad_header_frames_total", "counter",
           "Frames not counted because their IPv4 header length is below 20 bytes.");
    sample(x, "trafcast_bad_header_frames_total", m.badheaders);
    family(x, "trafcast_ticks_total", "counter", "Ticks fired, per kind.");
    for (int k = 0; k < 3; ++k)
        sample(x, "trafcast_ticks_total", m.ticks[k], {"kind", kind_names[k]});
    family(x, "trafcast_late_ticks_total", "counter",
           "Ticks fired after their due second had passed without a counted frame, per kind.");
    for (int k = 0; k < 3; ++k)
        sample(x, "trafcast_late_ticks_total", m.late[k], {"kind", kind_names[k]});

    if (m.have_second) {
        per_direction(x, "trafcast_second_bytes", "gauge",
                      "Bytes of the latest closed second, as written to alltrafic.txt.", m.second);
    }
    if (m.have_chunk) {
        per_direction(x, "trafcast_chunk_mean_bytes_per_second", "gauge",
                      "Mean bytes per second of the newest chunk, as written to zintr.txt.",
                      m.chunkmean);
        per_direction(x, "trafcast_chunk_min_bytes_per_second", "gauge",
                      "Smallest second of the newest chunk (from a floor of 100000000).",
                      m.chunkmin);
        per_direction(x, "trafcast_chunk_max_bytes_per_second", "gauge",
                      "Largest second of the newest chunk.", m.chunkmax);
    }
    if (m.have_stoch) {
        per_direction(x, "trafcast_stochastic_k_percent", "gauge",
                      "Stochastic oscillator %K of the chunk means.", m.k);
        per_direction(x, "trafcast_stochastic_k_mean_percent", "gauge",
                      "Stochastic oscillator %D: the mean of %K over stochint x stochintd chunks.",
                      m.d);
    }
    if (m.noted > 0) {
        per_direction(x, "trafcast_sma_bytes_per_second", "gauge",
                      "Simple moving average of the chunk means at the latest moving-average tick.",
                      m.sma);
        per_direction(x, "trafcast_ema_bytes_per_second", "gauge",
                      "Exponential moving average of the chunk means.", m.ema);
        per_direction(x, "trafcast_bollinger_sd_bytes_per_second", "gauge",
                      "Standard deviation behind the Bollinger bands.", m.sd);
        per_direction(x, "trafcast_bollinger_upper_bytes_per_second", "gauge",
                      "Upper Bollinger band.", m.bandhi);
        per_direction(x, "trafcast_bollinger_lower_bytes_per_second", "gauge",
                      "Lower Bollinger band.", m.bandlo);
        per_direction(
            x, "trafcast_above_upper_band_ticks", "gauge",
            "Moving-average ticks in a row, up to the latest, whose chunk mean was above the "
            "upper Bollinger band.",
            m.above);
        family(x, "trafcast_estimate_bytes_per_second", "gauge",
               "Each method's prediction of the SMA two moving-average ticks ahead.");
        for (int d = 0; d < 2; ++d)
            for (int e = 0; e < estimate_count; ++e)
                sample(x, "trafcast_estimate_bytes_per_second", m.estimate[d][e],
                       {"direction", direction_names[d], "method", method_names[e]});
        family(x, "trafcast_last_error_percent", "gauge",
               "Latest percent error of each method's prediction made two ticks earlier "
               "against the SMA now (NaN, +Inf where the SMA is 0).");
        const int shown = m.noted > first_scored_tick ? method_count : estimate_count;
        for (int d = 0; d < 2; ++d)
            for (int e = 0; e < shown; ++e)
                sample(x, "trafcast_last_error_percent", m.error[d][e],
                       {"direction", direction_names[d], "method", method_names[e]});
    }
    family(x, "trafcast_error_percent", "summary",
           "Absolute percent errors from the third moving-average tick on, finite ones only: "
           "rate(_sum) / rate(_count) is the mean error over any window.");
    for (int d = 0; d < 2; ++d) {
        for (int e = 0; e < method_count; ++e) {
            sample(x, "trafcast_error_percent_sum", m.errsum[d][e],
                   {"direction", direction_names[d], "method", method_names[e]});
            sample(x, "trafcast_error_percent_count", m.errcount[d][e],
                   {"direction", direction_names[d], "method", method_names[e]});
        }
    }
    return std::move(x.text);
}

}  // namespace trafcast
