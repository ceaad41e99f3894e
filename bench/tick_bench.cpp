// tick_bench.cpp: the whole work of a due second, and whether it stays the same as a run grows
// old. The frame that opens a due second closes the previous second and fires the chunk, the
// stochastic and the moving-average tick (chunker, stochosc, subintmavg, bollinger, estimation),
// with their file appends; that one packet_save call is what is timed here.
//
// Two states are built by driving packet_save with a simulated clock, two frames a second:
// one after 1 hour and one after 30 days of traffic (settings 10 5 3 2 4). Each state is kept
// in its own set of series, swapped in and out in O(1), so the two are measured alternately in
// rounds on the same noisy machine. A tick is measured with the report files written (in a
// private temporary directory) and with every report file replaced by a directory, where the
// append fails at open and the rest of the work remains.
//
// It also reports the memory each state holds: the heap in use (mallinfo2) and the resident set
// (VmRSS) after building it.
//
// Run: build-bench/bench/tick_bench [rounds [ticks-per-round]]   (defaults 7 and 300)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace {

using namespace trafcast;
namespace fs = std::filesystem;

constexpr std::int64_t epoch_start = 1'700'000'000;
constexpr std::int64_t one_hour = 3600;
constexpr std::int64_t thirty_days = 30 * 86400;

std::int64_t sim_now = epoch_start;
std::int64_t sim_clock() {
    return sim_now;
}

