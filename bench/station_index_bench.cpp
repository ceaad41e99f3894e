// station_index_bench.cpp: the lookup every frame makes for its two addresses, in the two ways
// capture/station_index.h keeps: the open-addressing table the program uses and a sorted array.
// N stations are in the table; each frame carries one station's address and one of a peer that
// is not there, as a station's exchange with a server beyond the router does, the addresses
// taken in rotation from a few thousand frames, so that the branch predictor cannot learn them.
//
// Run: build-bench/bench/station_index_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capture/station_index.h"

namespace {

using namespace trafcast;

struct fixture {
    std::vector<int> values;
    std::vector<std::uint64_t> keys;    // the stations' addresses
    std::vector<std::uint64_t> frames;  // address pairs: [2i] a station's, [2i+1] a peer's
};

fixture make(int n) {
    fixture f;
    f.values.resize(static_cast<std::size_t>(n));
    std::uint64_t x = 0x0200'0000'0000ull;
    auto next = [&x] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 16) & 0xfeff'ffff'ffffull;  // unicast
    };
    for (int i = 0; i < n; ++i) f.keys.push_back(next());
    for (int i = 0; i < 4096; ++i) {
        f.frames.push_back(f.keys[static_cast<std::size_t>(i) % f.keys.size()]);
        f.frames.push_back(next());
    }
    return f;
}

template <typename Index>
void lookups(benchmark::State& state) {
    const fixture f = make(static_cast<int>(state.range(0)));
    Index index;
    for (std::size_t i = 0; i < f.keys.size(); ++i)
        index.insert(f.keys[i], const_cast<int*>(&f.values[i]));
    std::size_t at = 0, found = 0;
    for (auto _ : state) {
        const int* a = index.find(f.frames[at]);
        const int* b = index.find(f.frames[at + 1]);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        found += (a != nullptr) + (b != nullptr);
        at = (at + 2) % f.frames.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (static_cast<benchmark::IterationCount>(found) != state.iterations())
        state.SkipWithError("a lookup went wrong");
}

void BM_open_index(benchmark::State& state) {
    lookups<open_index<int>>(state);
}
void BM_sorted_index(benchmark::State& state) {
    lookups<sorted_index<int>>(state);
}

BENCHMARK(BM_open_index)->ArgName("stations")->Arg(2)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_sorted_index)->ArgName("stations")->Arg(2)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
