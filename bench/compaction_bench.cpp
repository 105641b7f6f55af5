// Compaction of the default model around one reserved 16 KiB element per tile, on 1 and on 2
// threads (the CPU column counts every thread), and how tightly the result packs each tile.
#include <algorithm>
#include <cstdio>
#include <optional>

#include <benchmark/benchmark.h>

#include "vek/models/siglip_model.hpp"
#include "vek/runtime/compaction.hpp"

namespace {

using vek::u32;
using vek::u64;
using vek::word;
using vek_runtime::AddressRange;

// 0x64000 - 0x60000 = 0x4000 = 16,384 bytes, the one element reserved on every tile.
constexpr AddressRange RESERVED{0x60000, 0x64000};

// Built once with the default config; without a model nothing can be measured, so a failure aborts
// the process.
const vek_models::SiglipModel& model() {
    static const auto built = [] {
        auto m = vek_models::build_siglip_model(vek_models::SiglipConfig{});
        if (!m) {
            std::fprintf(stderr, "model: %s\n", m.error().c_str());
            std::abort();
        }
        return std::move(*m);
    }();
    return built;
}

struct PackingRatios {
    double min = 0;
    double median = 0;
    double max = 0;
};

// Per tile: bytes ever occupied (the union of every storage range over all phases) against the
// lower bound, the largest sum of live sizes in any one phase.
PackingRatios packing_ratios(const vek_compiler::Schedule& schedule) {
    // One slot per phase plus one; live gets a further entry so that an end clamped to phases
    // still has a slot to subtract from, which the prefix sum never reads.
    const word phases = schedule.phases.size() + 1;
    std::vector<std::vector<AddressRange>> ranges(schedule.tile_count);
    std::vector<std::vector<u64>> live(schedule.tile_count, std::vector<u64>(phases + 1, 0));
    for (const auto& a : schedule.allocations) {
        // Skipping tiles at or past tile_count keeps the indexing of ranges and live in bounds.
        if (a.kind.alias() != nullptr || a.size == 0 || a.tile >= schedule.tile_count) {
            continue;
        }
        ranges[a.tile].emplace_back(a.address, a.saturating_end());
        // Difference array over the phase slots.
        const word from = std::min(a.live_from, phases);
        const word until = std::min(a.live_until, phases);
        // Lifetimes are half-open: 64 bytes live from 2 until 5 add 64 at slot 2 and remove it at
        // 5, so the prefix sums count them in slots 2, 3 and 4; a lifetime clamped to empty adds
        // nothing.
        if (from < until) {
            live[a.tile][from] += a.size;
            live[a.tile][until] -= a.size;
        }
    }
    std::vector<double> ratios;
    for (word tile = 0; tile < schedule.tile_count; ++tile) {
        u64 running = 0;
        u64 bound = 0;
        for (word p = 0; p < phases; ++p) {
            running += live[tile][p];
            bound = std::max(bound, running);
        }
        u64 used = 0;
        // Merging first counts bytes reused by several allocations only once.
        for (const auto& [s, e] : vek_runtime::merge_address_ranges(std::move(ranges[tile]))) {
            used += e - s;
        }
        // Tiles with no live bytes are left out, which also avoids dividing by zero.
        if (bound > 0) {
            ratios.push_back(static_cast<double>(used) / static_cast<double>(bound));
        }
    }
    if (ratios.empty()) {
        return {};
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even count the median is the upper middle value, for example index 2 of 4.
    return {ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

void BM_CompactAllAroundOneElementPerTile(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto& m = model();
    // One reservation list per tile, each holding the same range.
    const std::vector<std::vector<AddressRange>> reservations(m.topology.tile_count(), {RESERVED});
    std::optional<vek_runtime::ExecutableGraph> last;
    word moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The copy is made with timing paused; compaction changes it, leaving m.graph as the
        // before state.
        vek_runtime::ExecutableGraph graph = m.graph;
        state.ResumeTiming();
        auto result = vek_runtime::compact_all_allocations_around(graph, m.topology, reservations,
                                                                  nullptr, "benchmark", threads);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        moved = *result;
        state.PauseTiming();
        // Keeps the last compacted graph for the packing counters after the loop.
        last = std::move(graph);
        state.ResumeTiming();
    }
    // Packing is measured outside the timed loop.
    const PackingRatios before = packing_ratios(m.graph.schedule);
    const PackingRatios after = packing_ratios(last->schedule);
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["moved"] = static_cast<double>(moved);
    state.counters["allocations"] = static_cast<double>(m.graph.schedule.allocations.size());
    state.counters["ratio_min"] = after.min;
    state.counters["ratio_median"] = after.median;
    state.counters["ratio_max"] = after.max;
    state.counters["before_ratio_median"] = before.median;
    state.counters["before_ratio_max"] = before.max;
}
BENCHMARK(BM_CompactAllAroundOneElementPerTile)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
