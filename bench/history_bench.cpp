// history_bench.cpp: what the hourly history costs. A start on 35, 100 and 400 days of history,
// with the forecaster's state file beside it and without (rebuilt from the history); the frame
// that closes an hour (the history line, the side file, the forecasts remade and written, the
// state file, the file cut back once a week) and the frame that closes a second, with and
// without --history; and the hour close of 64 stations at once, worked in line and on the
// worker thread, with the longest time one frame was held.
//
// The single station's history starts with 407 days of hours (the 400 kept and the week the
// file may grow beyond them), so cutting back recurs every 168 hour closes and its cost is
// spread over them as on a router; the files go to a private temporary directory. Run:
// build/bench/history_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "listeners/history.h"
#include "listeners/history_worker.h"

namespace {

using namespace trafcast;
namespace fs = std::filesystem;

constexpr std::int64_t hour = 3600;
constexpr std::int64_t first_hour = 1'700'000'000 / hour * hour;

std::int64_t sim_now = 0;
std::int64_t sim_clock() {
    return sim_now;
}

// The settings and the clock every station driven here reads.
trafcast::settings cfg;
run_clock clk;

// `days` days of a daily pattern from first_hour on, as a history file's text.
std::string history_text(int days, const std::string& mac) {
    std::string text =
        "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured\n"
        "# station " +
        mac + ", IPv4 only\n";
    const std::int64_t hours = std::int64_t{days} * 24;
    for (std::int64_t i = 0; i < hours; ++i) {
        const std::time_t t = static_cast<std::time_t>(first_hour + i * hour);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char line[96];
        const std::int64_t level = 1 + (i % 24 < 8 ? 1 : 20) + (i * 7919) % 5;
        const std::size_t n = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::snprintf(line + n, sizeof line - n, " %lld %lld 3600\n",
                      static_cast<long long>(level * 90000),
                      static_cast<long long>(level * 2500000));
        text += line;
    }
    return text;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string mac_of(int k) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", k / 256, k % 256);
    return text;
}

void use_mac(station& s, int k) {
    const std::uint8_t mac[6] = {
        2, 0, 0, 0, static_cast<std::uint8_t>(k / 256), static_cast<std::uint8_t>(k % 256)};
    std::copy(mac, mac + 6, s.mac);
}

// A private temporary directory, the working directory while it lives.
class temp_dir {
  public:
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "history_bench.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        old = fs::current_path();
        fs::current_path(dir);
        cfg.chunkint = 10, cfg.mavgint = 5, cfg.stochint = 3, cfg.stochintd = 2, cfg.bollint = 4;
        clk.read = sim_clock;
    }
    ~temp_dir() {
        fs::current_path(old);
        fs::remove_all(dir);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

  private:
    fs::path dir, old;
};

// One station with `days` days already in its history, its history started.
class one_station {
  public:
    explicit one_station(int days, bool with_history = true) {
        use_mac(st, 1);
        st.out.console = std::fopen("/dev/null", "w");
        sim_now = first_hour + std::int64_t{days} * 24 * hour;
        if (!with_history) return;
        write_file("history.txt", history_text(days, mac_of(1)));
        history_options o;
        o.path = "history.txt";
        std::string reason;
        if (!start_history(run, st, o, reason)) std::abort();
    }
    ~one_station() {
        stop_history(run, st);
        std::fclose(st.out.console);
    }
    one_station(const one_station&) = delete;
    one_station& operator=(const one_station&) = delete;

    station st{cfg, clk};
    history_run run;

