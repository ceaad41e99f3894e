// history.cpp: the history listener: hourly byte totals per direction by the UTC hour the bytes
// arrived in, with the seconds of each hour the capture ran; closed hours appended, the hour in
// progress saved atomically beside them, the forecasts remade at every hour close.
#include "listeners/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

using forecast::hour_record;

constexpr std::int64_t hour_seconds = 3600;
constexpr std::int64_t day_seconds = 86400;
// The file may grow this far beyond the days kept before it is cut back, so that it is rewritten
// once a week and not at every hour.
constexpr std::int64_t compact_slack_days = 7;

const char* const history_header =
    "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured";
const char* const side_header =
    "# trafcast: hours not yet in the history, the last one the hour in progress";

}  // namespace

// One station's history run: what history_run holds.
struct history_state {
    station* st = nullptr;  // the station whose hours these are, while started
    history_options options;
    std::string side_path, forecast_path;
    bool started = false;

    std::int64_t oldest = 0;           // the oldest hour in the file
    std::int64_t newest = INT64_MIN;   // the newest hour in the file, or about to be
    std::vector<hour_record> pending;  // closed hours not yet appended
    bool open = false;                 // whether `hour` is the hour in progress
    hour_record hour{};                // its totals; seconds: captured by earlier runs
    std::int64_t run_from = -1;        // first sane clock second of this run
    std::int64_t latest = -1;          // latest sane clock second seen
    std::int64_t last_save = 0;        // clock second of the latest save
    std::int32_t second_offset = 0;    // offset of the second accounting accumulates
    bool side_failing = false;         // the side file could not be written last time
    bool mid_line = false;  // a chunk tick opened a console line no moving-average tick closed
    std::unique_ptr<forecast::forecaster> engine;
    forecast::forecasts made{};  // the engine's forecasts, kept when it is gone
};

namespace {

std::int64_t hour_of(std::int64_t t) {
    return t - (t % hour_seconds + hour_seconds) % hour_seconds;
}

// The seconds of the hour starting at `start` this run covered up to clock second `upto`, added
// to what earlier runs covered.
std::uint32_t covered(history_state& run, std::int64_t start, std::uint32_t before,
                      std::int64_t upto) {
    std::int64_t total = before;
    if (run.run_from >= 0) {
        const std::int64_t from = std::max(run.run_from, start);
        const std::int64_t to = std::min(upto, start + hour_seconds);
        if (to > from) total += to - from;
    }
    return static_cast<std::uint32_t>(std::min(total, hour_seconds));
}

void put_record(linebuf& line, const hour_record& r) {
    const int n = forecast::format_history_line(line.text, sizeof line.text, r);
    line.len = n < 0 ? 0 : std::min(static_cast<unsigned>(n), unsigned{sizeof line.text - 1});
}

// Adds `r` as a line to a file's text.
void put_text_line(std::string& text, const hour_record& r) {
    linebuf line;
    put_record(line, r);
    text.append(line.text, line.len);
    text += '\n';
}

// Reads a history-format file opened as `fd` (closed here).
bool read_fd(int fd, std::vector<hour_record>& out, std::string& problem) {
    std::FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        ::close(fd);
        return false;
    }
    const bool ok = forecast::read_history(in, out, problem);
    std::fclose(in);
    return ok;
}

// One line on `diagnostics` about the file `name`.
void report(const std::string& name, const std::string& what) {
    std::fprintf(diagnostics, "%s: %s: %s\n", program_name, name.c_str(), what.c_str());
}

// Appends the closed hours still pending, oldest first, up to the first that cannot be written
// (append_line has said why); the rest wait for the next save.
void append_pending(history_state& run) {
    std::size_t done = 0;
    for (; done < run.pending.size(); ++done) {
        linebuf line;
        put_record(line, run.pending[done]);
        if (!append_to_path(run.st->out, run.options.path.c_str(), line)) break;
    }
    run.pending.erase(run.pending.begin(), run.pending.begin() + static_cast<std::ptrdiff_t>(done));
}

