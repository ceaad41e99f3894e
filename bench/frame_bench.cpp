// frame_bench.cpp: the per-frame path of the live program, classify_frame followed by
// packet_save, for frames that neither close a second nor fire a tick. That is what nearly every
// frame costs; the work of a due second is measured in tick_bench.
//
// The fixed-clock cases pin the clock to one second, so after the first frame no second closes
// and no tick is due. The capture-clock cases stamp each frame with its capture second first, as
// the live callback does with the timestamp libpcap hands over; that second moves on every
// 2^20 frames (about as often as a busy link's), so now and then a frame closes a second (an
// append to alltrafic.txt in a private temporary directory), and the settings put every tick
// days away.
//
// Run: build-bench/bench/frame_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/road.h"
#include "tools/harness/frames.h"

namespace {

using namespace trafcast;

constexpr std::int64_t fixed_second = 1'700'000'000;
std::int64_t fixed_clock() {
    return fixed_second;
}

// A 60-byte Ethernet II / IPv4 frame with an IPv4 total length of 46.
struct frame {
    std::uint8_t bytes[60]{};
    frame(const std::uint8_t dst[6], const std::uint8_t src[6], std::uint8_t vihl) {
        harness::put_ethernet(bytes, dst, src, harness::ethertype_ipv4);
        harness::ipv4_fields ip;
        ip.ihl = vihl & 0x0fu;
        ip.total_length = 46;
        harness::put_ipv4(bytes + harness::ethernet_header, ip);
    }
};

const std::uint8_t other_a[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const std::uint8_t other_b[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
// Shares its first five bytes with the monitored address, so the comparison runs to the end.
std::uint8_t near_station[6];

// The settings, the clock and the station of the benchmark.
trafcast::settings cfg;
run_clock clk;
station st{cfg, clk};

// The working directory, console and clock of a benchmark case, restored at the end.
struct bench_env {
    std::filesystem::path old_dir = std::filesystem::current_path();
    std::filesystem::path dir;
    std::FILE* null_console = std::fopen("/dev/null", "w");

    explicit bench_env(clockfn clock) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "frame_bench.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        std::filesystem::current_path(dir);
        st = station(cfg, clk);
        std::memcpy(st.mac, builtin_station, sizeof st.mac);
        // Chunk ticks every 10 days, the first stochastic and moving-average ticks later still.
        cfg.chunkint = 864000;
        cfg.mavgint = 5;
        cfg.stochint = 3;
        cfg.stochintd = 2;
        cfg.bollint = 4;
        st.out.console = null_console;
        clk.read = clock;
    }
    ~bench_env() {
        st = station(cfg, clk);
        std::fclose(null_console);
        std::filesystem::current_path(old_dir);
        std::filesystem::remove_all(dir);
    }
};

void run_frames(benchmark::State& state, clockfn clock, const frame& f, bool with_starter) {
    bench_env env(clock);
    frame starter(builtin_station, other_a, 0x45);
    // The first counted frame starts the clock (and prints the start line) outside the timing.
    if (with_starter) classify_frame(st, starter.bytes, sizeof starter.bytes);
    for (auto _ : state) {
        classify_frame(st, f.bytes, sizeof f.bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["closed_seconds"] = static_cast<double>(st.capdata.size());
}

// The live callback's work for each frame: the second of its capture timestamp into the clock,
// then the classifier. The timestamp is read from memory the compiler cannot see through, as a
// pcap_pkthdr is.
void run_captured_frames(benchmark::State& state, const frame& f) {
    bench_env env(nullptr);
    frame starter(builtin_station, other_a, 0x45);
    volatile std::int64_t capture_second = fixed_second;
    clk.second = capture_second;
    classify_frame(st, starter.bytes, sizeof starter.bytes);
    std::uint32_t n = 0;
    for (auto _ : state) {
        if ((++n & 0xfffffu) == 0) capture_second = capture_second + 1;
        clk.second = capture_second;
        classify_frame(st, f.bytes, sizeof f.bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["closed_seconds"] = static_cast<double>(st.capdata.size());
}

void BM_fixed_clock_upload(benchmark::State& state) {
    run_frames(state, fixed_clock, frame(builtin_station, other_a, 0x45), true);
}
void BM_fixed_clock_download(benchmark::State& state) {
    run_frames(state, fixed_clock, frame(other_a, builtin_station, 0x45), true);
}
void BM_fixed_clock_other(benchmark::State& state) {
    run_frames(state, fixed_clock, frame(other_a, other_b, 0x45), true);
}
void BM_fixed_clock_other_near_station(benchmark::State& state) {
    run_frames(state, fixed_clock, frame(near_station, near_station, 0x45), true);
}
// Printed on the console (here /dev/null) for every frame; not part of the 10 ns path.
void BM_fixed_clock_bad_header(benchmark::State& state) {
    run_frames(state, fixed_clock, frame(builtin_station, other_a, 0x44), true);
}

// A mix of the real kinds, in rotation: 1 upload, 1 download, 2 other.
void BM_fixed_clock_mix(benchmark::State& state) {
    bench_env env(fixed_clock);
    frame frames[4] = {frame(builtin_station, other_a, 0x45), frame(other_a, builtin_station, 0x45),
                       frame(other_a, other_b, 0x45), frame(other_b, other_a, 0x45)};
    classify_frame(st, frames[0].bytes, sizeof frames[0].bytes);
    unsigned i = 0;
    for (auto _ : state) {
        classify_frame(st, frames[i & 3].bytes, sizeof frames[0].bytes);
        ++i;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_capture_clock_upload(benchmark::State& state) {
    run_captured_frames(state, frame(builtin_station, other_a, 0x45));
}
void BM_capture_clock_download(benchmark::State& state) {
    run_captured_frames(state, frame(other_a, builtin_station, 0x45));
}
void BM_capture_clock_other(benchmark::State& state) {
    run_captured_frames(state, frame(other_a, other_b, 0x45));
}

// N stations watched by one road's accounting sink: the built-in address with its last two
// bytes the station's number, writing to the console of the bench's station.
struct watched_road {
    std::vector<std::unique_ptr<station>> stations;
    station_set set;
    frame_road road{clk};

    explicit watched_road(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            stations.push_back(std::make_unique<station>(cfg, clk));
            station& s = *stations.back();
            std::memcpy(s.mac, builtin_station, 6);
            s.mac[4] = static_cast<std::uint8_t>(i >> 8);
            s.mac[5] = static_cast<std::uint8_t>(i);
            s.out.console = st.out.console;
            add_station(set, s);
        }
        add_sink(road, account_frame, &set);
    }
};

// The whole road of a frame of the live callback: its capture second stamped, the count for the
// drain, the accounting sink with N stations watched (range 0; the frame is station 0's or a
// peer's between two stations nobody watches), as got_packet hands every frame.
void run_road(benchmark::State& state, bool for_station) {
    bench_env env(nullptr);
    const auto n = static_cast<std::size_t>(state.range(0));
    watched_road w(n);
    frame_road& road = w.road;
    const frame f =
        for_station ? frame(w.stations[0]->mac, other_a, 0x45) : frame(other_a, other_b, 0x45);
    volatile std::int64_t capture_second = fixed_second;
    pass_frame(road, capture_second, f.bytes, sizeof f.bytes, sizeof f.bytes);
    std::uint32_t i = 0;
    for (auto _ : state) {
        if ((++i & 0xfffffu) == 0) capture_second = capture_second + 1;
        pass_frame(road, capture_second, f.bytes, sizeof f.bytes, sizeof f.bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_road_upload(benchmark::State& state) {
    run_road(state, true);
}
void BM_road_other(benchmark::State& state) {
    run_road(state, false);
}

// The road as bench/stations.sh loads it: each of N stations in turn has a frame to it and one
// from it, so consecutive frames are different stations', and the frames stream through memory
// as they do through the capture's ring (one 128-byte slot each, 4 MiB in all), not one frame
// read again from a warm cache line.
void BM_road_round(benchmark::State& state) {
    bench_env env(nullptr);
    const auto n = static_cast<std::size_t>(state.range(0));
    watched_road w(n);
    frame_road& road = w.road;
    constexpr std::size_t slot = 128, slots = (4u << 20) / slot;
    std::vector<std::uint8_t> ring(slots * slot);
    for (std::size_t k = 0; k < slots; ++k) {
        const station& s = *w.stations[(k / 2) % n];
        const frame f = k % 2 == 0 ? frame(s.mac, other_a, 0x45) : frame(other_a, s.mac, 0x45);
        std::memcpy(ring.data() + k * slot, f.bytes, sizeof f.bytes);
    }
    volatile std::int64_t capture_second = fixed_second;
    std::uint32_t i = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        if ((++i & 0xfffffu) == 0) capture_second = capture_second + 1;
        pass_frame(road, capture_second, ring.data() + k * slot, 60, 60);
        k = k + 1 == slots ? 0 : k + 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_road_round)->ArgName("stations")->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_road_upload)->ArgName("stations")->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_road_other)->ArgName("stations")->Arg(1)->Arg(16)->Arg(64);

BENCHMARK(BM_fixed_clock_upload);
BENCHMARK(BM_fixed_clock_download);
BENCHMARK(BM_fixed_clock_other);
BENCHMARK(BM_fixed_clock_other_near_station);
BENCHMARK(BM_fixed_clock_mix);
BENCHMARK(BM_fixed_clock_bad_header);
BENCHMARK(BM_capture_clock_upload);
BENCHMARK(BM_capture_clock_download);
BENCHMARK(BM_capture_clock_other);

}  // namespace

int main(int argc, char** argv) {
    std::memcpy(near_station, builtin_station, 6);
    near_station[5] ^= 0x01;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
