// AllocationIndex over 1,000,000 allocations (about 250,000 tensors on 1472 tiles), against one
// plain copy of the allocation vector as the yardstick.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vek/compiler/allocation_index.hpp"

namespace {

using namespace vek_compiler;

// Also the number of queries; with 250,000 tensors, a tensor has four allocations on average.
constexpr word ALLOCATIONS = 1'000'000;
constexpr word TENSORS = 250'000;
constexpr u16 TILES = 1472;

struct Query {
    TensorId tensor;
    u16 tile;
    word phase;
};

// Built once on first use with a fixed seed, so every benchmark and every run sees the same
// vector; each benchmark fetches it before its timed loop.
const std::vector<Allocation>& allocations() {
    static const std::vector<Allocation> values = [] {
        std::mt19937_64 rng(7);
        std::vector<Allocation> out;
        out.reserve(ALLOCATIONS);
        for (word i = 0; i < ALLOCATIONS; ++i) {
            const word tensor = rng() % TENSORS;
            // A tensor's allocations fall on at most four tiles, picked by i % 4; for tensor 10
            // and i = 5 the tile is (70 + 1) % 1472 = 71.
            const u16 tile = static_cast<u16>((tensor * 7 + i % 4) % TILES);
            const word from = rng() % 200;
            // Every fifth allocation is staging, live for three phases from its start; the rest
            // are homes whose end is ALL_ONES.
            const bool staging = i % 5 == 0;
            out.push_back(Allocation{
                TensorId{tensor}, tile,
                // Homes of one tensor share their address: the queries find one live home.
                static_cast<u32>((staging ? 0x50000 : 0x60000) + (tensor % 1000) * 64), 64, from,
                staging ? from + 3 : ALL_ONES,
                staging ? AllocationKind::exchange_staging(from) : AllocationKind::home()});
        }
        return out;
    }();
    return values;
}

// Each query copies the tensor and tile of a randomly drawn allocation and asks at live_from + 1,
// one phase after that allocation starts; draws may repeat.
const std::vector<Query>& queries() {
    static const std::vector<Query> values = [] {
        std::mt19937_64 rng(11);
        std::vector<Query> out;
        const auto& all = allocations();
        for (word i = 0; i < ALLOCATIONS; ++i) {
            const Allocation& a = all[rng() % all.size()];
            out.push_back({a.tensor, a.tile, a.live_from + 1});
        }
        return out;
    }();
    return values;
}

void BM_CopyAllocations(benchmark::State& state) {
    const auto& source = allocations();
    for (auto _ : state) {
        std::vector<Allocation> copy = source;
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["allocations"] = static_cast<double>(source.size());
}

void BM_BuildAllocationIndex(benchmark::State& state) {
    const auto& source = allocations();
    for (auto _ : state) {
        AllocationIndex index(source);
        benchmark::DoNotOptimize(&index);
    }
}

// The index is built once outside the loop, and each iteration runs all queries against it.
void BM_ComputeInputAddress(benchmark::State& state) {
    const auto& source = allocations();
    const auto& qs = queries();
    AllocationIndex index(source);
    word failures = 0;
    for (auto _ : state) {
        u64 sum = 0;
        failures = 0;
        for (const Query& q : qs) {
            auto address = index.compute_input_address(q.tensor, q.tile, q.phase);
            // Misses add 1 so that every result feeds the sum; failures restarts each iteration,
            // so its counter reports the last pass.
            sum += address ? *address : 1;
            failures += address ? 0 : 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["queries"] = static_cast<double>(qs.size());
    state.counters["failed_queries"] = static_cast<double>(failures);
}

BENCHMARK(BM_CopyAllocations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAllocationIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeInputAddress)->Unit(benchmark::kMillisecond);

}  // namespace
