// validate_allocations on 1 and on 2 threads over 1,000,000 allocations on 1472 tiles (disjoint
// per tile, finite and live-forever lifetimes, some aliases), against std::sort of as many (phase,
// kind, index) event tuples as the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "vek/compiler/allocation_validation.hpp"

namespace {

using namespace vek_compiler;

constexpr word ALLOCATIONS = 1'000'000;
constexpr u16 TILES = 1472;

// Per tile, slots of 256 bytes from 0x4C000; each slot is reused by a run of consecutive
// lifetimes, and the last allocation of a slot may live forever. Every tenth allocation is an
// alias inside the previous home of its slot.
const Schedule& schedule() {
    static const Schedule value = [] {
        std::mt19937_64 rng(5);
        std::vector<Allocation> out;
        out.reserve(ALLOCATIONS);
        const word per_tile = ALLOCATIONS / TILES + 1;
        word tensor = 0;
        for (u16 tile = 0; tile < TILES && out.size() < ALLOCATIONS; ++tile) {
            word slot = 0;
            word made = 0;
            while (made < per_tile && out.size() < ALLOCATIONS) {
                const u32 address = 0x4C000 + static_cast<u32>(slot * 256);
                const word run = 1 + rng() % 8;
                word phase = rng() % 4;
                for (word k = 0; k < run && made < per_tile && out.size() < ALLOCATIONS; ++k) {
                    const word length = 1 + rng() % 20;
                    const bool last = k + 1 == run;
                    const word until = last && rng() % 3 == 0 ? ALL_ONES : phase + length;
                    const word source = tensor++;
                    out.push_back(Allocation{TensorId{source}, tile, address, 192, phase, until,
                                             AllocationKind::home()});
                    ++made;
                    if (made % 10 == 0 && out.size() < ALLOCATIONS) {
                        out.push_back(Allocation{TensorId{tensor++}, tile, address + 64, 64, phase,
                                                 phase + 1,
                                                 AllocationKind::home_alias(TensorId{source})});
                        ++made;
                    }
                    phase = until == ALL_ONES ? phase : until;
                }
                ++slot;
            }
        }
        Schedule s;
        s.tile_count = TILES;
        s.allocations = AllocationStore(std::move(out));
        return s;
    }();
    return value;
}

void BM_SortEventTuples(benchmark::State& state) {
    std::mt19937_64 rng(9);
    std::vector<std::tuple<word, u8, word>> source;
    source.reserve(ALLOCATIONS);
    for (word i = 0; i < ALLOCATIONS; ++i) {
        source.emplace_back(rng() % 2000, static_cast<u8>(rng() % 2), i);
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto events = source;
        state.ResumeTiming();
        std::sort(events.begin(), events.end());
        benchmark::DoNotOptimize(events.data());
    }
    state.counters["tuples"] = static_cast<double>(source.size());
}

void BM_ValidateAllocations(benchmark::State& state) {
    const Schedule& s = schedule();
    const auto threads = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto result = validate_allocations(s, threads);
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["allocations"] = static_cast<double>(s.allocations.size());
    state.counters["threads"] = static_cast<double>(threads);
}

BENCHMARK(BM_SortEventTuples)->Unit(benchmark::kMillisecond);
// CPU time counts every thread of the process.
BENCHMARK(BM_ValidateAllocations)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
