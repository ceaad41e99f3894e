// pipeline_test.cpp: scripted runs through packet_save with a driven clock, checked against
// values worked out by hand and, over whole runs, against a reference model that derives every
// report line from the formulas of the chunk, indicator and estimation steps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::clk;
using test::st;

using i64 = std::int64_t;

// ---------------------------------------------------------------------------------------------
// Reference model. It keeps its own history as plain lists instead of the shared series: the
// seconds in key order, one chunk per boundary that had its tick, and per moving-average tick
// the two records the program stores (the Bollinger copy and the estimation copy). The walks
// over the series become sums over whatever that history holds, sparse or not, and every
// lookup takes the lowest key at or above its start, the first stored among equal keys.
//
// Its schedule keeps the next due offset of each kind. With a positive chunk length a kind fires
// at the first frame whose offset has reached its due offset, for the boundary at or below that
// offset, and is next due one chunk after that boundary; a negative due offset is never reached.
// With a negative chunk length a kind fires only on the exact due offset, which then moves one
// chunk on.

i64 clamp32(i64 v) {
    return std::clamp<i64>(v, -2147483648LL, 2147483647LL);
}

i64 dbl_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483648LL;
    return static_cast<i64>(std::trunc(v));
}

std::string num(i64 v) {
    return std::to_string(v);
}

std::string num(double v) {
    if (std::isnan(v)) return "nan";
    std::ostringstream out;
    out << v;  // the stream's default: general format, six significant digits
    return out.str();
}

// One direction of an indicator record.
struct Side {
    i64 sma = 0, ema = 0, k = 0, d = 0;
    double sqdev = 0.0;
    i64 sd = 0, hi = 0, lo = 0;
    i64 extr = 0, kest = 0, pkest = 0, kvest = 0, pkvest = 0, kavg = 0, kvavg = 0, est = 0;
    double extrerr = 0.0, kavgerr = 0.0, kvavgerr = 0.0, esterr = 0.0;
};
struct Record {
    Side side[2];  // 0 upload, 1 download
};

struct ChunkSide {
    i64 last, min, max, avg;
};

class Model {
  public:
    explicit Model(const test::settings& s) : set(s) {}

    std::vector<std::string> alltrafic, zintr, data, estim;
    std::string console;

    // One counted frame; `first` is the clock's first reading of the call when it differs
    // from `now` (it matters only to the very first frame, which starts the clock with it).
    void frame(i64 now, i64 bytes, bool upload, i64 first = -1) {
        const int dir = upload ? 0 : 1;
        if (start == 0) {
            start = first >= 0 ? first : now;
            console += "starttime " + num(start) + " \n";
            due[0] = set.chunkint;
            due[1] = set.stochint * set.chunkint;
            due[2] = set.mavgint * set.chunkint;
        }
        const i64 off = now - start;
        if (off !=
            live) {  // the first frame of a second closes the one before, and counts in its own
            alltrafic.push_back(num(live) + " " + num(total[1]) + " " + num(total[0]));
            Second closed{off, {total[0], total[1]}};
            seconds.insert(
                std::upper_bound(seconds.begin(), seconds.end(), closed,
                                 [](const Second& a, const Second& b) { return a.key < b.key; }),
                closed);
            live = off;
            total[0] = total[1] = 0;
        }
        total[dir] += bytes;
        for (int kind = 0; kind < 3; ++kind) {
            i64 b = 0;
            if (set.chunkint > 0) {
                if (due[kind] < 0 || off < due[kind]) continue;
                b = off - off % set.chunkint;
                if (off != due[kind]) ++late[kind];
                due[kind] = b + set.chunkint;
            } else {
                if (off != due[kind]) continue;
                b = off;
                due[kind] += set.chunkint;
            }
            ++fired[kind];
            if (kind == 0) chunk(b);
            if (kind == 1) stochastic(b / set.chunkint);
            if (kind == 2) moving_average_tick(b / set.chunkint);
        }
    }

    // Ticks fired and late ticks: chunk, stochastic, moving average.
    i64 fired[3] = {0, 0, 0}, late[3] = {0, 0, 0};

  private:
    struct Second {
        i64 key;
        i64 bytes[2];
    };
    struct Tick {
        i64 key;
        Record bollinger, estimation;
    };

    const test::settings set;
    i64 start = 0, live = 0;
    i64 due[3] = {0, 0, 0};
    i64 total[2] = {0, 0};
    std::vector<Second> seconds;  // in key order, equal keys in the order they came
    std::map<i64, ChunkSide[2]> chunks;
    std::vector<Tick> ticks;  // in the order they fired
    Record w;                 // the working record

    // The tick with the lowest key at or above `from` (the first of equal keys), or none.
    const Tick* lowest_from(i64 from) const {
        const Tick* found = nullptr;
        for (const auto& tick : ticks)
            if (tick.key >= from && (!found || tick.key < found->key)) found = &tick;
        return found;
    }

    void chunk(i64 t) {
        ChunkSide made[2];
        for (int dir = 0; dir < 2; ++dir) {
            i64 last = 0, min = 100000000, max = 0, sum = 0, count = 0;
            auto from = std::lower_bound(seconds.begin(), seconds.end(), t - set.chunkint,
                                         [](const Second& sec, i64 key) { return sec.key < key; });
            for (auto it = from; it != seconds.end(); ++it) {
                const Second& s = *it;
                last = s.bytes[dir];
                min = std::min(min, s.bytes[dir]);
                max = std::max(max, s.bytes[dir]);
                sum += s.bytes[dir];
                ++count;
            }
            made[dir] = {last, min, max, count == 0 ? 0 : sum / count};
        }
        console += "Cas " + num(t) + "\xC2\xA0";
        chunks[t][0] = made[0];
        chunks[t][1] = made[1];
        zintr.push_back(num(t) + " " + num(made[0].avg) + " " + num(made[1].avg));
    }