const char* const report_files[] = {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"};

// The settings, the clock and the station being driven.
trafcast::settings cfg;
run_clock clk;
station st{cfg, clk};

// A station kept aside with its clock.
struct state {
    station kept{cfg, clk};
    std::int64_t now = epoch_start;
    std::uint32_t rng = 12345;
};

// Exchanges the station being driven with `s`: afterwards `st` holds what `s` held.
void swap_in(state& s) {
    std::swap(st, s.kept);
    std::swap(sim_now, s.now);
}

std::uint32_t next_random(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// One simulated second of traffic: an upload and a download of varying size. Returns the time
// of the first frame, the one that closes the previous second and fires whatever is due.
std::chrono::nanoseconds drive_second(std::uint32_t& rng) {
    std::int32_t up = 60 + static_cast<std::int32_t>(next_random(rng) % 1400);
    std::int32_t down = 60 + static_cast<std::int32_t>(next_random(rng) % 9000);
    auto t0 = std::chrono::steady_clock::now();
    packet_save(st, up, true);
    auto t1 = std::chrono::steady_clock::now();
    packet_save(st, down, false);
    ++sim_now;
    return t1 - t0;
}

bool due_second() {
    // With every tick firing, all three are due on every chunk boundary from the later of
    // stochint and mavgint on; the chunk tick is due on every boundary.
    return static_cast<std::int32_t>(sim_now) == st.chint;
}

// Drives the globals (fresh from reset) through `seconds` seconds.
void build(std::int64_t seconds, std::uint32_t& rng) {
    for (std::int64_t s = 0; s < seconds; ++s) drive_second(rng);
}

// Drives through the next due second and returns the cost of its first frame.
double one_tick_ns(std::uint32_t& rng) {
    while (!due_second()) drive_second(rng);
    std::int32_t before = st.sect;
    double ns = static_cast<double>(drive_second(rng).count());
    if (st.sect != before + 1) {
        std::fprintf(stderr, "tick_bench: the moving-average tick did not fire\n");
        std::exit(1);
    }
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long vmrss_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

fs::path make_dir(const fs::path& base, const char* name) {
    fs::path p = base / name;
    fs::create_directory(p);
    return p;
}

struct measured {
    const char* name;
    state* st;
    std::vector<double> files, nofiles;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    int per_round = argc > 2 ? std::atoi(argv[2]) : 300;
    if (rounds < 1 || per_round < 1) {
        std::fprintf(stderr, "usage: tick_bench [rounds [ticks-per-round]]\n");
        return 2;
    }

    std::string tmpl = (fs::temp_directory_path() / "tick_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path base = tmpl;
    const fs::path with_files = make_dir(base, "files");
    const fs::path no_files = make_dir(base, "nofiles");
    for (const char* f : report_files) fs::create_directory(no_files / f);
    const fs::path old_dir = fs::current_path();

    std::FILE* null_console = std::fopen("/dev/null", "w");
    clk.read = sim_clock;
    cfg.chunkint = 10;
    cfg.mavgint = 5;
    cfg.stochint = 3;
    cfg.stochintd = 2;
    cfg.bollint = 4;
    auto settings = [null_console] {
        st = station(cfg, clk);
        st.out.console = null_console;
    };

    // The build writes nothing: the report files are directories there.
    fs::current_path(no_files);
    state hour, month;
    const long rss0 = vmrss_kib();
    const std::size_t heap0 = heap_in_use();

    settings();
    sim_now = epoch_start;
    build(one_hour, hour.rng);
    const std::size_t heap_hour = heap_in_use() - heap0;
    const long rss_hour = vmrss_kib();
    const std::size_t recs_hour = st.capdata.size() + st.subcapdata.size() + st.trenddata.size();
    std::printf("after 1 hour:  capdata %zu subcapdata %zu trenddata %zu records\n",
                st.capdata.size(), st.subcapdata.size(), st.trenddata.size());
    swap_in(hour);

    settings();
    sim_now = epoch_start;
    const std::size_t heap1 = heap_in_use();
    auto b0 = std::chrono::steady_clock::now();
    build(thirty_days, month.rng);
    auto b1 = std::chrono::steady_clock::now();
    const std::size_t heap_month = heap_in_use() - heap1;
    const long rss_month = vmrss_kib();
    const std::size_t recs_month = st.capdata.size() + st.subcapdata.size() + st.trenddata.size();
    std::printf(
        "after 30 days: capdata %zu subcapdata %zu trenddata %zu records (built in %.1f s)\n",
        st.capdata.size(), st.subcapdata.size(), st.trenddata.size(),
        std::chrono::duration<double>(b1 - b0).count());
    swap_in(month);

    measured cases[2] = {{"1 hour", &hour, {}, {}}, {"30 days", &month, {}, {}}};
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            // Alternate the order too, so neither state always runs first in a round.
            measured& m = cases[(r + k) % 2];
            swap_in(*m.st);
            fs::current_path(with_files);
            for (int i = 0; i < per_round; ++i) m.files.push_back(one_tick_ns(m.st->rng));
            fs::current_path(no_files);
            for (int i = 0; i < per_round; ++i) m.nofiles.push_back(one_tick_ns(m.st->rng));
            swap_in(*m.st);
        }
    }

    std::printf(
        "\nwork of one due second (close + chunk + stochastic + moving-average tick), "
        "median of %d rounds x %d ticks each:\n",
        rounds, per_round);
    std::printf("%-10s %18s %18s\n", "state", "with files (us)", "no files (us)");
    double med[2][2];
    for (int k = 0; k < 2; ++k) {
        med[k][0] = median(cases[k].files) / 1000.0;
        med[k][1] = median(cases[k].nofiles) / 1000.0;
        std::printf("%-10s %18.2f %18.2f\n", cases[k].name, med[k][0], med[k][1]);
    }
    std::printf("ratio 30 days / 1 hour: with files %.3f, no files %.3f (target <= 1.1)\n",
                med[1][0] / med[0][0], med[1][1] / med[0][1]);

    std::printf("\nmemory held by the state (settings 10 5 3 2 4):\n");
    if (heap_hour > 0) {
        std::printf(
            "  heap in use: 1 hour %.2f MiB (%zu records), 30 days %.2f MiB (%zu records), "
            "ratio %.3f (target <= 1.2)\n",
            static_cast<double>(heap_hour) / 1048576.0, recs_hour,
            static_cast<double>(heap_month) / 1048576.0, recs_month,
            static_cast<double>(heap_month) / static_cast<double>(heap_hour));
    } else {
        // Under a sanitizer the allocator is not malloc's, and mallinfo2 knows nothing of it.
        std::printf("  heap in use: not known to mallinfo2 here (%zu and %zu records)\n", recs_hour,
                    recs_month);
    }
    std::printf(
        "  VmRSS of the process: at start %ld KiB, after 1 hour %ld KiB, after 30 days "
        "%ld KiB (also holding the 1-hour state), ratio %.3f (target <= 1.2)\n",
        rss0, rss_hour, rss_month, static_cast<double>(rss_month) / static_cast<double>(rss_hour));

    fs::current_path(old_dir);
    fs::remove_all(base);
    std::fclose(null_console);
    benchmark::DoNotOptimize(sim_now);
    return 0;
}
