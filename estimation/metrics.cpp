// metrics.cpp: the metrics file: its figures taken from the analysis after each counted frame
// that changed them, its text in Prometheus's exposition format, and its atomic replacement.
#include "estimation/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>  // renameat2
#include <cstring>
#include <iterator>

#include "accounting/clock.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {

// Collects the analysis's figures into one state, renders that state as text and puts the text in
// place of the metrics file. start_metrics resets the state, installs the event hook and writes a
// first file; each hook call then runs note_events, metrics_text and replace_file in that order.
// stop_metrics removes the hook, takes the totals once more and writes the file a last time with
// the capture marked as ended. note_events and metrics_text work on whatever state they are
// handed, while the hook, rewrite, start_metrics and stop_metrics share this one.
metrics_state metrics;

namespace {

// Indexed like the ticks and late arrays of the state, so the order must match the arrays fired
// and late in note_events.
const char* const kind_names[3] = {"chunk", "stochastic", "moving_average"};

// Takes over the indicators of a moving-average tick, then updates what the state keeps across
// ticks: the naive history, the run above the upper band and the error sums. It must run once per
// tick, since a second call would count the same errors twice and shift the history.
void note_tick(metrics_state& m) {
    const trendind& o = oscdata;
    const std::int32_t sma[2] = {o.smaupl, o.smadwn};
    const std::int32_t ema[2] = {o.emaupl, o.emadwn};
    const std::int32_t sd[2] = {o.sdupl, o.sddwn};
    const std::int32_t hi[2] = {o.bandhiupl, o.bandhidwn};
    const std::int32_t lo[2] = {o.bandloupl, o.bandlodwn};
    // The columns follow the rows of the methods table: extrapolation, plain, volatility, final. A
    // method added there needs its field at the same place here and in err below.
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
        // Reads the history before the push below takes in the current SMA. With SMAs 100, 110 and
        // 120, the third tick finds 100 two back and gets an error of 20 * 100 / 120, about 16.7
        // percent; pushing first would compare with 110.
        if (scored) m.error[d][method_naive] = naive_error(m.smaback[d].two_back(), sma[d]);
        m.smaback[d].push(sma[d]);
        // A mean equal to the band ends the run, as does having no chunk yet. The count stops at
        // int_max, because a signed overflow would be undefined.
        if (!m.have_chunk || m.chunkmean[d] <= hi[d])
            m.above[d] = 0;
        else if (m.above[d] < int_max)
            ++m.above[d];
        // The latest errors above are stored even for the first two ticks, but they stay out of
        // the sums, as no estimate from two ticks earlier exists for them to measure.
        if (!scored) continue;
        for (int e = 0; e < method_count; ++e) {
            // One NaN or infinity would stay in the running sum for good. The count leaves it out
            // as well, so sum divided by count remains the mean of the finite errors; the latest
            // error still shows it.
            if (!std::isfinite(m.error[d][e])) continue;
            m.errsum[d][e] += std::fabs(m.error[d][e]);
            ++m.errcount[d][e];
        }
    }
}

}  // namespace

// Copies the running totals on every call and the other figures only for the events flagged. The
// totals are assigned, not added, so a further call without events, as stop_metrics makes, counts
// nothing twice.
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
        // upper_bound gives the first record after the key, so the wanted one is just before it.
        // The test against begin() comes first because std::prev of begin() is undefined. If the
        // record found has another key, the figures of the previous chunk stay.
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
    // Both kinds of tick refresh %K and %D, but metrics_text shows them only once a stochastic
    // tick has set have_stoch.
    if (events.stoch || events.mavg) {
        m.k[metrics_upl] = oscdata.kupl;
        m.k[metrics_dwn] = oscdata.kdwn;
        m.d[metrics_upl] = oscdata.dupl;
        m.d[metrics_dwn] = oscdata.ddwn;
    }
    // Comes after the chunk block, because note_tick compares chunkmean with the new upper band.
    // When one frame fires both ticks, the mean must already be that of the new chunk.
    if (events.mavg) note_tick(m);
}

namespace {

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
    // Read without a look at avail, so the caller must pass at least one byte; escaped does, as
    // its loop stops at the end of the text.
    const unsigned char c = p[0];
    std::size_t len;
    // The range allowed for the second byte. Four lead bytes narrow it: e0 and f0 to shut out
    // overlong forms, ed to shut out surrogates (ed a0 80 would be U+D800) and f4 to stay within
    // U+10FFFF (f4 90 80 80 would be U+110000).
    unsigned lo = 0x80, hi = 0xbf;
    // Lead bytes c0 and c1 match no branch and give 0, since they could only spell code points
    // below 0x80 in two bytes.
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
    // A sequence cut off by the end of the text counts as malformed; the test must precede the
    // reads of p[1] and beyond.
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
            // The failed utf8_length call left len at 0, which would keep the loop on this byte
            // forever. Going on by one byte gives each bad byte its own replacement: a text ending
            // in a lone e2 82 ends in two U+FFFD.
            len = 1;
        }
        i += len;
    }
    return out;
}

// The text being built, and the interface label every sample starts with (escaped).
struct exposition {
    std::string iface;
    std::string text;
};

