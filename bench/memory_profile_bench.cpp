/*
 * Times allocator_memory_profile on the default model's graph and reports the number of regions
 * summed over every tile, next to the one-off build time and the allocation count.
 */
#include <chrono>

#include <benchmark/benchmark.h>

#include "vek/models/siglip_model.hpp"
#include "vek/runtime/memory_profile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The memory profile of the default model; the model is built once, outside the timing.
void BM_DefaultModelMemoryProfile(benchmark::State& state) {
    const auto start = Clock::now();
    auto model = vek_models::build_siglip_model(vek_models::SiglipConfig{});
    // Build time is taken by hand since it falls outside the benchmark's timing.
    const double build = std::chrono::duration<double>(Clock::now() - start).count();
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    std::size_t regions = 0;
    for (auto _ : state) {
        auto profile = vek_runtime::allocator_memory_profile(model->graph);
        if (!profile) {
            state.SkipWithError(profile.error().message.c_str());
            return;
        }
        // Reset per iteration, so the counter describes the last profile.
        regions = 0;
        for (const auto& tile : profile->tiles) {
            regions += tile.regions.size();
        }
        benchmark::DoNotOptimize(profile);
    }
    state.counters["build_s"] = build;
    state.counters["allocations"] = static_cast<double>(model->graph.schedule.allocations.size());
    state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_DefaultModelMemoryProfile)->Unit(benchmark::kMillisecond);

}  // namespace