    void stochastic(i64 n) {
        const i64 kstart = (n - set.stochint + 1) * set.chunkint;
        const i64 dstart = (n - set.stochint * set.stochintd + 1) * set.chunkint;
        for (int dir = 0; dir < 2; ++dir) {
            i64 last = 0, min = 100000000, max = 0, walked = 0;
            for (auto it = chunks.lower_bound(kstart); it != chunks.end(); ++it) {
                last = it->second[dir].last;
                min = std::min(min, it->second[dir].min);
                max = std::max(max, it->second[dir].max);
                ++walked;
            }
            // The temporary record's key: one chunk below the window, a chunk up per chunk found.
            const i64 temporary = kstart - set.chunkint + walked * set.chunkint;
            const double rise = static_cast<double>(last - min);
            const double range = static_cast<double>(max - min);
            const i64 k = max == min ? 0 : dbl_to_int(std::ceil(rise / range * 100.0));
            // %D: this %K once and each earlier moving-average tick in the window twice (its
            // Bollinger and its estimation copy).
            double sum = 0.0;
            i64 count = 0;
            for (const auto& tick : ticks) {
                if (tick.key < dstart) continue;
                sum += static_cast<double>(tick.bollinger.side[dir].k);
                sum += static_cast<double>(tick.estimation.side[dir].k);
                count += 2;
            }
            if (temporary >= dstart) {
                sum += static_cast<double>(k);
                ++count;
            }
            w.side[dir].k = k;
            w.side[dir].d =
                count == 0 ? 0 : dbl_to_int(std::ceil(sum / static_cast<double>(count)));
        }
    }

    void moving_average_tick(i64 idx) {
        const i64 key = idx * set.chunkint;
        const i64 window = (idx - set.stochint + 1) * set.chunkint;
        const double alpha = 2.0 / static_cast<double>(2 * set.stochint + 1);
        const Tick* ema_from = lowest_from(window);  // an earlier tick, or none
        const i64 bstart = (idx - set.bollint + 1) * set.chunkint;
        auto newest = chunks.lower_bound(key);

        for (int dir = 0; dir < 2; ++dir) {
            Side& s = w.side[dir];
            // Moving averages over the chunks from the window start on, oldest first.
            i64 sum = 0;
            double weighted = 0.0, j = 1.0;
            for (auto it = chunks.lower_bound(window); it != chunks.end(); ++it) {
                sum += it->second[dir].avg;
                weighted +=
                    static_cast<double>(it->second[dir].avg) * std::pow(1.0 - alpha, j - 1.0);
                j += 1.0;
            }
            const i64 n = static_cast<i64>(j) - 1;
            const double prev =
                ema_from ? static_cast<double>(ema_from->bollinger.side[dir].ema) : 0.0;
            s.sma = n == 0 ? 0 : sum / n;
            s.ema = dbl_to_int(weighted * alpha + std::pow(1.0 - alpha, j) * prev);

            // Bollinger: this tick's squared deviation once, earlier ticks in the window twice.
            const i64 last = newest == chunks.end() ? 0 : newest->second[dir].last;
            const double dev = static_cast<double>(last - s.sma);
            s.sqdev = dev * dev;
            double sq = 0.0;
            i64 count = 1;
            for (const auto& tick : ticks) {
                if (tick.key < bstart) continue;
                sq += tick.bollinger.side[dir].sqdev;
                sq += tick.estimation.side[dir].sqdev;
                count += 2;
            }
            if (key >= bstart) {
                sq += s.sqdev;
                ++count;
            }
            s.sd = dbl_to_int(std::ceil(std::sqrt(sq / static_cast<double>(count))));
            s.hi = clamp32(s.sma + s.sd);
            s.lo = clamp32(s.sma - s.sd);
        }
        ticks.push_back({key, w, Record{}});

        // Estimation against the previous record: the first Bollinger copy at or after the
        // previous boundary (this tick's own on the first call).
        const i64 pkey = (idx - 1) * set.chunkint;
        const Tick* found = lowest_from(pkey);
        // With a negative chunk length the previous boundary lies above this one: this tick's
        // own copy stands in when nothing lies there.
        if (!found) found = lowest_from(key);
        const Record* p = &found->bollinger;
        for (int dir = 0; dir < 2; ++dir) {
            Side& s = w.side[dir];
            const Side& ps = p->side[dir];
            const double sma = static_cast<double>(s.sma);
            const double d = static_cast<double>(s.sma - ps.sma);
            const double r = static_cast<double>(s.sd) / sma;
            auto plain = [&](i64 k) {
                if (k <= 20) return dbl_to_int(sma + d);
                if (k >= 80) return dbl_to_int(sma - std::fabs(d));
                return s.sma;
            };
            auto volatility = [&](i64 k) {
                if (k <= 20) return dbl_to_int(sma + d * (1.0 - r));
                if (k >= 80) return dbl_to_int(sma - std::fabs(d) * (r + 1.0));
                return s.sma;
            };
            auto error = [&](i64 predicted) {
                return static_cast<double>(std::llabs(predicted - s.sma) * 100) / sma;
            };
            s.extr = dbl_to_int(sma + d);
            s.kest = plain(s.k);
            s.pkest = plain(ps.k);
            s.kvest = volatility(s.k);
            s.pkvest = volatility(ps.k);
            s.extrerr = error(ps.extr);
            s.kavgerr = error(ps.kavg);
            s.kvavgerr = error(ps.kvavg);
            s.esterr = error(ps.est);
            s.kavg = (s.kest + s.pkest) / 2;
            s.kvavg = (s.kvest + s.pkvest) / 2;
            s.est = (s.extr + s.kvavg) / 2;
        }
        ticks.back().estimation = w;

        const Side& u = w.side[0];
        const Side& v = w.side[1];
        console +=
            "SMA " + num(v.sma) + " extrapolace " + num(v.extr) + " odhad " + num(v.est) + "\n";
        std::string line = num(key);
        for (i64 x :
             {u.k, v.k, u.d, v.d, u.sma, v.sma, u.ema, v.ema, u.sd, v.sd, u.hi, v.hi, u.lo, v.lo})
            line += " " + num(x);
        data.push_back(line);
        line = num(key) + " " + num(u.sma) + " " + num(v.sma) + " " + num(u.extr) + " " +
               num(v.extr) + " " + num(u.extrerr) + " " + num(v.extrerr) + " " + num(u.kavg) + " " +
               num(v.kavg) + " " + num(u.kavgerr) + " " + num(v.kavgerr) + " " + num(u.kvavg) +
               " " + num(v.kvavg) + " " + num(u.kvavgerr) + " " + num(v.kvavgerr) + " " +
               num(u.est) + " " + num(v.est) + " " + num(u.esterr) + " " + num(v.esterr);
        estim.push_back(line);
    }
};