// Saves the pending hours and the hour in progress, covered up to `upto`, into the side file.
void save(history_state& run, std::int64_t upto) {
    if (!run.open) return;
    std::string text = side_header;
    text += '\n';
    hour_record now = run.hour;
    now.seconds = covered(run, now.start, now.seconds, upto);
    for (const hour_record& r : run.pending) put_text_line(text, r);
    put_text_line(text, now);
    std::string reason;
    const bool ok = replace_file(run.side_path, text, reason);
    if (!ok && !run.side_failing)
        std::fprintf(diagnostics,
                     "%s: cannot save the hour in progress in %s: %s; it is saved again at the "
                     "next interval\n",
                     program_name, run.side_path.c_str(), reason.c_str());
    else if (ok && run.side_failing)
        std::fprintf(diagnostics, "%s: can save the hour in progress in %s again\n", program_name,
                     run.side_path.c_str());
    run.side_failing = !ok;
}

// Cuts the file back to the days kept once it holds a week more than that. On failure it is
// tried again a week later.
void compact(history_state& run) {
    const std::int64_t keep_after = run.newest - std::int64_t{run.options.days} * day_seconds;
    if (run.oldest > keep_after - compact_slack_days * day_seconds) return;
    std::vector<hour_record> hours;
    std::string problem, reason;
    int fd = -1;
    const char* refused = open_regular_file(run.options.path.c_str(), O_RDONLY, fd);
    bool ok = !refused && read_fd(fd, hours, problem);
    if (!ok) reason = refused ? refused : std::strerror(errno);
    if (ok) {
        // The header, then the hours kept; what the reading left out stays out.
        std::string text = history_header;
        text += '\n';
        std::int64_t first = run.newest;
        for (const hour_record& r : hours) {
            if (r.start <= keep_after) continue;
            first = std::min(first, r.start);
            put_text_line(text, r);
        }
        ok = replace_file(run.options.path, text, reason);
        if (ok) run.oldest = first;
    }
    if (!ok) {
        report(run.options.path, "cannot be cut back to the days kept: " + reason);
        run.oldest = keep_after;
    }
}

void remake_forecasts(history_state& run) {
    const forecast::forecasts& f = run.engine->current();
    run.made = f;
    if (!f.valid) return;
    // A new or emptied forecast.txt (the first hour close, a rotation) starts with its header.
    struct stat st;
    std::string lines;
    if (::stat(run.forecast_path.c_str(), &st) != 0 || st.st_size == 0)
        lines = forecast::forecast_file_header;
    forecast::format_forecast_lines(lines, f, run.options.forecasts);
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        linebuf line;
        line.len = static_cast<unsigned>(std::min<std::size_t>(end - at, sizeof line.text - 1));
        std::memcpy(line.text, lines.data() + at, line.len);
        append_to_path(run.st->out, run.forecast_path.c_str(), line);
    }
    char text[512];
    if (forecast::format_console_line(text, sizeof text, f, run.options.forecasts) <= 0) return;
    // The forecasts' line is a line of its own, also amid the chunk lines before the first
    // moving-average tick.
    put_console(run.st->out, "%s%s\n", run.mid_line ? "\n" : "", text);
    flush_console(run.st->out);
    run.mid_line = false;
}

// A closed hour: into the file (or pending) and into the forecaster.
void close_hour(history_state& run, const hour_record& r) {
    if (run.pending.size() >= static_cast<std::size_t>(run.options.days) * 24)
        run.pending.erase(run.pending.begin());
    run.pending.push_back(r);
    run.newest = r.start;
    if (run.oldest == 0) run.oldest = r.start;
    run.engine->add(r);
}

void open_hour(history_state& run, std::int64_t start) {
    run.open = true;
    run.hour = hour_record{};
    run.hour.start = start;
}

// The clock reads `t`, a sane second: every hour before t's is closed, the quiet hours this run
// covered between the last one and t's written as zeros, the hours it did not run left out.
// The hour in progress never moves back: a clock set back leaves it where it was.
void advance(history_state& run, std::int64_t t) {
    if (run.run_from < 0) run.run_from = t;
    run.latest = std::max(run.latest, t);
    const std::int64_t now = hour_of(t);
    if (!run.open) {
        open_hour(run, std::max(now, run.newest == INT64_MIN ? now : run.newest + hour_seconds));
        return;
    }
    if (now <= run.hour.start) return;

    hour_record done = run.hour;
    done.seconds = covered(run, done.start, done.seconds, done.start + hour_seconds);
    close_hour(run, done);
    // Hours older than the days kept would be cut off again at once.
    const std::int64_t kept = std::int64_t{run.options.days} * day_seconds;
    for (std::int64_t y = std::max(done.start + hour_seconds, now - kept); y < now;
         y += hour_seconds) {
        if (run.run_from >= y + hour_seconds) continue;  // not running then: missing
        hour_record quiet{};
        quiet.start = y;
        quiet.seconds = covered(run, y, 0, y + hour_seconds);
        close_hour(run, quiet);
    }
    open_hour(run, now);
    append_pending(run);
    save(run, run.latest);
    run.last_save = t;
    compact(run);
    remake_forecasts(run);
}