  private:
    temp_dir dir;
};

// A start, the history read and the forecaster restored from its state file or rebuilt from
// the history; the stop after it is not timed.
void BM_Start(benchmark::State& state) {
    const int days = static_cast<int>(state.range(0));
    const bool with_state = state.range(1) != 0;
    temp_dir dir;
    write_file("history.txt", history_text(days, mac_of(1)));
    history_options o;
    o.path = "history.txt";
    o.station = mac_of(1);
    sim_now = first_hour + std::int64_t{days} * 24 * hour + 60;
    std::string reason;
    {
        // The first run leaves the state file, at its stop.
        history_run run;
        if (!run.start(o, sim_now, reason)) std::abort();
        run.stop(sim_now, 0, 0, 0, 0);
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!with_state) fs::remove("history.txt.state");
        history_run run;
        state.ResumeTiming();
        if (!run.start(o, sim_now, reason)) std::abort();
        state.PauseTiming();
        run.stop(sim_now, 0, 0, 0, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Start)
    ->ArgNames({"days", "state"})
    ->ArgsProduct({{35, 100, 400}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// Each iteration is the first frame of the next hour: it closes the second before it and the
// hour, in line.
void BM_HourClose(benchmark::State& state) {
    one_station one(407);
    packet_save(one.st, 1500, true);
    for (auto _ : state) {
        sim_now += hour;
        packet_save(one.st, 1500, true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HourClose)->Unit(benchmark::kMillisecond);

// Each iteration is the first frame of the next second, closing one; an hour closes every 3600.
void BM_SecondClose(benchmark::State& state) {
    one_station one(407, state.range(0) != 0);
    packet_save(one.st, 1500, true);
    for (auto _ : state) {
        ++sim_now;
        packet_save(one.st, 1500, true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecondClose)->ArgName("history")->Arg(0)->Arg(1);

double seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 64 stations whose hours all close at the same second: each iteration is the first frame of
// the next hour of every station in turn, timed on the frame path alone (what the capture thread
// spends, the longest single frame in `held_ms`); the worker, when there is one, is waited for
// between iterations, untimed. Each station has 35 days of history and its state file.
void BM_HourClose64(benchmark::State& state) {
    constexpr int stations = 64, days = 35;
    const bool background = state.range(0) != 0;
    temp_dir dir;
    sim_now = first_hour + std::int64_t{days} * 24 * hour;
    std::unique_ptr<history_worker> worker;
    if (background) worker = std::make_unique<history_worker>();
    std::vector<std::unique_ptr<station>> sts;
    std::vector<std::unique_ptr<history_run>> runs;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    std::string state_text;
    for (int k = 0; k < stations; ++k) {
        const std::string name = "s" + std::to_string(k);
        fs::create_directory(name);
        write_file(name + "/history.txt", history_text(days, mac_of(k)));
        if (!state_text.empty()) {
            // The first station's state file, for this station's history of the same hours.
            std::string text = state_text;
            const std::size_t line2 = text.find('\n') + 1;
            text.replace(line2, text.find('\n', line2) - line2,
                         "# station " + mac_of(k) + ", IPv4 only");
            write_file(name + "/history.txt.state", text);
        }
        sts.push_back(std::make_unique<station>(cfg, clk));
        runs.push_back(std::make_unique<history_run>());
        station& s = *sts.back();
        use_mac(s, k);
        s.out.console = quiet;
        history_options o;
        o.path = name + "/history.txt";
        std::string reason;
        if (!start_history(*runs.back(), s, o, reason, worker.get())) std::abort();
        if (k == 0) {
            std::ifstream in("s0/history.txt.state", std::ios::binary);
            state_text.assign(std::istreambuf_iterator<char>(in), {});
        }
        packet_save(s, 1500, true);
    }
    double held = 0;
    for (auto _ : state) {
        sim_now += hour;
        for (auto& s : sts) {
            const double t0 = seconds_now();
            packet_save(*s, 1500, true);
            held = std::max(held, seconds_now() - t0);
        }
        state.PauseTiming();
        if (worker) worker->drain();
        for (auto& r : runs) r->settle();
        state.ResumeTiming();
    }
    state.counters["held_ms"] = held * 1000;
    for (std::size_t k = 0; k < sts.size(); ++k) stop_history(*runs[k], *sts[k]);
    runs.clear();
    worker.reset();
    std::fclose(quiet);
}
BENCHMARK(BM_HourClose64)
    ->ArgName("worker")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(24)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
