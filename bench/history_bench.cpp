// history_bench.cpp: what the hourly history costs. The frame that closes an hour (the history
// line, the side file, the forecasts remade and written, the file cut back once a week) and the
// frame that closes a second, with and without --history.
//
// The history starts with 407 days of hours (the 400 kept and the week the file may grow beyond
// them), so cutting back recurs every 168 hour closes and its cost is spread over them as on a
// router; the files go to a private temporary directory. Run: build/bench/history_bench
// --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "listeners/history.h"

namespace {

using namespace trafcast;
namespace fs = std::filesystem;

constexpr std::int64_t hour = 3600;
constexpr std::int64_t first_hour = 1'700'000'000 / hour * hour;
constexpr int days_before = 407;

std::int64_t sim_now = 0;
std::int64_t sim_clock() {
    return sim_now;
}

// The settings, the clock and the station driven.
trafcast::settings cfg;
run_clock clk;
station st{cfg, clk};

// A run in its own directory with `days_before` days of a daily pattern already in its history.
class run_dir {
  public:
    explicit run_dir(bool with_history) {
        std::string tmpl = (fs::temp_directory_path() / "history_bench.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        old = fs::current_path();
        fs::current_path(dir);
        cfg.chunkint = 10, cfg.mavgint = 5, cfg.stochint = 3, cfg.stochintd = 2, cfg.bollint = 4;
        clk.read = sim_clock;
        st = station(cfg, clk);
        st.out.console = std::fopen("/dev/null", "w");
        const std::int64_t hours = std::int64_t{days_before} * 24;
        sim_now = first_hour + hours * hour;
        if (!with_history) return;
        std::ofstream out("history.txt");
        for (std::int64_t i = 0; i < hours; ++i) {
            const std::time_t t = static_cast<std::time_t>(first_hour + i * hour);
            std::tm tm{};
            gmtime_r(&t, &tm);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
            const std::int64_t level = 1 + (i % 24 < 8 ? 1 : 20);
            out << when << ' ' << level * 90000 << ' ' << level * 2500000 << " 3600\n";
        }
        out.close();
        history_options o;
        o.path = "history.txt";
        std::string reason;
        if (!start_history(st, o, reason)) std::abort();
        started = true;
    }
    ~run_dir() {
        if (started) stop_history(st);
        std::fclose(st.out.console);
        st = station(cfg, clk);
        fs::current_path(old);
        fs::remove_all(dir);
    }
    run_dir(const run_dir&) = delete;
    run_dir& operator=(const run_dir&) = delete;

  private:
    fs::path dir, old;
    bool started = false;
};

// Each iteration is the first frame of the next hour: it closes the second before it and the
// hour.
void BM_HourClose(benchmark::State& state) {
    run_dir run(true);
    packet_save(st, 1500, true);
    for (auto _ : state) {
        sim_now += hour;
        packet_save(st, 1500, true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HourClose);

// Each iteration is the first frame of the next second, closing one; an hour closes every 3600.
void BM_SecondClose(benchmark::State& state) {
    run_dir run(state.range(0) != 0);
    packet_save(st, 1500, true);
    for (auto _ : state) {
        ++sim_now;
        packet_save(st, 1500, true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecondClose)->ArgName("history")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