// ---------------------------------------------------------------------------------------------
// Traffic scripts: the frames of each second, in order.

struct Frame {
    std::int32_t bytes;
    bool upload;
};

enum class Traffic { both, upload_only, live_frames };

// Uploads of 114 bytes and downloads of 314, none to six and none to three a second, in the
// uneven blocks a live capture hands over, the first frame of a second now of one direction, now
// of the other. From second 20 to 31 only uploads come, so the download SMA falls to 0 (errors
// inf, then nan) and rises again.
std::vector<Frame> live_frames_of(i64 s) {
    std::vector<Frame> out;
    i64 up = (s * 5 + 3) % 7;
    i64 down = s >= 20 && s < 32 ? 0 : (s * 3 + 1) % 4;
    if (up + down == 0) up = 1;
    for (bool next_up = s % 3 != 0; up + down > 0; next_up = !next_up) {
        if ((next_up && up > 0) || down == 0) {
            out.push_back({114, true});
            --up;
        } else {
            out.push_back({314, false});
            --down;
        }
    }
    return out;
}

// Every second carries one to three frames of varied size and direction, so every tick fires
// and the indicators move through all bands.
std::vector<Frame> frames_of(i64 s, Traffic traffic) {
    if (traffic == Traffic::live_frames) return live_frames_of(s);
    std::vector<Frame> out;
    const i64 n = 1 + s % 3;
    for (i64 j = 0; j < n; ++j) {
        const bool up = traffic == Traffic::upload_only || (s * 7 + j * 3) % 5 < 3;
        const i64 swing = (s / 7) % 4 * 300;  // slow waves on top of the noise
        const i64 bytes = 54 + (s * 131 + j * 71 + s * s * 17) % 1400 + swing;
        out.push_back({static_cast<std::int32_t>(bytes), up});
    }
    return out;
}

struct RunSetup {
    const char* name;
    test::settings settings;
    Traffic traffic;
    i64 chunks;  // the run ends with the frames of second chunks * chunkint
};

// Test output names a run by its settings row.
void PrintTo(const RunSetup& s, std::ostream* os) {
    *os << s.name;
}

const RunSetup setups[] = {
    {"chunk2_mavg3_stoch2_d2_boll2", {2, 3, 2, 2, 2}, Traffic::both, 32},
    {"mavg_equal_to_stochint", {3, 2, 2, 1, 3}, Traffic::both, 31},
    {"mavgint_0", {2, 0, 1, 3, 2}, Traffic::both, 30},
    {"bollint_1", {5, 4, 3, 2, 1}, Traffic::both, 30},
    {"mavg_before_stochint", {2, 1, 3, 1, 4}, Traffic::both, 33},
    {"long_windows", {1, 6, 5, 3, 6}, Traffic::both, 40},
    {"bollint_0", {4, 2, 1, 1, 0}, Traffic::both, 30},
    {"no_download_traffic", {2, 3, 2, 2, 2}, Traffic::upload_only, 30},
    // The settings of the live end-to-end run: every tick every second second, the moving
    // averages over the newest chunk alone.
    {"live_settings_frames_of_114_and_314", {2, 1, 1, 1, 2}, Traffic::live_frames, 30},
};

class PipelineFiles : public test::Pipeline {
  protected:
    void expect_lines(const std::string& file, const std::vector<std::string>& want) {
        SCOPED_TRACE(file);
        const auto got = lines(file);
        EXPECT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
            ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
    }

    // Each frame's bytes stand in exactly one second: the lines of "alltrafic.txt" (download
    // second, upload third) and the still-open second add up to what was fed, which is also
    // what the run totals say.
    void expect_every_byte_once(i64 fed_up, i64 fed_down) {
        i64 up = 0, down = 0;
        for (const auto& line : lines("alltrafic.txt")) {
            const auto f = test::fields_of(line);
            ASSERT_EQ(f.size(), 3u) << line;
            down += std::stoll(f[1]);
            up += std::stoll(f[2]);
        }
        EXPECT_EQ(up + st.uplsecsum, fed_up);
        EXPECT_EQ(down + st.dwnsecsum, fed_down);
        EXPECT_EQ(static_cast<i64>(st.uplbytes) - st.uplsecsum, up);
        EXPECT_EQ(static_cast<i64>(st.dwnbytes) - st.dwnsecsum, down);
    }
    i64 fed[2] = {0, 0};  // upload, download
};

class PipelineRun : public PipelineFiles, public ::testing::WithParamInterface<RunSetup> {};

