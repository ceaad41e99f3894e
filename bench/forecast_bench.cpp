// forecast_bench: one hour's update of the forecaster (every forecast of every direction) after
// five weeks of hours, and the daily tuning (the grid of Holt-Winters and level parameters).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "forecast/forecast.h"

namespace {

namespace fc = trafcast::forecast;

fc::hour_record hour_at(std::int64_t i) {
    const auto h = static_cast<std::uint64_t>(i % 24);
    return {1704067200 + i * 3600, 1000000 * (h + 1) + static_cast<std::uint64_t>(i % 7) * 1000,
            9000000 * (h + 1), 3600};
}

// The hours are fed in order: one update in 24 also tunes, so the mean holds a 24th of it. The
// second benchmark times only updates that tune.
void hour_update(benchmark::State& state) {
    fc::settings s;
    s.quota = 500000000000ULL;
    fc::forecaster f(s);
    std::int64_t i = 0;
    for (; i < 5 * 168; ++i) f.add(hour_at(i));
    for (auto _ : state) {
        f.add(hour_at(i++));
        benchmark::DoNotOptimize(f.current());
    }
}
BENCHMARK(hour_update)->Unit(benchmark::kMillisecond);

void hour_update_with_tuning(benchmark::State& state) {
    fc::forecaster f(fc::settings{});
    std::int64_t i = 0;
    for (; i < 5 * 168; ++i) f.add(hour_at(i));
    for (auto _ : state) {
        // Skip a day: the next hour tunes again.
        i += 24;
        f.add(hour_at(i));
        benchmark::DoNotOptimize(f.current());
    }
}
BENCHMARK(hour_update_with_tuning)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