// Must be called once per family, directly before its samples, as the format wants a family in one
// group. The help text is written unescaped, so it must hold no backslash or line feed.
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
    // Room for any 64-bit integer, which needs at most 20 characters, so the result's error code
    // is not looked at. Doubles go to the overload below, which is preferred as a non-template on
    // an exact match.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, res.ptr);
}

void put(std::string& text, double value) {
    // The format spells these values NaN, +Inf and -Inf, so they are written out by hand and not
    // left to the number conversion.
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

// One sample: the interface label first, then `extra` (pairs of label name and value).
template <typename T>
void sample(exposition& x, const char* name, T value,
            std::initializer_list<const char*> extra = {}) {
    x.text += name;
    x.text += "{interface=\"";
    x.text += x.iface;
    x.text += '"';
    // Steps by two, so extra must hold an even number of strings. Only the values are escaped;
    // iface already is, and escaping it again would double its backslashes. A finished line reads
    // trafcast_ticks_total{interface="eth0",kind="chunk"} 5.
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

// Builds the whole text from m alone. Families whose figures do not exist yet are left out, so a
// scraper sees no value instead of a misleading zero.
std::string metrics_text(const metrics_state& m) {
    exposition x{escaped(m.interface), {}};
    family(x, "trafcast_info", "gauge",
           "The monitored interface and station (labels) and the program's version; always 1.");
    sample(x, "trafcast_info", 1, {"station", m.station.c_str(), "version", m.version.c_str()});
    family(x, "trafcast_capturing", "gauge",
           "1 while the capture runs, 0 once it has ended (quit, error or end of file).");
    // Passed as an int because std::to_chars, which put calls, has its bool overload deleted.
    sample(x, "trafcast_capturing", m.capturing ? 1 : 0);
    // Zero stands for no counted frame yet.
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
        // noted already includes the latest tick, so it is 3 after the first scored one and 3 > 2
        // lets the naive error in. Before that the error has not been formed. Leaving it out by
        // shortening the loop works because the naive row is the last of the table.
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
    // A member of a local is not moved on return by itself; without std::move the whole text would
    // be copied.
    return std::move(x.text);
}

namespace {

std::string reason_of(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

// Writes the text to a new file beside path and swaps it in only when it is complete, so a failure
// at any step leaves the old file as it was. On false, reason says why; on true, it is not
// touched.
bool replace_file(const std::string& path, const std::string& text, std::string& reason) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link is refused like a device or a directory and
    // is not replaced by a plain file. A missing file is fine: the first write creates it.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            reason = "not a regular file (left as it is)";
            return false;
        }
    } else if (errno != ENOENT) {
        reason = std::strerror(errno);
        return false;
    }

    // The temporary file lies in the same directory, so the rename stays within one file
    // system; its name ends not in .prom, so node_exporter never reads it half-written.
    const std::size_t slash = path.rfind('/');
    // A path without a slash gives an empty directory, hence a temporary name relative to the
    // working directory. For /a/m.prom, process 42 and serial 0 the name is /a/.m.prom.42.0.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Kept across calls, so each attempt in this process tries a name it has not used before.
    static unsigned serial = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        // O_EXCL makes an existing name fail with EEXIST, and then the next serial is tried; any
        // other error would recur and ends the loop. The mode, less the umask, becomes that of the
        // metrics file, since this file takes its place.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        reason = reason_of("cannot create a temporary file beside it", errno);
        return false;
    }
    std::size_t written = 0;
    if (const int err = write_fully(fd, text.data(), text.size(), written); err != 0) {
        reason = reason_of("cannot write", err);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // Some file systems report a failed write only on close, so the result is checked before the
    // new file takes the name.
    if (::close(fd) != 0) {
        reason = reason_of("cannot write", errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // Exchanging the names, then removing the old version, keeps the replacement atomic and
    // costs a fraction of a rename over the file: on ext4 that flushes the new data at once
    // (auto_da_alloc). A reader still holding the old version reads it whole.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    // No file yet, or a file system without exchange.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Formed before the unlink, which could overwrite errno.
        reason = reason_of("cannot rename the temporary file over it", errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

std::string file_path;
bool started = false;
// Whether the last rewrite failed. rewrite prints only when this changes: the outcomes good, bad,
// bad, good give one failure message and one recovery message, not a line per event.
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

// Starts from an empty state, so counts, error sums and the naive history of an earlier run do not
// carry over.
void start_metrics(const char* path, const char* interface, const char* station) {
    file_path = path;
    metrics = metrics_state{};
    metrics.interface = interface;
    metrics.station = station;
    metrics.version = TRAFCAST_VERSION;
    metrics.updated = clock_now();
    started = true;
    failing = false;
    on_events = on_metrics_events;
    // Writes the file before any frame arrives, so a path that cannot be written is reported at
    // start-up.
    rewrite();
}

void stop_metrics() {
    // Makes a call without a start, or a second stop, do nothing.
    if (!started) return;
    on_events = nullptr;
    // Frames refused since the last counted one are in the last rewrite too.
    note_events(metrics, frame_events{});
    metrics.capturing = false;
    rewrite();
    started = false;
}

}  // namespace trafcast