TEST_P(PipelineRun, EveryLineMatchesTheReferenceModel) {
    const RunSetup& setup = GetParam();
    const test::settings& s = setup.settings;
    test::set_settings(s);
    Model model(s);
    const i64 base = test::driven_now;
    const i64 last = setup.chunks * s.chunkint;
    for (i64 sec = 0; sec <= last; ++sec) {
        for (const Frame& f : frames_of(sec, setup.traffic)) {
            test::driven_now = base + sec;
            packet_save(st, f.bytes, f.upload);
            model.frame(base + sec, f.bytes, f.upload);
            fed[f.upload ? 0 : 1] += f.bytes;
        }
    }
    expect_every_byte_once(fed[0], fed[1]);

    // Line counts from the schedule: every second but the open one, every chunk boundary, every
    // boundary from mavgint on (offset 0 included when mavgint is 0).
    EXPECT_EQ(model.alltrafic.size(), static_cast<std::size_t>(last));
    EXPECT_EQ(model.zintr.size(), static_cast<std::size_t>(setup.chunks));
    EXPECT_EQ(model.estim.size(), static_cast<std::size_t>(setup.chunks - s.mavgint + 1));

    expect_lines("alltrafic.txt", model.alltrafic);
    expect_lines("zintr.txt", model.zintr);
    expect_lines("data.txt", model.data);
    expect_lines("estim.txt", model.estim);
    EXPECT_EQ(console_text(), model.console);

    // The first two estimations compare with predictions of 0: 100 for a positive SMA.
    const auto estim = lines("estim.txt");
    ASSERT_GE(estim.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("estimation call " + std::to_string(i + 1));
        const auto f = test::fields_of(estim[i]);
        ASSERT_EQ(f.size(), 19u);
        const char* up = std::stol(f[1]) > 0 ? "100" : "nan";
        const char* dn = std::stol(f[2]) > 0 ? "100" : "nan";
        for (const unsigned pos : {6u, 10u, 14u, 18u}) EXPECT_EQ(f[pos - 1], up) << "field " << pos;
        for (const unsigned pos : {7u, 11u, 15u, 19u}) EXPECT_EQ(f[pos - 1], dn) << "field " << pos;
    }
}

// ---------------------------------------------------------------------------------------------
// Runs with quiet seconds and clocks that jump: the clock reading of every second that has
// traffic, in the order they come. Bursts and pauses leave boundaries without a counted frame,
// so ticks come late and the history the steps walk has holes.

// Bursts of `on` seconds (give or take a third) and pauses of `off` seconds (likewise), drawn
// from a small generator so every run is the same.
std::vector<i64> on_off(i64 from, i64 seconds, i64 on, i64 off, std::uint32_t seed) {
    std::vector<i64> out;
    std::uint32_t x = seed;
    auto draw = [&x](i64 mean) {
        x = x * 1103515245u + 12345u;
        const i64 spread = std::max<i64>(1, mean * 2 / 3);
        return std::max<i64>(1, mean - spread / 2 + static_cast<i64>((x >> 8) % spread));
    };
    for (i64 t = 0; t < seconds;) {
        for (i64 end = t + draw(on); t < end && t < seconds; ++t) out.push_back(from + t);
        t += draw(off);
    }
    return out;
}

std::vector<i64> steady(i64 from, i64 to) {
    std::vector<i64> out;
    for (i64 t = from; t <= to; ++t) out.push_back(t);
    return out;
}

