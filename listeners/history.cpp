// history.cpp: a station's hourly history: byte totals per direction by the UTC hour the bytes
// arrived in, with the seconds of each hour the capture ran. The frame side follows the clock
// (the hour in progress, hours closing, a clock that jumps); the file side appends the closed
// hours, saves the hour in progress atomically beside them, cuts the file back, remakes the
// forecasts and saves the forecaster's state, in line or on the worker's thread.
#include "listeners/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "accounting/clock.h"
#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "forecast/history_file.h"
#include "listeners/history_state.h"
#include "listeners/history_worker.h"

namespace trafcast {
namespace {

using forecast::hour_record;

constexpr std::int64_t hour_seconds = 3600;
// The forecaster's state is saved again once it is this far behind the history.
constexpr std::int64_t state_every = 24 * hour_seconds;
// The file may grow this far beyond the days kept before it is cut back, so that it is rewritten
// once a week and not at every hour.
constexpr std::int64_t compact_slack_days = 7;

constexpr std::string_view side_header =
    "# trafcast: hours not yet in the history, the last one the hour in progress";
// The side file's line of the last second the run's clock covered, so that the next run in the
// same hour counts none of it again.
constexpr std::string_view reached_lead = "# the run's clock reached ";

std::int64_t hour_of(std::int64_t t) {
    return t - (t % hour_seconds + hour_seconds) % hour_seconds;
}

std::string utc(std::int64_t t) {
    char text[32];
    forecast::format_utc(text, sizeof text, t);
    return text;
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

// One line on `diagnostics` about the file `name`.
void report(const std::string& name, const std::string& what) {
    std::fprintf(diagnostics, "%s: %s: %s\n", program_name, name.c_str(), what.c_str());
}

// Reads the rest of the open file `fd` into `out`; false with errno set on a read error.
bool read_fd(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The forecaster's state as text and back, where the forecaster can give it: a forecaster
// without them is rebuilt from the history at every start.
template <class F>
std::string engine_state(const F& f) {
    if constexpr (requires { f.state(); })
        return f.state();
    else
        return {};
}
template <class F>
bool engine_restore(F& f, std::string_view blob, std::string& why) {
    if constexpr (requires { f.restore(blob, why); }) {
        return f.restore(blob, why);
    } else {
        (void)f;
        (void)blob;
        why = "this forecaster keeps no state";
        return false;
    }
}

// What the frame side hands the file side: the hours closed since the last time, oldest first,
// and the hour in progress to save, covered up to `reached`.
struct job {
    std::vector<hour_record> closed;
    bool save = false;
    bool final = false;  // the run's end
    hour_record now{};
    std::int64_t reached = 0;  // the last second the run's clock covered
};

// What an hour close made, for the frame side to show.
struct made {
    forecast::forecasts f{};
    std::string console;  // the forecasts' console line, empty for none
};

// What the history's files hold, and their writing. Used by one thread at a time: the frame
// thread while the history starts, then whoever works the hour closes.
struct file_side {
    const history_options* o = nullptr;
    // Its own place, for the thread that writes the files (its console is never used).
    output_place out;
    std::string side_path, state_path, forecast_path;
    std::int64_t newest = INT64_MIN;   // the newest hour in the file
    history_digest digest;             // the hours of the file
    std::uint64_t cut_tried = 0;       // after a cut back failed: the hours there were beyond
    std::vector<hour_record> pending;  // closed hours not yet in the file, oldest first
    std::unique_ptr<forecast::forecaster> engine;
    bool side_failing = false;   // the side file could not be written last time
    bool state_failing = false;  // nor the state file
    // The state file on disk: whether it matches the file's hours, and the last hour it holds.
    bool state_valid = false;
    std::int64_t state_last = INT64_MIN;

    // A closed hour on its way to the file.
    void queue(const hour_record& r) {
        if (pending.size() >= static_cast<std::size_t>(o->days) * 24)
            pending.erase(pending.begin());
        pending.push_back(r);
    }
    // The same, and into the forecaster.
    void take(const hour_record& r) {
        queue(r);
        engine->add(r);
    }

    // Appends the closed hours still pending, oldest first, up to the first that cannot be
    // written (append_to_path has said why); the rest wait for the next time.
    void append_pending() {
        std::size_t done = 0;
        for (; done < pending.size(); ++done) {
            linebuf line;
            put_record(line, pending[done]);
            if (!append_to_path(out, o->path.c_str(), line)) break;
            digest.add(pending[done]);
            newest = pending[done].start;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    }

    // The pending hours and the hour in progress into the side file.
    void save(const job& j) {
        std::string text(side_header);
        text += '\n';
        text += reached_lead;
        text += utc(j.reached);
        text += '\n';
        for (const hour_record& r : pending) put_text_line(text, r);
        put_text_line(text, j.now);
        std::string reason;
        const bool ok = replace_file(side_path, text, reason);
        report_write(ok, side_failing, "save the hour in progress in " + side_path, reason.c_str(),
                     "it is saved again at the next interval");
    }

    // Cuts the file back to the newest hours of the days kept once it holds a week more than
    // that. By the hours it holds, not by the clock: a clock that jumped years ahead never cuts
    // away the months before it. On failure it is tried again a week later.
    void compact() {
        const std::uint64_t keep = std::uint64_t{static_cast<std::uint32_t>(o->days)} * 24;
        if (digest.hours - cut_tried <= keep + compact_slack_days * 24) return;
        std::vector<hour_record> hours;
        std::string problem, reason;
        int fd = -1;
        const char* refused = open_regular_file(o->path.c_str(), O_RDONLY, fd);
        std::FILE* in = refused ? nullptr : ::fdopen(fd, "r");
        if (!refused && !in) ::close(fd);
        bool ok = in && forecast::read_history(in, hours, problem);
        if (in) std::fclose(in);
        if (!ok) reason = refused ? refused : std::strerror(errno);
        if (ok) {
            // The head, then the hours kept; what the reading left out stays out.
            std::string text = forecast::history_head(o->station, o->ipv6);
            history_digest kept;
            const std::size_t from =
                hours.size() > keep ? static_cast<std::size_t>(hours.size() - keep) : 0;
            for (std::size_t i = from; i < hours.size(); ++i) {
                kept.add(hours[i]);
                put_text_line(text, hours[i]);
            }
            ok = replace_file(o->path, text, reason);
            if (ok) {
                digest = kept;
                cut_tried = 0;
                // The state file's hours no longer begin the file's: it is saved again now.
                state_valid = false;
            }
        }
        if (!ok) {
            report(o->path, "cannot be cut back to the days kept: " + reason);
            cut_tried = digest.hours - keep;
        }
    }

    void remake(made& m) {
        const forecast::forecasts& f = engine->current();
        m.f = f;
        if (!f.valid) return;
        // A new or emptied forecast.txt (the first hour close, a rotation) starts with its header.
        struct stat st;
        std::string lines;
        if (::stat(forecast_path.c_str(), &st) != 0 || st.st_size == 0)
            lines = forecast::forecast_file_header;
        forecast::format_forecast_lines(lines, f, o->forecasts);
        for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos;
             at = end + 1) {
            linebuf line;
            line.len = static_cast<unsigned>(std::min<std::size_t>(end - at, sizeof line.text - 1));
            std::memcpy(line.text, lines.data() + at, line.len);
            append_to_path(out, forecast_path.c_str(), line);
        }
        char text[512];
        if (forecast::format_console_line(text, sizeof text, f, o->forecasts) > 0) m.console = text;
    }

    // The forecaster's state into the state file, when the file holds every hour it took in:
    // at an hour close when the state file is none this run can use (a start that rebuilt, a
    // file cut back) or has fallen a day behind, and at the end of the run when it lags at all.
    // A start catches up the hours the history holds past it, so a flash is written with it
    // once a day rather than every hour.
    void write_state(bool at_end) {
        const std::int64_t last = engine->last_hour();
        // A forecaster that has taken in nothing is made again for nothing.
        if (!pending.empty() || last == INT64_MIN) return;
        if (state_valid && (at_end ? last == state_last : last - state_last < state_every)) return;
        const std::string blob = engine_state(*engine);
        if (blob.empty()) return;
        state_head head;
        head.station = o->station;
        head.ipv6 = o->ipv6;
        head.upto = digest;
        std::string reason;
        const bool ok = replace_file(state_path, state_file_text(head, blob), reason);
        report_write(ok, state_failing, "save the forecaster's state in " + state_path,
                     reason.c_str(), "a start rebuilds it from the history");
        if (ok) {
            state_valid = true;
            state_last = last;
        }
    }

    void work(const job& j, made& m, bool& remade) {
        for (const hour_record& r : j.closed) take(r);
        append_pending();
        if (j.save) save(j);
        remade = !j.closed.empty();
        if (remade) {
            compact();
            remake(m);
        }
        if (remade || j.final) write_state(j.final);
    }
};

// The first lines of a history as it was found.
enum class head_kind {
    none,       // no head: the first line is something else
    title,      // the title line, whole
    torn,       // the file is the beginning of a head and nothing more (a power cut)
    swallowed,  // the beginning of the title, then the first hour on the same line
};

// What the reading of a history found.
struct scan {
    std::vector<hour_record> hours;
    head_kind head = head_kind::none;
    hour_record first_hour{};  // the hour of a swallowed title line
    bool station = false, station_damaged = false;
    std::string station_text;  // the second line, as it stands
    std::string mac;
    bool ipv6 = false;
    bool empty = true;
    std::uint64_t lines = 0, bad = 0, first_bad = 0;
    bool torn = false;  // a last line without its newline (not a torn head)
    // The digest of the hours up to and including the hour `wanted`, if the file holds it.
    std::int64_t wanted = INT64_MIN;
    bool found = false;
    history_digest at_wanted;
    history_digest all;
};

// Whether `line` begins with a part of the title and ends with an hour line.
bool swallowed_hour(std::string_view line, hour_record& r) {
    const std::string_view title = forecast::history_title;
    for (std::size_t k = std::min(line.size(), title.size() - 1); k >= 1; --k) {
        if (line.substr(0, k) != title.substr(0, k)) continue;
        if (forecast::parse_history_line(line.data() + k, line.size() - k, r)) return true;
    }
    return false;
}

void read_history_lines(std::FILE* in, scan& s) {
    std::string line;
    const std::string_view title = forecast::history_title;
    int c;
    for (;;) {
        line.clear();
        bool newline = false, long_line = false;
        while ((c = std::getc(in)) != EOF) {
            s.empty = false;
            if (c == '\n') {
                newline = true;
                break;
            }
            // No line of a history is this long: it is kept no further.
            if (line.size() < 512)
                line.push_back(static_cast<char>(c));
            else
                long_line = true;
        }
        if (!newline && line.empty()) break;
        const std::uint64_t number = ++s.lines;
        if (number == 1) {
            if (newline && line == title) {
                s.head = head_kind::title;
                continue;
            }
            if (!newline && !long_line && title.substr(0, line.size()) == line) {
                s.head = head_kind::torn;
                break;
            }
            if (newline && swallowed_hour(line, s.first_hour)) {
                s.head = head_kind::swallowed;
                s.hours.push_back(s.first_hour);
                continue;
            }
        }
        if (!newline) {
            // Being written when the power went: left out.
            s.torn = true;
            break;
        }
        if (number == 2 && s.head == head_kind::title) {
            s.station_text = line;
            s.station = forecast::parse_station_line(line, s.mac, s.ipv6, s.station_damaged);
            if (s.station || s.station_damaged) continue;
        }
        if (line.empty() || line[0] == '#') continue;
        hour_record r;
        if (long_line || !forecast::parse_history_line(line.data(), line.size(), r) ||
            (!s.hours.empty() && r.start <= s.hours.back().start)) {
            if (!s.bad++) s.first_bad = number;
            continue;
        }
        s.hours.push_back(r);
    }
    for (const hour_record& r : s.hours) {
        s.all.add(r);
        if (r.start == s.wanted) {
            s.found = true;
            s.at_wanted = s.all;
        }
    }
}

// The report of what the reading left out, empty for nothing.
std::string problems(const scan& s) {
    char text[160] = "";
    if (s.bad && s.torn)
        std::snprintf(text, sizeof text,
                      "%llu malformed line(s) left out (the first is line %llu), and a torn last "
                      "line (line %llu)",
                      static_cast<unsigned long long>(s.bad),
                      static_cast<unsigned long long>(s.first_bad),
                      static_cast<unsigned long long>(s.lines));
    else if (s.bad)
        std::snprintf(text, sizeof text, "%llu malformed line(s) left out (the first is line %llu)",
                      static_cast<unsigned long long>(s.bad),
                      static_cast<unsigned long long>(s.first_bad));
    else if (s.torn)
        std::snprintf(text, sizeof text, "a torn last line left out (line %llu)",
                      static_cast<unsigned long long>(s.lines));
    return text;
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

// "IPv4 only" or "IPv4 and IPv6", as the station line says it.
const char* families(bool ipv6) {
    return ipv6 ? "IPv4 and IPv6" : "IPv4 only";
}

// Makes the directory `dir` and the one it is in when they are missing.
void make_directories(const std::string& dir) {
    const std::size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) ::mkdir(dir.substr(0, slash).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The station a history's second line names, or "" (none, or the file cannot be read).
std::string station_named(const std::string& path) {
    std::string text;
    int fd = -1;
    if (open_regular_file(path.c_str(), O_RDONLY, fd) != nullptr) return "";
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return "";
    text.assign(buf, static_cast<std::size_t>(n));
    const std::size_t first = text.find('\n');
    if (first == std::string::npos) return "";
    const std::size_t second = text.find('\n', first + 1);
    std::string mac;
    bool ipv6 = false, damaged = false;
    const std::string_view line(text.data() + first + 1,
                                (second == std::string::npos ? text.size() : second) - first - 1);
    return forecast::parse_station_line(line, mac, ipv6, damaged) ? mac : damaged ? "?" : "";
}

// Moves the history a directory held for its one station (o.former_path) to o.path, the
// station's own, with what lies beside it: side files first and the history last, so that a
// start cut short moves the rest the next time. Nothing moves when the station's history is
// there already or the former one names another station.
void move_former_history(const history_options& o) {
    struct stat st;
    if (::lstat(o.path.c_str(), &st) == 0 || ::lstat(o.former_path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return;
    const std::string named = station_named(o.former_path);
    if (!named.empty() && named != o.station) return;
    const std::string from_dir = directory_of(o.former_path), to_dir = directory_of(o.path);
    std::vector<std::pair<std::string, std::string>> moves;
    for (const char* side : {".current", ".state"})
        moves.push_back({o.former_path + side, o.path + side});
    // forecast.txt and what logrotate made of it (forecast.txt.1, forecast.txt.2.gz, ...).
    if (DIR* d = ::opendir(from_dir.empty() ? "." : from_dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "forecast.txt" || (name.rfind("forecast.txt.", 0) == 0 &&
                                           name.size() > 13 && name[13] >= '0' && name[13] <= '9'))
                moves.push_back({from_dir + name, to_dir + name});
        }
        ::closedir(d);
    }
    moves.push_back({o.former_path, o.path});
    for (const auto& [from, to] : moves) {
        if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::lstat(to.c_str(), &st) == 0)
            continue;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            report(from, std::string("cannot be moved to ") + to + ": " + std::strerror(errno));
            return;
        }
    }
    report(o.former_path, "moved to " + o.path +
                              " with its side files and forecasts: a directory holds a history "
                              "per station now");
}

}  // namespace

struct history_run::impl {
    history_options o;
    output_place* console_out = nullptr;  // the station's console, for the forecasts' line
    history_worker* worker = nullptr;
    std::unique_ptr<history_worker> own_worker;
    file_side files;
    int lock_fd = -1;
    bool started = false;

    // The hours, as the clock goes.
    std::int64_t resume = INT64_MIN;  // the first hour that may open: hours only go forward
    bool behind = false;              // a clock held behind the history: nothing counts before
    bool open = false;                // whether `hour` is the hour in progress
    hour_record hour{};               // its totals; seconds: covered by earlier runs
    std::vector<hour_record> closed;  // closed since the last job, oldest first

    // The clock. `last` is the latest second the history followed, at the start the end of
    // what it holds; the run's clock covered the seconds [from, to).
    bool have_last = false;
    std::int64_t last = 0;
    std::int64_t from = -1, to = -1;
    std::int64_t earlier = INT64_MIN;  // what earlier runs covered ends here
    std::int64_t last_save = 0;
    // A clock that jumped, followed once it has held: its first and latest second, and the
    // bytes counted meanwhile by hour.
    struct {
        bool active = false;
        std::int64_t first = 0, latest = 0;
        std::vector<hour_record> hours;
    } jump;

    // Telling the frames' seconds apart: the offset of the second being accumulated.
    std::int32_t offset = 0;
    std::int64_t latest_now = 0;  // the clock at the latest frame
    bool seen_start = false;
    bool mid_line = false;  // a chunk tick opened a console line no moving-average tick closed

    forecast::forecasts made_now{};  // the latest forecasts shown
    // What the worker made and the frame side has not shown yet.
    std::mutex box_mutex;
    std::vector<made> box;
    std::atomic<bool> box_full{false};

    std::uint32_t covered(std::int64_t start, std::uint32_t before) const {
        std::int64_t total = before;
        if (from >= 0) {
            const std::int64_t a = std::max(from, start);
            const std::int64_t b = std::min(to, start + hour_seconds);
            if (b > a) total += b - a;
        }
        return static_cast<std::uint32_t>(std::min(total, hour_seconds));
    }

    void open_hour(std::int64_t start) {
        open = true;
        hour = hour_record{};
        hour.start = start;
    }

    void close_open_hour() {
        hour_record done = hour;
        done.seconds = covered(done.start, done.seconds);
        closed.push_back(done);
        resume = done.start + hour_seconds;
        open = false;
    }

    // The history follows the clock to `t`: every hour before t's is closed, the quiet hours the
    // run covered between the last one and t's closed as zeros, the hours it did not run left
    // out. The hour in progress never moves back: a clock set back leaves it where it was.
    void advance(std::int64_t t) {
        const std::int64_t now = hour_of(t);
        if (behind) {
            if (now < resume) return;
            behind = false;
        }
        if (!open) {
            open_hour(std::max(now, resume));
            return;
        }
        if (now <= hour.start) return;
        const std::int64_t after = hour.start + hour_seconds;
        close_open_hour();
        for (std::int64_t y = after; y < now; y += hour_seconds) {
            if (from >= y + hour_seconds) continue;  // not running then: missing
            hour_record quiet{};
            quiet.start = y;
            quiet.seconds = covered(y, 0);
            closed.push_back(quiet);
        }
        open_hour(now);
    }

    bool in_line(std::int64_t t) const {
        return !have_last || (t <= last + clock_jump_seconds && t >= hour_of(last) - hour_seconds);
    }

    void follow(std::int64_t t, bool frame) {
        last = have_last ? std::max(last, t) : t;
        have_last = true;
        if (from < 0) from = to = std::max(t, earlier);
        to = std::max(to, frame ? t + 1 : t);
        advance(t);
    }

    // The jump did not hold: what was counted meanwhile goes to the hour in progress.
    void drop_jump() {
        if (open)
            for (const hour_record& r : jump.hours) {
                hour.up += r.up;
                hour.down += r.down;
            }
        jump.active = false;
        jump.hours.clear();
    }

    // The jump held: the hour in progress closes as the old clock left it, and the history goes
    // on from the new clock; hours before the history's end are not counted.
    void take_jump() {
        const bool ahead = jump.first > last;
        const std::string was = utc(last), now = utc(jump.first);
        if (open) close_open_hour();
        from = jump.first;
        to = jump.latest + 1;
        earlier = INT64_MIN;
        last = jump.latest;
        have_last = true;
        std::vector<hour_record> hours = std::move(jump.hours);
        jump.active = false;
        jump.hours.clear();
        const std::string held = std::to_string(clock_hold_seconds / 60) + " minutes";
        if (ahead || resume == INT64_MIN || hour_of(last) >= resume) {
            behind = false;
            std::sort(hours.begin(), hours.end(),
                      [](const hour_record& a, const hour_record& b) { return a.start < b.start; });
            for (const hour_record& r : hours) {
                advance(r.start);
                hour.up += r.up;
                hour.down += r.down;
            }
            advance(last);
            report(o.path, "the clock went from " + was + " to " + now + " and held for " + held +
                               ": the history goes on from " + now + ", without the hours between");
        } else {
            behind = true;
            report(o.path, "the clock went back from " + was + " to " + now +
                               ", before the history's last hour, and held for " + held +
                               ": the history goes on at " + utc(resume) +
                               ", the hours until then not counted");
        }
    }

    enum class bucket { hour, jump, none };

    // The clock reads `t` (a frame's second when `frame`): followed, or held apart as a jump
    // until it has held. Says where bytes counted at `t` go.
    bucket reading(std::int64_t t, bool frame) {
        if (t < history_sane_time) return open ? bucket::hour : bucket::none;
        if (in_line(t)) {
            follow(t, frame);
            if (jump.active) drop_jump();
            return open ? bucket::hour : bucket::none;
        }
        const bool with_jump = jump.active && t <= jump.latest + clock_jump_seconds &&
                               t >= hour_of(jump.latest) - hour_seconds;
        if (jump.active && !with_jump) drop_jump();
        if (!jump.active) {
            jump.active = true;
            jump.first = jump.latest = t;
        }
        jump.latest = std::max(jump.latest, t);
        if (jump.latest - jump.first < clock_hold_seconds) return bucket::jump;
        take_jump();
        return open ? bucket::hour : bucket::none;
    }

    void add_bytes(bucket b, std::int64_t t, std::int32_t upl, std::int32_t dwn) {
        const std::uint64_t up = upl > 0 ? static_cast<std::uint64_t>(upl) : 0;
        const std::uint64_t down = dwn > 0 ? static_cast<std::uint64_t>(dwn) : 0;
        if (b == bucket::hour) {
            hour.up += up;
            hour.down += down;
        } else if (b == bucket::jump) {
            const std::int64_t h = hour_of(t);
            auto it = std::find_if(jump.hours.begin(), jump.hours.end(),
                                   [&](const hour_record& r) { return r.start == h; });
            if (it == jump.hours.end()) {
                jump.hours.push_back(hour_record{});
                it = jump.hours.end() - 1;
                it->start = h;
            }
            it->up += up;
            it->down += down;
        }
    }

    // A second's bytes at clock second `t`.
    void add_second(std::int64_t t, std::int32_t upl, std::int32_t dwn) {
        add_bytes(reading(t, true), t, upl, dwn);
    }

    // Shows what an hour close made: the forecasts for the metrics file, their console line a
    // line of its own, also amid the chunk lines before the first moving-average tick.
    void show(const made& m) {
        made_now = m.f;
        if (m.console.empty()) return;
        if (console_out == nullptr) return;
        put_console(*console_out, "%s%s\n", mid_line ? "\n" : "", m.console.c_str());
        flush_console(*console_out);
        mid_line = false;
    }

    void take_box() {
        if (!box_full.load(std::memory_order_acquire)) return;
        std::vector<made> done;
        {
            std::lock_guard<std::mutex> lock(box_mutex);
            done.swap(box);
            box_full.store(false, std::memory_order_relaxed);
        }
        for (const made& m : done) show(m);
    }

    // Hands the hours closed since the last time, and the hour in progress when `save`, to the
    // file side.
    void hand_over(bool save, bool final = false) {
        job j;
        j.closed.swap(closed);
        j.final = final;
        j.save = save && open;
        if (j.save) {
            j.now = hour;
            j.now.seconds = covered(hour.start, hour.seconds);
            j.reached = to > 0 ? to - 1 : 0;
        }
        history_worker* w = worker ? worker : own_worker.get();
        if (w == nullptr) {
            made m;
            bool remade = false;
            files.work(j, m, remade);
            if (remade) show(m);
            return;
        }
        w->post([this, j = std::move(j)] {
            made m;
            bool remade = false;
            files.work(j, m, remade);
            if (!remade) return;
            std::lock_guard<std::mutex> lock(box_mutex);
            box.push_back(std::move(m));
            box_full.store(true, std::memory_order_release);
        });
    }

    void settle() {
        history_worker* w = worker ? worker : own_worker.get();
        if (w) w->drain();
        take_box();
    }

    bool lock(std::string& reason);
    bool open_file(std::string& reason, const state_head* state, scan& s);
    void take_up_side();
    bool restore(const scan& s, const state_head& head, std::string_view blob);
    void make_forecaster(const scan& s, bool have_state, const state_head& head,
                         std::string_view blob, const std::string& why);
};

// Makes the forecaster: restored from the state file when that matches the history, else
// rebuilt from the history's hours; then the hours the previous run could not append, which go
// to the file now. Runs on the side that works the hour closes.
void history_run::impl::make_forecaster(const scan& s, bool have_state, const state_head& head,
                                        std::string_view blob, const std::string& why) {
    files.engine = std::make_unique<forecast::forecaster>(o.forecasts);
    bool restored = false;
    if (have_state)
        restored = restore(s, head, blob);
    else if (!why.empty())
        report(files.state_path,
               "not used: " + why + "; the forecaster is rebuilt from the history");
    if (!restored)
        for (const hour_record& h : s.hours) files.engine->add(h);
    for (const hour_record& h : files.pending) files.engine->add(h);
    files.append_pending();
}

// The lock: held on "HISTORY.lock" for as long as the run goes, so that a second monitor on
// the same history stops at its start. A lock file rather than the history itself, which is
// replaced whole when it is cut back.
bool history_run::impl::lock(std::string& reason) {
    const std::string name = history_lock_path(o.path);
    const char* refused = open_regular_file(name.c_str(), O_RDONLY | O_CREAT, lock_fd);
    if (refused) {
        // No directory to hold it: the history's own name says it best.
        reason =
            (std::strcmp(refused, std::strerror(ENOENT)) == 0 ? o.path : name) + ": " + refused;
        lock_fd = -1;
        return false;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    ::close(lock_fd);
    lock_fd = -1;
    reason = err == EWOULDBLOCK ? o.path + ": in use by another trafcast (" + name + " is locked)"
                                : name + ": cannot be locked: " + std::strerror(err);
    return false;
}

// Opens the history: creates it with its head when missing, reads it, and makes its head name
// the station (adopting a file of before that named none, mending a torn head). Refuses what is
// not a history, or another station's, and leaves it as it is.
bool history_run::impl::open_file(std::string& reason, const state_head* state, scan& s) {
    const std::string& path = o.path;
    struct stat st;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        reason = path + ": not a regular file";
        return false;
    }
    if (!exists || st.st_size == 0) {
        // A new history is whole or absent: written beside it and renamed into place.
        if (!replace_file(path, forecast::history_head(o.station, o.ipv6), reason)) {
            reason = path + ": " + reason;
            return false;
        }
    }
    // Opened for writing, as every append will be, so that a history those could not write
    // (a file without write permission) is refused now rather than losing every hour.
    int fd = -1;
    if (const char* refused = open_regular_file(path.c_str(), O_RDWR, fd)) {
        reason = path + ": " + refused;
        return false;
    }
    std::FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        reason = path + ": cannot be read: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (state) s.wanted = state->upto.last;
    read_history_lines(in, s);
    const bool read_failed = std::ferror(in);
    const int read_errno = errno;
    std::fclose(in);
    if (read_failed) {
        reason = path + ": cannot be read: " + std::strerror(read_errno);
        return false;
    }
    if (s.head == head_kind::none && s.hours.empty()) {
        reason = path + ": not a history file (no header line and no hour line)";
        return false;
    }
    if (s.station_damaged) {
        reason = path + ": the station line cannot be read: \"" + s.station_text + "\"";
        return false;
    }
    if (s.station && s.mac != o.station) {
        reason = path + ": the history of the station " + s.mac + ", not of " + o.station +
                 "; give each station a history of its own";
        return false;
    }
    if (s.station && s.ipv6 != o.ipv6) {
        reason = path + ": kept with " + families(s.ipv6) + " counted, this run counts " +
                 families(o.ipv6) + (o.ipv6 ? " (--ipv6)" : " (no --ipv6)") +
                 "; run it as the history was kept, or give another history";
        return false;
    }

    // What is written from here on is a history's.
    std::string said = problems(s);
    if (s.head != head_kind::title || !s.station) {
        std::string text;
        if (!read_whole_file(path, text)) {
            reason = path + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        // A torn last line is not carried into the new text.
        if (s.torn) text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        const std::string head = forecast::history_head(o.station, o.ipv6);
        std::string what;
        switch (s.head) {
            case head_kind::title:  // a history of before that named no station
                text = head + text.substr(text.find('\n') + 1);
                what = "the history of " + o.station + " (" + families(o.ipv6) +
                       ") from now on: its header says so";
                break;
            case head_kind::torn:
                text = head;
                what = "a torn header, rebuilt";
                break;
            case head_kind::swallowed: {
                // The first hour was appended to a torn title line: it gets a line of its own.
                const std::size_t nl = text.find('\n');
                std::string line = head;
                put_text_line(line, s.first_hour);
                text = line + (nl == std::string::npos ? std::string() : text.substr(nl + 1));
                what = "a torn header, rebuilt, with the hour that followed it";
                break;
            }
            case head_kind::none:
                text = head + text;
                what = "no header, one added: the history of " + o.station + " (" +
                       families(o.ipv6) + ")";
                break;
        }
        std::string why;
        if (replace_file(path, text, why)) {
            said = said.empty() ? what : what + "; " + said;
            s.torn = false;
        } else if (s.head == head_kind::torn || s.head == head_kind::swallowed) {
            // Lines appended to a torn header would run into it.
            reason = path + ": a torn header, which cannot be rebuilt: " + why;
            return false;
        } else {
            // Its hours are sound: they go on, and the next start names the station.
            const std::string cannot = "cannot name its station in its header: " + why;
            said = said.empty() ? cannot : cannot + "; " + said;
        }
    }
    if (s.torn) {
        std::string why;
        if (cut_torn_line(path, why))
            said += ", cut off";
        else
            said += ", cannot be cut off: " + why;
    }
    if (!said.empty()) report(path, said);
    return true;
}

// Takes up what the previous run saved: closed hours it could not append and the hour it was
// in, covered up to the second it reached. What the history already holds (a stop between the
// append and the save) is dropped.
void history_run::impl::take_up_side() {
    struct stat st;
    if (::lstat(files.side_path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) {
        report(files.side_path, "not a regular file, left alone");
        // The saves are refused alike: this line says it for them until one succeeds.
        files.side_failing = true;
        return;
    }
    int fd = -1;
    std::string text;
    const char* refused = open_regular_file(files.side_path.c_str(), O_RDONLY, fd);
    const bool ok = !refused && read_fd(fd, text);
    if (!refused) ::close(fd);
    if (!ok) {
        report(files.side_path,
               std::string("cannot be read: ") + (refused ? refused : std::strerror(errno)));
        return;
    }
    std::vector<hour_record> saved;
    std::int64_t reached = INT64_MIN;
    std::uint64_t bad = 0, first_bad = 0, number = 0;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string_view line(text.data() + at, nl - at);
        ++number;
        hour_record r;
        if (line.substr(0, reached_lead.size()) == reached_lead) {
            const std::string when = std::string(line.substr(reached_lead.size()));
            // A second of the clock: the hour's line of it, as its minutes and seconds.
            if (when.size() == 20 && forecast::parse_history_line(
                                         (when.substr(0, 14) + "00:00Z 0 0 0").c_str(), 26, r)) {
                const int mi = (when[14] - '0') * 10 + (when[15] - '0');
                const int se = (when[17] - '0') * 10 + (when[18] - '0');
                if (when[13] == ':' && when[16] == ':' && mi >= 0 && mi < 60 && se >= 0 && se < 60)
                    reached = r.start + mi * 60 + se;
            }
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (!forecast::parse_history_line(line.data(), line.size(), r) ||
            (!saved.empty() && r.start <= saved.back().start)) {
            if (!bad++) first_bad = number;
            continue;
        }
        saved.push_back(r);
    }
    if (bad)
        report(files.side_path, std::to_string(bad) +
                                    " malformed line(s) left out (the first is line " +
                                    std::to_string(first_bad) + ")");
    saved.erase(std::remove_if(saved.begin(), saved.end(),
                               [&](const hour_record& r) {
                                   return r.start < history_sane_time ||
                                          (files.newest != INT64_MIN && r.start <= files.newest);
                               }),
                saved.end());
    if (reached != INT64_MIN) {
        last = have_last ? std::max(last, reached) : reached;
        have_last = true;
    }
    if (saved.empty()) return;
    open = true;
    hour = saved.back();
    saved.pop_back();
    if (reached != INT64_MIN && hour_of(reached) == hour.start) earlier = reached + 1;
    // The forecaster takes them in once it is made (make_forecaster).
    for (const hour_record& r : saved) files.queue(r);
}

// Takes the forecaster up from the state file when it matches the history; false when it must
// be rebuilt, after one line saying why.
bool history_run::impl::restore(const scan& s, const state_head& head, std::string_view blob) {
    std::string why;
    if (head.station != o.station || head.ipv6 != o.ipv6)
        why = "the state of another station's history (" + head.station + ", " +
              families(head.ipv6) + ")";
    else if (head.upto.hours == 0 ? !(head.upto == history_digest{})
                                  : !s.found || !(s.at_wanted == head.upto))
        why = "it does not match the history (it was made up to " + utc(head.upto.last) + ")";
    else if (!engine_restore(*files.engine, blob, why))
        why = "the forecaster's state: " + why;
    else if (files.engine->last_hour() != (head.upto.hours ? head.upto.last : INT64_MIN))
        why = "the forecaster's state ends at another hour than its head says";
    if (!why.empty()) {
        report(files.state_path,
               "not used: " + why + "; the forecaster is rebuilt from the history");
        files.engine = std::make_unique<forecast::forecaster>(o.forecasts);
        return false;
    }
    // The hours the history gained after the state was saved.
    for (const hour_record& r : s.hours)
        if (r.start > head.upto.last) files.engine->add(r);
    files.state_valid = true;
    files.state_last = head.upto.hours ? head.upto.last : INT64_MIN;
    return true;
}

history_run::history_run() : p_(std::make_unique<impl>()) {}

history_run::~history_run() {
    // The station may be gone already (a history of the process's end): no console line then.
    p_->console_out = nullptr;
    if (p_->started) stop(p_->latest_now, 0, 0, 0, 0);
    if (p_->lock_fd >= 0) ::close(p_->lock_fd);
}

bool history_run::start(const history_options& options, std::int64_t now, std::string& reason,
                        output_place* console_out, history_worker* worker, bool forecaster_later) {
    if (p_->started) {
        reason = p_->o.path + ": already started";
        return false;
    }
    // A fresh state for every start; the forecasts of the run before stay until then.
    p_ = std::make_unique<impl>();
    impl& r = *p_;
    r.o = options;
    r.console_out = console_out;
    r.worker = worker;
    file_side& f = r.files;
    f.o = &r.o;
    f.side_path = history_side_path(r.o.path);
    f.state_path = history_state_path(r.o.path);
    f.forecast_path = history_forecast_path(r.o.path);
    std::string mac;
    bool ipv6 = false, damaged = false;
    if (!forecast::parse_station_line(forecast::station_line(r.o.station, false), mac, ipv6,
                                      damaged)) {
        reason = r.o.path + ": no station to keep it for";
        return false;
    }
    r.o.station = mac;
    if (r.o.make_directory) make_directories(directory_of(r.o.path));
    if (!r.o.former_path.empty()) move_former_history(r.o);

    struct stat st;
    if (::lstat(r.o.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        reason = r.o.path + ": not a regular file";
        return false;
    }
    if (!r.lock(reason)) return false;

    // The state file first, to know which hour of the history it claims to reach.
    state_head head;
    std::string state_text, why;
    std::string_view blob;
    bool have_state = false;
    if (::lstat(f.state_path.c_str(), &st) == 0) {
        int fd = -1;
        const char* refused = open_regular_file(f.state_path.c_str(), O_RDONLY, fd);
        const bool read = !refused && read_fd(fd, state_text);
        if (!refused) ::close(fd);
        if (!read)
            why = std::string("cannot be read: ") + (refused ? refused : std::strerror(errno));
        else
            have_state = read_state_file(state_text, head, blob, why);
    }

    scan s;
    if (!r.open_file(reason, have_state ? &head : nullptr, s)) {
        ::close(r.lock_fd);
        r.lock_fd = -1;
        return false;
    }
    if (!s.hours.empty()) f.newest = s.hours.back().start;
    f.digest = s.all;

    // The history's end: the newest hour's last second, or the second the side file reached.
    if (f.newest != INT64_MIN) {
        r.have_last = true;
        r.last = f.newest + hour_seconds - 1;
        r.resume = f.newest + hour_seconds;
    }
    r.take_up_side();
    if (!f.pending.empty()) r.resume = std::max(r.resume, f.pending.back().start + hour_seconds);
    if (r.open) r.resume = std::max(r.resume, r.hour.start + hour_seconds);
    if (r.o.background && r.worker == nullptr) r.own_worker = std::make_unique<history_worker>();
    history_worker* w = r.worker ? r.worker : r.own_worker.get();
    if (forecaster_later && w != nullptr) {
        // Made on the worker, ahead of every hour close; its forecasts follow at a frame.
        const std::size_t blob_at =
            blob.empty() ? 0 : static_cast<std::size_t>(blob.data() - state_text.data());
        w->post(
            [&r, s = std::move(s), have_state, head, text = std::move(state_text), blob_at, why] {
                r.make_forecaster(
                    s, have_state, head,
                    have_state ? std::string_view(text).substr(blob_at) : std::string_view(), why);
                made m;
                m.f = r.files.engine->current();
                std::lock_guard<std::mutex> lock(r.box_mutex);
                r.box.push_back(std::move(m));
                r.box_full.store(true, std::memory_order_release);
            });
    } else {
        r.make_forecaster(s, have_state, head, blob, why);
        r.made_now = f.engine->current();
    }
    r.started = true;
    r.offset = 0;
    r.seen_start = false;
    r.last_save = r.latest_now = now;
    if (now >= history_sane_time) {
        r.reading(now, false);
        if (!r.closed.empty()) r.hand_over(true);
    }
    return true;
}

void history_run::events(const frame_events& events, std::int32_t start_second,
                         std::int32_t second_offset, std::int64_t now) {
    impl& r = *p_;
    if (!r.started) return;
    // What this frame's ticks left on the console first: a chunk tick may have just begun a
    // line, which what the worker made must not be written onto the end of.
    if (events.mavg)
        r.mid_line = false;
    else if (events.chunk)
        r.mid_line = true;
    r.take_box();
    // A run whose clock was not set at its start (the replay's before its first frame) covers
    // from its first counted frame on.
    if (!r.seen_start && start_second >= history_sane_time) {
        r.seen_start = true;
        r.reading(start_second, true);
    }
    if (events.closed)
        r.add_second(std::int64_t{start_second} + r.offset, events.second.upl, events.second.dwn);
    r.offset = second_offset;
    r.latest_now = now;
    bool followed = false;
    if (now >= history_sane_time) followed = r.reading(now, true) != impl::bucket::jump;
    if (!r.closed.empty()) {
        r.hand_over(true);
        r.last_save = now;
    } else if (followed && (now - r.last_save >= r.o.save_interval || now < r.last_save)) {
        // By the clock now, not the latest second seen, so that a clock set back saves once and
        // then keeps the interval.
        r.hand_over(true);
        r.last_save = now;
    }
}

void history_run::stop(std::int64_t now, std::int32_t start_second, std::int32_t second_offset,
                       std::int32_t upl, std::int32_t dwn) {
    impl& r = *p_;
    if (!r.started) return;
    r.take_box();
    if (start_second != 0) r.add_second(std::int64_t{start_second} + second_offset, upl, dwn);
    if (now >= history_sane_time) r.reading(now, false);
    if (r.jump.active) r.drop_jump();
    r.hand_over(true, true);
    r.settle();
    r.own_worker.reset();
    r.started = false;
    r.made_now = r.files.engine->current();
    r.files.engine.reset();
    ::close(r.lock_fd);
    r.lock_fd = -1;
}

bool history_run::running() const {
    return p_->started;
}

const forecast::forecasts* history_run::latest_forecasts() const {
    return p_->made_now.valid ? &p_->made_now : nullptr;
}

const forecast::forecast_settings& history_run::forecast_settings() const {
    return p_->o.forecasts;
}

void history_run::settle() {
    p_->settle();
}

bool history_is_directory(const std::string& path) {
    struct stat st;
    return (!path.empty() && path.back() == '/') ||
           (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string station_history_path(const std::string& path, const std::string& mac) {
    if (!history_is_directory(path)) return path;
    return path + (path.back() == '/' ? "" : "/") + mac + "/history.txt";
}

std::string former_history_path(const std::string& path) {
    return path + (!path.empty() && path.back() == '/' ? "" : "/") + "history.txt";
}

const char* history_path_refused(const std::string& path, std::size_t stations) {
    if (stations <= 1 || history_is_directory(path)) return nullptr;
    return "a file: with several stations give a directory (ending in /), each station's "
           "history is DIR/MAC/history.txt";
}

std::string history_side_path(const std::string& path) {
    return path + ".current";
}

std::string history_state_path(const std::string& path) {
    return path + ".state";
}

std::string history_lock_path(const std::string& path) {
    return path + ".lock";
}

std::string history_forecast_path(const std::string& path) {
    return directory_of(path) + "forecast.txt";
}

namespace {

// The station's address as the history names it: lower case, with colons.
std::string mac_of(const station& s) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", s.mac[0], s.mac[1], s.mac[2],
                  s.mac[3], s.mac[4], s.mac[5]);
    return text;
}

}  // namespace

const forecast::forecasts* latest_forecasts(const history_run& run) {
    return run.latest_forecasts();
}

const forecast::forecast_settings& forecast_settings(const history_run& run) {
    return run.forecast_settings();
}

void history_listen(void* context, const station& s, const frame_events& events) {
    static_cast<history_run*>(context)->events(events, s.starttime, s.livesec, clock_now(*s.clock));
}

bool start_history(history_run& run, station& s, const history_options& options,
                   std::string& reason, history_worker* worker, bool forecaster_later) {
    history_options o = options;
    o.station = mac_of(s);
    o.ipv6 = s.config->ipv6;
    if (!run.start(o, clock_now(*s.clock), reason, &s.out, worker, forecaster_later)) return false;
    if (!add_listener(s, history_listen, &run)) {
        run.stop(clock_now(*s.clock), 0, 0, 0, 0);
        reason = o.path + ": the station has no room for another listener";
        return false;
    }
    return true;
}

void stop_history(history_run& run, station& s) {
    if (!run.running()) return;
    remove_listener(s, history_listen, &run);
    run.stop(clock_now(*s.clock), s.starttime, s.livesec, s.uplsecsum, s.dwnsecsum);
}

}  // namespace trafcast
