// Forbidden starts of a 0x10000-byte allocation with two self-separations over the ordinary-low,
// interleaved and ordinary-high arenas at alignment 32: the element-boundary jump against the
// walk over every aligned start. The speed-up is reported as a counter of the fast run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "vek/runtime/relocation_constraints.hpp"

namespace {

using namespace vek_runtime;
using vek_compiler::MemoryArena;

// The allocation extent, 65,536 bytes, placed on 32-byte aligned starts.
constexpr u32 EXTENT = 0x10000;
constexpr u32 ALIGNMENT = 32;

const std::vector<MemoryElementSelfSeparation> SEPARATIONS{{0, 64, 0x8000, 64},
                                                           {0x2000, 32, 0x6000, 128}};
// The three arenas split the range from 0x4C000 up to PLACEMENT_MEMORY_LIMIT at 0x80000 and
// 0x88000.
const std::vector<MemoryArena> ARENAS{MemoryArena::low(0x4C000, 0x80000),
                                      MemoryArena::low(0x80000, 0x88000),
                                      MemoryArena::low(0x88000, PLACEMENT_MEMORY_LIMIT)};

// Average of 20 walks, timed by hand outside any benchmark loop.
double seconds_per_walk() {
    constexpr int ROUNDS = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; ++i) {
        auto result =
            self_separation_forbidden_starts_by_walk(SEPARATIONS, EXTENT, ARENAS, ALIGNMENT);
        benchmark::DoNotOptimize(result);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / ROUNDS;
}

void BM_SelfSeparationForbiddenStarts(benchmark::State& state) {
    for (auto _ : state) {
        auto result = self_separation_forbidden_starts(SEPARATIONS, EXTENT, ARENAS, ALIGNMENT);
        benchmark::DoNotOptimize(result);
    }
    // The fast version is timed again by hand over 200 rounds, so that both sides of the ratio are
    // hand-timed averages; a 2 ms walk against 20 µs gives a speed-up of 100.
    const auto start = std::chrono::steady_clock::now();
    constexpr int ROUNDS = 200;
    for (int i = 0; i < ROUNDS; ++i) {
        auto result = self_separation_forbidden_starts(SEPARATIONS, EXTENT, ARENAS, ALIGNMENT);
        benchmark::DoNotOptimize(result);
    }
    const double fast =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / ROUNDS;
    // The walk is timed only after the fast rounds, outside the framework's measurement.
    state.counters["speedup_over_walk"] = seconds_per_walk() / fast;
}
BENCHMARK(BM_SelfSeparationForbiddenStarts)->Unit(benchmark::kMicrosecond);

// The walk also runs under the framework, which gives its absolute time next to the fast one.
void BM_SelfSeparationForbiddenStartsByWalk(benchmark::State& state) {
    for (auto _ : state) {
        auto result =
            self_separation_forbidden_starts_by_walk(SEPARATIONS, EXTENT, ARENAS, ALIGNMENT);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SelfSeparationForbiddenStartsByWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