// A second's bytes, to the hour its clock second `t` lies in, or to the hour in progress when
// that one is later (a clock set back). Bytes before the first sane second of a run that took up
// no hour have no hour to go to.
void add_second(history_state& run, std::int64_t t, std::int32_t upl, std::int32_t dwn) {
    if (t >= history_sane_time) advance(run, t);
    if (!run.open) return;
    run.hour.up += upl > 0 ? static_cast<std::uint64_t>(upl) : 0;
    run.hour.down += dwn > 0 ? static_cast<std::uint64_t>(dwn) : 0;
}

// A last line without its newline was being written when the power went: cut it off, so that
// the next line appended starts a line of its own.
bool cut_torn_line(const std::string& path, std::string& reason) {
    int fd = -1;
    if (const char* refused = open_regular_file(path.c_str(), O_RDWR, fd)) {
        reason = refused;
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    off_t end = ok ? st.st_size : 0;
    char c = '\n';
    if (ok && end > 0 && ::pread(fd, &c, 1, end - 1) == 1 && c != '\n') {
        char block[512];
        while (end > 0) {
            const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
            const ssize_t n = ::pread(fd, block, static_cast<std::size_t>(end - from), from);
            if (n != end - from) {
                ok = false;
                break;
            }
            const char* nl =
                static_cast<const char*>(::memrchr(block, '\n', static_cast<std::size_t>(n)));
            if (nl != nullptr) {
                end = from + (nl - block) + 1;
                break;
            }
            end = from;
        }
        if (ok) ok = ::ftruncate(fd, end) == 0;
    }
    if (!ok) reason = std::strerror(errno);
    ::close(fd);
    return ok;
}

// Opens the history file, creating it with its header line when missing.
bool open_history(const std::string& path, std::vector<hour_record>& hours, std::string& reason) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        reason = path + ": not a regular file";
        return false;
    }
    // Opened for writing, as every append will be, so that a history those could not write
    // (a file without write permission) is refused now rather than losing every hour.
    int fd = -1;
    if (const char* refused = open_regular_file(path.c_str(), O_RDWR | O_CREAT, fd)) {
        reason = path + ": " + refused;
        return false;
    }
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && opened.st_size == 0) {
        std::size_t done = 0;
        const std::string head = std::string(history_header) + "\n";
        if (const int err = write_fully(fd, head.data(), head.size(), done); err != 0) {
            if (done > 0) (void)::ftruncate(fd, 0);
            reason = path + ": " + std::strerror(err);
            ::close(fd);
            return false;
        }
        ::lseek(fd, 0, SEEK_SET);
    }
    std::string problem;
    if (!read_fd(fd, hours, problem)) {
        reason = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    if (problem.empty()) return true;
    if (hours.empty() && problem.find("malformed") != std::string::npos) {
        reason = path + ": not a history file (" + problem + ")";
        return false;
    }
    if (problem.find("torn") != std::string::npos) {
        std::string why;
        if (cut_torn_line(path, why))
            problem += ", cut off";
        else
            problem += ", cannot be cut off: " + why;
    }
    report(path, problem);
    return true;
}

// Takes up what the previous run saved: closed hours it could not append and the hour it was
// in. What the history already holds (a stop between the append and the save) is dropped.
void take_up_side(history_state& run) {
    struct stat st;
    if (::lstat(run.side_path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) {
        report(run.side_path, "not a regular file, left alone");
        // The saves are refused alike: this line says it for them until one succeeds.
        run.side_failing = true;
        return;
    }
    std::vector<hour_record> saved;
    std::string problem;
    int fd = -1;
    const char* refused = open_regular_file(run.side_path.c_str(), O_RDONLY, fd);
    if (refused || !read_fd(fd, saved, problem)) {
        report(run.side_path,
               std::string("cannot be read: ") + (refused ? refused : std::strerror(errno)));
        return;
    }
    if (!problem.empty()) report(run.side_path, problem);
    saved.erase(std::remove_if(saved.begin(), saved.end(),
                               [&run](const hour_record& r) {
                                   return r.start < history_sane_time ||
                                          (run.newest != INT64_MIN && r.start <= run.newest);
                               }),
                saved.end());
    if (saved.empty()) return;
    run.open = true;
    run.hour = saved.back();
    saved.pop_back();
    for (const hour_record& r : saved) close_hour(run, r);
}

}  // namespace