std::vector<i64> concat(std::initializer_list<std::vector<i64>> parts) {
    std::vector<i64> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ClockRun {
    const char* name;
    test::settings settings;
    std::vector<i64> (*readings)();
    bool clock_moves_in_first_call = false;  // the first call's two readings differ by 1
    Traffic traffic = Traffic::both;
};

void PrintTo(const ClockRun& r, std::ostream* os) {
    *os << r.name;
}

constexpr i64 t0 = 1'700'000'000;
constexpr i64 day = 86400;

const ClockRun clock_runs[] = {
    {"browsing_bursts_5s_pauses_20s",
     {10, 5, 3, 2, 4},
     [] { return on_off(t0, 3 * 3600, 5, 20, 1); }},
    {"bursts_60s_pauses_5s", {10, 5, 3, 2, 4}, [] { return on_off(t0, 3 * 3600, 60, 5, 2); }},
    {"bursts_300s_pauses_3s", {10, 5, 3, 2, 4}, [] { return on_off(t0, 3 * 3600, 300, 3, 3); }},
    {"short_chunks_bursts_3s_pauses_4s", {2, 3, 2, 2, 2}, [] { return on_off(t0, 3000, 3, 4, 4); }},
    {"wide_windows_bursts_40s_pauses_25s",
     {3, 6, 4, 3, 5},
     [] { return on_off(t0, 6000, 40, 25, 5); }},
    {"mavg_before_stochint_on_off", {5, 1, 4, 2, 2}, [] { return on_off(t0, 4000, 12, 9, 6); }},
    {"hours_long_pauses",
     {10, 5, 3, 2, 4},
     [] {
         return concat({steady(t0, t0 + 700), steady(t0 + 3 * 3600 + 7, t0 + 3 * 3600 + 500),
                        steady(t0 + 9 * 3600, t0 + 9 * 3600 + 400)});
     }},
    // A router without a real-time clock starts near the epoch; NTP sets it forward by decades.
    {"clock_set_forward_by_decades_at_start",
     {10, 5, 3, 2, 4},
     [] {
         return concat({steady(1000, 1004), steady(t0, t0 + 900)});
     }},
    // One frame stamped a day ahead in steady traffic; the clock comes back, ticks pause, and
    // go on once the clock gets there.
    {"one_frame_a_day_ahead",
     {10, 5, 3, 2, 4},
     [] {
         return concat({steady(t0, t0 + 600),
                        {t0 + day},
                        steady(t0 + 601, t0 + 900),
                        steady(t0 + day - 40, t0 + day + 600)});
     }},
    {"clock_set_back_two_minutes",
     {10, 5, 3, 2, 4},
     [] {
         return concat({steady(t0, t0 + 800), steady(t0 + 680, t0 + 1500)});
     }},
    {"clock_set_back_before_the_start",
     {10, 2, 2, 1, 3},
     [] {
         return concat({steady(t0, t0 + 300), steady(t0 - 100, t0 + 700)});
     }},
    // The wall clock leaves 32 bits in 2038, with quiet boundaries around the wrap.
    {"across_2_to_the_31",
     {10, 2, 2, 2, 2},
     [] {
         const i64 wrap = i64{1} << 31;
         return concat({steady(wrap - 300, wrap - 11), steady(wrap + 4, wrap + 28),
                        on_off(wrap + 29, 1200, 8, 14, 7)});
     }},
    {"negative_mavgint", {10, -2, 3, 2, 4}, [] { return on_off(t0, 1500, 30, 12, 8); }},
    {"negative_stochint", {10, 3, -2, 2, 4}, [] { return on_off(t0, 1500, 30, 12, 9); }},
    // With a negative chunk length only a clock set back onto a due second fires a tick.
    {"negative_chunkint_clock_set_back_onto_due_seconds",
     {-10, 1, 1, 1, 2},
     [] {
         return concat({steady(t0, t0 + 20),
                        {t0 - 10},
                        steady(t0 + 3, t0 + 6),
                        {t0 - 20},
                        steady(t0 + 7, t0 + 9),
                        {t0 - 30, t0 - 35, t0 - 40, t0 - 41, t0 - 50}});
     }},
    {"mavgint_0_clock_moves_in_the_first_call",
     {10, 0, 2, 2, 3},
     [] { return on_off(t0 + 1, 1200, 20, 15, 10); },
     true},
    // The live run's settings and frames with pauses of two or three seconds: ticks come late,
    // some boundaries get none, and the tick after such a boundary compares with itself.
    {.name = "live_settings_pauses_of_2_to_3s",
     .settings = {2, 1, 1, 1, 2},
     .readings = [] { return on_off(t0, 400, 3, 3, 11); },
     .traffic = Traffic::live_frames},
};

// The clock of the program under test: the reading of the current second, and for the very
// first call optionally one second earlier at its first reading.
i64 reading_now = 0;
int readings_left_early = 0;
std::int64_t scripted_clock() {
    if (readings_left_early > 0) {
        --readings_left_early;
        return reading_now - 1;
    }
    return reading_now;
}

class PipelineClockRun : public PipelineFiles, public ::testing::WithParamInterface<ClockRun> {};

TEST_P(PipelineClockRun, EveryLineMatchesTheReferenceModel) {
    const ClockRun& run = GetParam();
    test::set_settings(run.settings);
    Model model(run.settings);
    const clockfn driven = clk.read;
    clk.read = scripted_clock;
    const std::vector<i64> readings = run.readings();
    readings_left_early = run.clock_moves_in_first_call ? 1 : 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        for (const Frame& f : frames_of(static_cast<i64>(i), run.traffic)) {
            reading_now = readings[i];
            const bool first_moves = readings_left_early > 0;
            packet_save(st, f.bytes, f.upload);
            model.frame(readings[i], f.bytes, f.upload, first_moves ? readings[i] - 1 : -1);
            fed[f.upload ? 0 : 1] += f.bytes;
        }
    }
    clk.read = driven;
    expect_every_byte_once(fed[0], fed[1]);

    expect_lines("alltrafic.txt", model.alltrafic);
    expect_lines("zintr.txt", model.zintr);
    expect_lines("data.txt", model.data);
    expect_lines("estim.txt", model.estim);
    EXPECT_EQ(console_text(), model.console);
    EXPECT_EQ(st.chunkticks, static_cast<std::uint64_t>(model.fired[0]));
    EXPECT_EQ(st.stochticks, static_cast<std::uint64_t>(model.fired[1]));
    EXPECT_EQ(st.mavgticks, static_cast<std::uint64_t>(model.fired[2]));
    EXPECT_EQ(st.latechunkticks, static_cast<std::uint64_t>(model.late[0]));
    EXPECT_EQ(st.latestochticks, static_cast<std::uint64_t>(model.late[1]));
    EXPECT_EQ(st.latemavgticks, static_cast<std::uint64_t>(model.late[2]));
    // Every run but the ones whose settings forbid it makes predictions.
    if (run.settings.mavgint >= 0) {
        EXPECT_GT(model.estim.size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PipelineClockRun, ::testing::ValuesIn(clock_runs),
                         [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(Settings, PipelineRun, ::testing::ValuesIn(setups),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// The first ticks worked out by hand.

// The traffic described below, played from the driven clock's second on.
class PipelineByHand : public test::Pipeline {
  protected:
    void play_first_eleven_seconds() {
        test::set_settings({2, 3, 2, 2, 2});
        const std::int32_t u[] = {300, 350, 450, 550, 350, 500, 600, 500, 800, 850, 550};
        const std::int32_t d[] = {10, 40, 20, 30, 50, 60, 10, 20, 70, 30, 90};
        const i64 base = test::driven_now;
        for (int s = 0; s <= 10; ++s) {
            test::driven_now = base + s;
            packet_save(st, u[s], true);
            packet_save(st, d[s], false);
        }
    }
};

// chunkint 2, mavgint 3, stochint 2, stochintd 2, bollint 2. Each second s carries an upload of
// u[s] and then a download of d[s]. The upload opens the second and closes the second before,
// in which it does not count: the record under key s holds upload u[s-1] and download d[s-1].
//
//   key     1    2    3    4    5    6    7    8    9   10
//   upl   300  350  450  550  350  500  600  500  800  850
//   dwn    10   40   20   30   50   60   10   20   70   30
//
// Chunks (keys t-2..t): t 2: means 325/25; t 4: 450/30, last 550/30, min 350/20, max 550/40;
// t 6: 466/46, last 500/60, min 350/30, max 550/60; t 8: 533/30, last 500/20, min 500/10,
// max 600/60; t 10: 716/40, last 850/30, min 500/20, max 850/70.
//
// Offset 6 (idx 3): %K over chunks 4, 6: (500-350)/200 -> 75, (60-20)/40 -> 100; %D = %K.
// SMA over chunks 4, 6: 458, 38; alpha 0.4: W = 450 + 466 * 0.6 = 729.6 -> E 291.84;
// 30 + 46 * 0.6 = 57.6 -> 23.04. Deviations 42 and 22: sd ceil(sqrt(1764/2)) = 30,
// ceil(sqrt(484/2)) = 16. First estimation: d = 0, every estimate is the SMA, errors 100.
//
// Offset 8 (idx 4): %K over chunks 6, 8: 150/250 -> 60, 10/50 -> 20; %D ceil((60 + 2*75)/3)
// = 70, ceil((20 + 2*100)/3) = 74. SMA over chunks 6, 8: 499, 38; E = 785.8*0.4 + 0.216*291
// = 377.176, 64*0.4 + 0.216*23 = 30.568. Deviations 1 and -18: sd ceil(sqrt((2*1764+1)/4))
// = 30, ceil(sqrt((2*484+324)/4)) = 18. d = 41 and 0, both %K middle: extrapolation 540,
// final (540 + 499) / 2 = 519; download 38 throughout. Errors still 100.
//
// Offset 10 (idx 5): %K over chunks 8, 10: 350/350 -> 100, 20/60 -> 34; %D ceil((100 +
// 2*(75+60))/5) = 74, ceil((34 + 2*(100+20))/5) = 55. SMA over chunks 8, 10: 624, 35;
// E = 962.6*0.4 + 0.216*377 = 466.472, 54*0.4 + 0.216*30 = 28.08. Deviations 226 and -5:
// sd ceil(sqrt((2*1 + 51076)/4)) = 114, ceil(sqrt((2*324 + 25)/4)) = 13. Against the previous
// record (SMA 499/38, %K 60/20, predictions of the first call, 458/38): d = 125 and -3,
// extrapolation 749 and 32; errors 166*100/624 = 26.6026 and 3*100/35 = 8.57143. Upload: %K
// 100 high: 624 - 125 = 499 and 624 - 125 * (1 + 114/624) = 476.2; previous %K 60 middle: 624;
// means 561 and 550, final (749 + 550) / 2 = 649. Download: %K 34 middle: 35; previous %K 20
// low: 32 and 35 - 3 * (1 - 13/35) = 33.1; means 33 and 34, final (32 + 34) / 2 = 33.
TEST_F(PipelineByHand, FirstTicks) {
    play_first_eleven_seconds();

    EXPECT_EQ(
        lines("alltrafic.txt"),
        (std::vector<std::string>{"0 10 300", "1 40 350", "2 20 450", "3 30 550", "4 50 350",
                                  "5 60 500", "6 10 600", "7 20 500", "8 70 800", "9 30 850"}));
    EXPECT_EQ(lines("zintr.txt"), (std::vector<std::string>{"2 325 25", "4 450 30", "6 466 46",
                                                            "8 533 30", "10 716 40"}));
    EXPECT_EQ(lines("data.txt"),
              (std::vector<std::string>{"6 75 100 75 100 458 38 291 23 30 16 488 54 428 22",
                                        "8 60 20 70 74 499 38 377 30 30 18 529 56 469 20",
                                        "10 100 34 74 55 624 35 466 28 114 13 738 48 510 22"}));
    EXPECT_EQ(lines("estim.txt"),
              (std::vector<std::string>{
                  "6 458 38 458 38 100 100 458 38 100 100 458 38 100 100 458 38 100 100",
                  "8 499 38 540 38 100 100 499 38 100 100 499 38 100 100 519 38 100 100",
                  "10 624 35 749 32 26.6026 8.57143 561 33 26.6026 8.57143 550 34 26.6026 8.57143 "
                  "649 33 26.6026 8.57143"}));
    EXPECT_EQ(console_text(),
              "starttime 1700000000 \n"
              "Cas 2\xC2\xA0"
              "Cas 4\xC2\xA0"
              "Cas 6\xC2\xA0SMA 38 extrapolace 38 odhad 38\n"
              "Cas 8\xC2\xA0SMA 38 extrapolace 38 odhad 38\n"
              "Cas 10\xC2\xA0SMA 35 extrapolace 32 odhad 33\n");
    // Each tick leaves its Bollinger and its estimation copy; the oscillator's record is gone.
    EXPECT_EQ(st.trenddata.size(), 6u);
    for (std::int32_t key : {6, 8, 10}) EXPECT_EQ(st.trenddata.count(key), 2u) << key;
}

// The run of FirstTicks, then a pause: seconds 11 to 14 carry no frame, so the boundaries 12
// and 14 pass without one. Second 15 brings an upload of 300 and a download of 60, second 16 an
// upload of 100 and a download of 40.
//
// At 15 the upload closes second 10 (upload 550, download 90) under key 15, and every
// tick, due at 12, fires late for the boundary 14 (idx 7); nothing happens for 12.
// Chunk 14 holds key 15 alone: 550/90 throughout. %K over chunks 12..14 (chunk 14 alone): flat,
// 0 and 0; the temporary record goes under 12; %D over 8..: the records of 8 (60/20) and 10
// (100/34) twice each and the temporary one: ceil(320/5) = 64, ceil(108/5) = 22. SMA over
// chunk 14: 550, 90; no indicator record at or above 12, so EMA = 0.4 * W = 220, 36. Deviation
// 0: sd 0, bands at the SMA. The previous record is this tick's own Bollinger copy (nothing at
// or above 12 before it): d = 0, every estimate is the SMA; its prediction fields are those of
// the tick at 10 (749/32, 561/33, 550/34, 649/33): errors 199*100/550 = 36.1818, 2, 0, 18 and
// 58*100/90 = 64.4444, 63.3333, 62.2222, 63.3333.
//
// At 16 the upload closes 15 (300, 60) under 16, and the ticks are on time again.
// Chunk 16 holds keys 15, 16: last 300/60, min 300/60, max 550/90, means 425/75. %K over chunks
// 14, 16: last at the minimum, 0 and 0; %D over 10..: 10 twice (100/34), 14 twice (0/0), the
// temporary (0/0): 200/5 = 40, ceil(68/5) = 14. SMA (550 + 425)/2 = 487, (90 + 75)/2 = 82;
// W = 550 + 425 * 0.6 = 805, 90 + 75 * 0.6 = 135; P from the tick at 14: 220, 36; E = 322 +
// 0.216 * 220 = 369.52, 54 + 0.216 * 36 = 61.776. Deviations -187 and -22: walk of 14 twice (0)
// and the provisional record, count 4: ceil(sqrt(34969/4)) = ceil(93.5) = 94, ceil(sqrt(121))
// = 11. Previous record: the Bollinger copy of 14 (SMA 550/90, %K 0/0, the predictions of 10):
// d = -63 and -8, both %K low: extrapolation and plain rule 424 and 74; volatility rule
// 487 - 63 * (1 - 94/487) = 436.16 and 82 - 8 * (1 - 11/82) = 75.07; final (424 + 436)/2 = 430
// and (74 + 75)/2 = 74. Errors: 262, 74, 63, 162 of 487 (53.7988, 15.1951, 12.9363, 33.2649)
// and 50, 49, 48, 49 of 82 (60.9756, 59.7561, 58.5366, 59.7561).
TEST_F(PipelineByHand, LateTicksAfterQuietBoundaries) {
    const i64 base = test::driven_now;
    play_first_eleven_seconds();
    console_text();
    test::driven_now = base + 15;
    packet_save(st, 300, true);
    packet_save(st, 60, false);
    test::driven_now = base + 16;
    packet_save(st, 100, true);
    packet_save(st, 40, false);

    const auto all = lines("alltrafic.txt");
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[10], "10 90 550");
    EXPECT_EQ(all[11], "15 60 300");
    const auto z = lines("zintr.txt");
    ASSERT_EQ(z.size(), 7u);
    EXPECT_EQ(z[5], "14 550 90");
    EXPECT_EQ(z[6], "16 425 75");
    const auto data = lines("data.txt");
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[3], "14 0 0 64 22 550 90 220 36 0 0 550 90 550 90");
    EXPECT_EQ(data[4], "16 0 0 40 14 487 82 369 61 94 11 581 93 393 71");
    const auto estim = lines("estim.txt");
    ASSERT_EQ(estim.size(), 5u);
    EXPECT_EQ(estim[3],
              "14 550 90 550 90 36.1818 64.4444 550 90 2 63.3333 550 90 0 62.2222 550 90 18 "
              "63.3333");
    EXPECT_EQ(estim[4],
              "16 487 82 424 74 53.7988 60.9756 424 74 15.1951 59.7561 436 75 12.9363 58.5366 "
              "430 74 33.2649 59.7561");
    EXPECT_EQ(console_text(),
              "Cas 14\xC2\xA0SMA 90 extrapolace 90 odhad 90\n"
              "Cas 16\xC2\xA0SMA 82 extrapolace 74 odhad 74\n");
    // Nothing was made up for the boundary 12; the earlier ticks' records are all still there.
    EXPECT_EQ(st.trenddata.count(12), 0u);
    for (std::int32_t key : {6, 8, 10, 14, 16}) EXPECT_EQ(st.trenddata.count(key), 2u) << key;
    EXPECT_EQ(st.latechunkticks, 1u);
    EXPECT_EQ(st.latemavgticks, 1u);
}

// chunkint 2, mavgint 1, stochint 1, stochintd 1, bollint 2: every tick is due every second
// second, %K, %D, the SMA and the EMA see the newest chunk alone (EMA = trunc(mean * 2/3), no
// earlier average in the window), and the deviation walks the previous boundary's two records.
// Uploads U of 114 bytes and downloads D of 314, in these seconds (the others are quiet):
//
//   second  0    1     2   3    4   5     7    11  14
//   frames  UDD  UUUD  UU  UDD  UD  UUUD  UUU  UU  U
//
// The first frame of a second closes the one before, in which it does not count, so the records
// are (key: upl dwn) 1: 114 628, 2: 342 314, 3: 228 0, 4: 114 628, 5: 114 314, 7: 342 314,
// 11: 342 0, 14: 228 0, and second 14 is never closed.
//
// Tick 2 (keys 1, 2): means 228 471; %K (342-114)/228 -> 100 and 0 (last at the minimum); SMA
// 228 471, EMA 152 314; deviations 114 and -157: sd ceil(sqrt(12996/2)) = 81 and
// ceil(sqrt(24649/2)) = 112. The previous record is the tick's own copy: d = 0, every estimate
// is the SMA, errors of predictions 0: 100.
//
// Tick 4 (keys 2, 3, 4): means 684/3 = 228 and 942/3 = 314; %K 0 and 100; EMA 152 and 209
// (209.33); deviations -114 and 314 with the two records of 2: sd ceil(sqrt(3 * 12996/4)) = 99
// and ceil(sqrt((2 * 24649 + 98596)/4)) = ceil(192.3) = 193. Against the copy of 2: upload d = 0,
// every estimate 228; download d = -157, r = 193/314: %K 100 high: 157 and 314 - 157 * (1 + r)
// = 60.5; the copy's %K 0 low: 157 and 314 - 157 * (1 - r) = 253.5; means 157 and 156, final
// (157 + 156)/2 = 156. The copy of 2 was taken before any estimation: errors 100.
//
// Second 6 is quiet: the tick due at 6 fires late at 7, for the boundary 6, over the keys from
// 4 on that exist by then, 7 among them (keys 4, 5, 7): means 570/3 = 190 and 1256/3 = 418;
// %K 228/228 -> 100 and 0; EMA 126 and 278; deviations 152 and -104 with the records of 4:
// sd ceil(sqrt((2 * 12996 + 23104)/4)) = ceil(110.8) = 111 and ceil(sqrt((2 * 98596 + 10816)/4))
// = ceil(228.04) = 229. Against the copy of 4 (SMA 228/314, %K 0/100, the predictions of tick 2,
// 228 and 471 throughout): upload d = -38, r = 111/190: %K 100 high: 152 and 190 - 38 * (1 + r)
// = 129.8; the copy's %K 0 low: 152 and 190 - 38 * (1 - r) = 174.2; means 152 and 151, final
// (152 + 151)/2 = 151. Download d = 104, r = 229/418: %K 0 low: 522 and 418 + 104 * (1 - r) =
// 465.02; the copy's %K 100 high: 314 and 418 - 104 * (1 + r) = 257.02; means 418 and 361,
// final (522 + 361)/2 = 441. Errors 38 * 100/190 = 20 and 53 * 100/418 = 12.6794.
//
// Seconds 8 to 10 are quiet: the tick due at 8 fires at 11 for the boundary 10, nothing happens
// for 8. Key 11 alone: 342 and 0, flat, %K 0 and 0; EMA 228 and 0; deviations 0, sd 0. Nothing
// lies at or above 8 but the tick's own copy: d = 0, every estimate is the SMA (the download's
// r = 0/0 turns the volatility rule into nan, which converts to 0, the SMA). The copy carries
// the predictions of tick 6: errors 190 * 100/342 = 55.5556 (152) and 191 * 100/342 = 55.848
// (151), and inf against the download SMA of 0.
//
// Seconds 12 and 13 are quiet: the tick at 14 (key 14 alone: 228 and 0) again finds only its
// own copy, with the predictions of tick 10: 114 * 100/228 = 50, and 0 against 0: nan.
TEST_F(PipelineByHand, LiveSettingsThroughLateTicksAndASilentDownload) {
    test::set_settings({2, 1, 1, 1, 2});
    const struct {
        int second;
        const char* frames;
    } script[] = {{0, "UDD"},  {1, "UUUD"}, {2, "UU"},  {3, "UDD"}, {4, "UD"},
                  {5, "UUUD"}, {7, "UUU"},  {11, "UU"}, {14, "U"}};
    const i64 base = test::driven_now;
    for (const auto& s : script) {
        test::driven_now = base + s.second;
        for (const char* f = s.frames; *f != '\0'; ++f)
            packet_save(st, *f == 'U' ? 114 : 314, *f == 'U');
    }

    EXPECT_EQ(lines("alltrafic.txt"),
              (std::vector<std::string>{"0 628 114", "1 314 342", "2 0 228", "3 628 114",
                                        "4 314 114", "5 314 342", "7 0 342", "11 0 228"}));
    EXPECT_EQ(lines("zintr.txt"), (std::vector<std::string>{"2 228 471", "4 228 314", "6 190 418",
                                                            "10 342 0", "14 228 0"}));
    EXPECT_EQ(lines("data.txt"),
              (std::vector<std::string>{"2 100 0 100 0 228 471 152 314 81 112 309 583 147 359",
                                        "4 0 100 0 100 228 314 152 209 99 193 327 507 129 121",
                                        "6 100 0 100 0 190 418 126 278 111 229 301 647 79 189",
                                        "10 0 0 0 0 342 0 228 0 0 0 342 0 342 0",
                                        "14 0 0 0 0 228 0 152 0 0 0 228 0 228 0"}));
    EXPECT_EQ(lines("estim.txt"),
              (std::vector<std::string>{
                  "2 228 471 228 471 100 100 228 471 100 100 228 471 100 100 228 471 100 100",
                  "4 228 314 228 157 100 100 228 157 100 100 228 156 100 100 228 156 100 100",
                  "6 190 418 152 522 20 12.6794 152 418 20 12.6794 151 361 20 12.6794 151 441 20 "
                  "12.6794",
                  "10 342 0 342 0 55.5556 inf 342 0 55.5556 inf 342 0 55.848 inf 342 0 55.848 inf",
                  "14 228 0 228 0 50 nan 228 0 50 nan 228 0 50 nan 228 0 50 nan"}));
    EXPECT_EQ(console_text(),
              "starttime 1700000000 \n"
              "Cas 2\xC2\xA0SMA 471 extrapolace 471 odhad 471\n"
              "Cas 4\xC2\xA0SMA 314 extrapolace 157 odhad 156\n"
              "Cas 6\xC2\xA0SMA 418 extrapolace 522 odhad 441\n"
              "Cas 10\xC2\xA0SMA 0 extrapolace 0 odhad 0\n"
              "Cas 14\xC2\xA0SMA 0 extrapolace 0 odhad 0\n");
    EXPECT_EQ(st.latechunkticks, 3u);
    EXPECT_EQ(st.latemavgticks, 3u);
    EXPECT_EQ(st.trenddata.count(8), 0u);
    EXPECT_EQ(st.trenddata.count(12), 0u);
}

// mavgint 0: the first moving-average tick fires on the very first frame, before any chunk:
// every average, deviation and estimate is 0 and every error is 0 / 0.
TEST_F(PipelineByHand, MovingAverageTickBeforeTheFirstChunk) {
    test::set_settings({2, 0, 1, 1, 2});
    packet_save(st, 500, true);

    EXPECT_EQ(console_text(), "starttime 1700000000 \nSMA 0 extrapolace 0 odhad 0\n");
    EXPECT_EQ(lines("data.txt"), std::vector<std::string>{"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"});
    EXPECT_EQ(lines("estim.txt"),
              std::vector<std::string>{"0 0 0 0 0 nan nan 0 0 nan nan 0 0 nan nan 0 0 nan nan"});
    EXPECT_TRUE(lines("zintr.txt").empty());
    EXPECT_TRUE(lines("alltrafic.txt").empty());
}

}  // namespace
}  // namespace trafcast
