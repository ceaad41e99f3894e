// forecast_bench: one hour's update of the forecaster (every forecast of every direction) after
// five weeks of hours, and the daily tuning (the grid of Holt-Winters and level parameters); the
// forecaster rebuilt from a history of 35, 100 and 400 days, as a start without its saved state
// does; that state written, and read back, as a start with it does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "forecast/forecast.h"

namespace {

namespace fc = trafcast::forecast;

fc::hour_record hour_at(std::int64_t i) {
    const auto h = static_cast<std::uint64_t>(i % 24);
    return {1704067200 + i * 3600, 1000000 * (h + 1) + static_cast<std::uint64_t>(i % 7) * 1000,
            9000000 * (h + 1), 3600};
}

// A busier history: a daily and a weekly shape, noise of +-20 %, every 50th hour missing.
fc::hour_record noisy_hour_at(std::int64_t i, std::uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    const double day = 2 + std::sin(2 * M_PI * static_cast<double>(i % 24) / 24);
    const double week = (i / 24) % 7 >= 5 ? 1.5 : 1.0;
    const double v =
        1e8 * day * week * (0.8 + 0.4 * static_cast<double>((seed >> 16) % 1000) / 1000);
    return {1704067200 + i * 3600, static_cast<std::uint64_t>(v / 10),
            static_cast<std::uint64_t>(v), (seed >> 8) % 50 ? 3600u : 0u};
}

fc::forecast_settings with_quota() {
    fc::forecast_settings s;
    s.quota = 500000000000ULL;
    return s;
}

// The hours are fed in order: one update in 24 also tunes, so the mean holds a 24th of it. The
// second benchmark times only updates that tune.
void hour_update(benchmark::State& state) {
    fc::forecaster f(with_quota());
    std::int64_t i = 0;
    for (; i < 5 * 168; ++i) f.add(hour_at(i));
    for (auto _ : state) {
        f.add(hour_at(i++));
        benchmark::DoNotOptimize(f.current());
    }
}
BENCHMARK(hour_update)->Unit(benchmark::kMillisecond);

void hour_update_with_tuning(benchmark::State& state) {
    fc::forecaster f(fc::forecast_settings{});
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

// Every hour of a history of state.range(0) days taken in by a new forecaster.
void rebuild(benchmark::State& state) {
    const std::int64_t hours = state.range(0) * 24;
    for (auto _ : state) {
        fc::forecaster f(with_quota());
        std::uint32_t seed = 1;
        for (std::int64_t i = 0; i < hours; ++i) {
            const fc::hour_record h = noisy_hour_at(i, seed);
            if (h.seconds) f.add(h);
        }
        benchmark::DoNotOptimize(f.current());
    }
}
BENCHMARK(rebuild)->Arg(35)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

// The state after 400 days: written as text, and read back into a new forecaster.
void state_after_400_days(fc::forecaster& f) {
    std::uint32_t seed = 1;
    for (std::int64_t i = 0; i < 400 * 24; ++i) {
        const fc::hour_record h = noisy_hour_at(i, seed);
        if (h.seconds) f.add(h);
    }
}

void state_save(benchmark::State& state) {
    fc::forecaster f(with_quota());
    state_after_400_days(f);
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = f.state();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(state_save)->Unit(benchmark::kMillisecond);

void state_restore(benchmark::State& state) {
    fc::forecaster f(with_quota());
    state_after_400_days(f);
    const std::string text = f.state();
    for (auto _ : state) {
        fc::forecaster g(with_quota());
        std::string why;
        if (!g.restore(text, why)) state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(g.current());
    }
}
BENCHMARK(state_restore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