std::string history_side_path(const std::string& path) {
    return path + ".current";
}

std::string history_forecast_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
           "forecast.txt";
}

history_run::history_run() : state(std::make_unique<history_state>()) {}
history_run::~history_run() = default;

bool start_history(history_run& h, station& s, const history_options& options,
                   std::string& reason) {
    history_state& run = *h.state;
    if (run.started) stop_history(h, *run.st);
    run = history_state{};
    run.st = &s;
    run.options = options;
    run.side_path = history_side_path(options.path);
    run.forecast_path = history_forecast_path(options.path);
    std::vector<hour_record> hours;
    if (!open_history(options.path, hours, reason)) return false;
    run.engine = std::make_unique<forecast::forecaster>(options.forecasts);
    for (const hour_record& r : hours) run.engine->add(r);
    if (!hours.empty()) {
        run.oldest = hours.front().start;
        run.newest = hours.back().start;
    }
    take_up_side(run);
    run.made = run.engine->current();
    run.started = true;
    run.second_offset = s.livesec;
    add_listener(s, history_events, &run);
    const std::int64_t now = clock_now(*s.clock);
    run.last_save = now;
    if (now >= history_sane_time) advance(run, now);
    // Hours a previous run could not append go to the file at once.
    append_pending(run);
    return true;
}

void history_events(void* context, const station& s, const frame_events& events) {
    history_state& run = *static_cast<history_state*>(context);
    if (!run.started) return;
    if (events.mavg)
        run.mid_line = false;
    else if (events.chunk)
        run.mid_line = true;
    // A run whose clock was not set at its start (the replay's before its first frame) covers
    // from its first counted frame on.
    if (run.run_from < 0 && s.starttime >= history_sane_time) advance(run, s.starttime);
    if (events.closed)
        add_second(run, std::int64_t{s.starttime} + run.second_offset, events.second.upl,
                   events.second.dwn);
    run.second_offset = s.livesec;
    const std::int64_t now = clock_now(*s.clock);
    if (now < history_sane_time) return;
    advance(run, now);
    // By the clock now, not the latest second seen, so that a clock set back saves once and
    // then keeps the interval.
    if (now - run.last_save >= run.options.save_interval || now < run.last_save) {
        append_pending(run);
        save(run, run.latest);
        run.last_save = now;
    }
}

void stop_history(history_run& h, station& s) {
    history_state& run = *h.state;
    if (!run.started) return;
    if (s.starttime != 0)
        add_second(run, std::int64_t{s.starttime} + s.livesec, s.uplsecsum, s.dwnsecsum);
    const std::int64_t now = clock_now(*s.clock);
    if (now >= history_sane_time) advance(run, now);
    append_pending(run);
    save(run, run.latest);
    remove_listener(s, history_events, &run);
    run.started = false;
    run.st = nullptr;
    run.made = run.engine->current();
    run.engine.reset();
}

bool history_running(const history_run& h) {
    return h.state->started;
}

const forecast::forecasts* latest_forecasts(const history_run& h) {
    return h.state->made.valid ? &h.state->made : nullptr;
}

const forecast::settings& forecast_settings(const history_run& h) {
    return h.state->options.forecasts;
}

namespace {
// The history of the tests and benchmarks that watch one station.
history_run the_history;
}  // namespace

bool start_history(station& s, const history_options& options, std::string& reason) {
    return start_history(the_history, s, options, reason);
}
void stop_history(station& s) {
    stop_history(the_history, s);
}
bool history_running() {
    return history_running(the_history);
}
const forecast::forecasts* latest_forecasts() {
    return latest_forecasts(the_history);
}
const forecast::settings& forecast_settings() {
    return forecast_settings(the_history);
}

}  // namespace trafcast
