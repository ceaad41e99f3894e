// metrics_bench.cpp: what the metrics file costs. The frame that closes a second is timed with
// and without --metrics, for a second that fires no tick and for a due second (chunk,
// stochastic and moving-average tick); the difference is the rewrite, and the plain figure is
// the second's own work (its appends included). The text alone and the replacement alone are
// timed as well.
//
// Settings 10 5 3 2 4 after an hour of simulated traffic, two frames a second; the files go to a
// private temporary directory. Run: build-bench/bench/metrics_bench --benchmark_repetitions=9
// --benchmark_report_aggregates_only=true (medians and ratios taken from one run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "listeners/metrics.h"
#include "listeners/prometheus_text.h"

namespace {

using namespace trafcast;
namespace fs = std::filesystem;

std::int64_t sim_now = 1'700'000'000;
std::int64_t sim_clock() {
    return sim_now;
}

// The settings, the clock, the station driven and its metrics file.
trafcast::settings cfg;
run_clock clk;
station st{cfg, clk};
metrics_file metrics;

std::uint32_t rng = 12345;
std::uint32_t next_random() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
}

// One simulated second: an upload, which closes the previous second and fires what is due,
// then a download. Returns the time of the first frame.
std::chrono::nanoseconds drive_second() {
    const auto up = static_cast<std::int32_t>(60 + next_random() % 1400);
    const auto down = static_cast<std::int32_t>(60 + next_random() % 9000);
    const auto t0 = std::chrono::steady_clock::now();
    packet_save(st, up, true);
    const auto t1 = std::chrono::steady_clock::now();
    packet_save(st, down, false);
    ++sim_now;
    return t1 - t0;
}

// A fresh run in its own directory, an hour old, with or without the metrics file.
class run_dir {
  public:
    explicit run_dir(bool with_metrics) : metrics_on(with_metrics) {
        std::string tmpl = (fs::temp_directory_path() / "metrics_bench.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        old = fs::current_path();
        fs::current_path(dir);
        clk.read = sim_clock;
        st = station(cfg, clk);
        st.out.console = std::fopen("/dev/null", "w");
        cfg.chunkint = 10;
        cfg.mavgint = 5;
        cfg.stochint = 3;
        cfg.stochintd = 2;
        cfg.bollint = 4;
        sim_now = 1'700'000'000;
        if (metrics_on)
            start_metrics(st, metrics, "trafcast-eth0.prom", "eth0", "d8:5d:4c:f7:02:fe");
        for (int s = 0; s < 3600; ++s) drive_second();
    }
    ~run_dir() {
        stop_metrics(st, metrics);
        std::fclose(st.out.console);
        st = station(cfg, clk);
        fs::current_path(old);
        fs::remove_all(dir);
    }

  private:
    bool metrics_on;
    fs::path dir, old;
};

bool due_now() {
    return static_cast<std::int32_t>(sim_now) == st.chint;
}

// The first frame of a second: args are (metrics 0/1, due second 0/1).
void BM_ClosingFrame(benchmark::State& state) {
    const bool due = state.range(1) != 0;
    run_dir run(state.range(0) != 0);
    for (auto _ : state) {
        while (due_now() != due) drive_second();
        const auto t = drive_second();
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
}
BENCHMARK(BM_ClosingFrame)
    ->ArgNames({"metrics", "due"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The exposition text of an hour-old run.
void BM_MetricsText(benchmark::State& state) {
    run_dir run(true);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = metrics_text(metrics.stations.front()->state);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsText)->Unit(benchmark::kMicrosecond);

// Replacing the file with that text: temporary file, write, close, rename.
void BM_ReplaceFile(benchmark::State& state) {
    run_dir run(true);
    const std::string text = metrics_text(metrics.stations.front()->state);
    std::string reason;
    for (auto _ : state)
        if (!replace_file("bench.prom", text, reason)) state.SkipWithError(reason.c_str());
}
BENCHMARK(BM_ReplaceFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
