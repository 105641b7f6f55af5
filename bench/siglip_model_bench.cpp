/*
 * Builds the default model, lowers its tile programs and resolves their memory constraints, timing
 * each stage by hand. One iteration reports those times together with schedule and constraint
 * counts, phase cache hits and misses from the lowering log, peak resident memory and per-tile
 * peak memory.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/support/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds and lowers the default model once per iteration; the counters describe the last one.
void BM_SiglipDefaultBuildAndLower(benchmark::State& state) {
    // Every stage runs inside the loop, so the framework's time covers build, lowering, resolution
    // and counter setup together.
    for (auto _ : state) {
        auto start = Clock::now();
        auto model = vek_models::build_siglip_model(vek_models::SiglipConfig{});
        const double build = seconds_since(start);
        if (!model) {
            state.SkipWithError(model.error().c_str());
            return;
        }
        const auto& schedule = model->graph.schedule;
        // The sink captures Info events from here on, so the lowering log entry can be read after
        // lowering returns.
        vek::log::CaptureSink sink(vek::log::Level::Info);
        start = Clock::now();
        auto programs = vek_compiler::lower_tile_programs_for_codegen(schedule, model->topology);
        const double lower = seconds_since(start);
        if (!programs) {
            state.SkipWithError(programs.error().to_string().c_str());
            return;
        }
        start = Clock::now();
        // Resolution needs the lowered programs, so it must follow lowering.
        auto constraints = vek_compiler::resolve_memory_constraints(schedule, *programs);
        const double resolve = seconds_since(start);
        if (!constraints) {
            state.SkipWithError(constraints.error().to_string().c_str());
            return;
        }
        auto events = sink.events_with("lowered exchange schedule");
        auto peaks = vek_models::peak_tile_memory(schedule);
        // Sorted so that front, middle and back give the minimum, median and maximum tile peak.
        std::sort(peaks.begin(), peaks.end());
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);

        state.counters["build_s"] = build;
        state.counters["lower_s"] = lower;
        state.counters["constraints_s"] = resolve;
        state.counters["accesses"] = static_cast<double>(constraints->accesses.size());
        state.counters["classes"] = static_cast<double>(constraints->classes.size());
        state.counters["separations"] = static_cast<double>(constraints->separations.size());
        state.counters["phases"] = static_cast<double>(schedule.phases.size());
        state.counters["exchange_phases"] = static_cast<double>(model->exchange_phases);
        state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
        state.counters["commands"] = static_cast<double>(model->commands);
        state.counters["transfers"] = static_cast<double>(model->transfers);
        // The cache counters appear only when the lowering event was captured; its fields are
        // parsed as numbers.
        if (!events.empty()) {
            state.counters["cache_hits"] = std::stod(*events[0].field("phase_cache_hits"));
            state.counters["cache_misses"] = std::stod(*events[0].field("phase_cache_misses"));
        }
        // ru_maxrss is in KiB on Linux, so 2,097,152 becomes 2048 MiB; it covers the whole process
        // so far, not just this iteration.
        state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
        state.counters["sram_min"] = peaks.front();
        state.counters["sram_median"] = peaks[peaks.size() / 2];
        state.counters["sram_max"] = peaks.back();
        benchmark::DoNotOptimize(programs);
    }
}
BENCHMARK(BM_SiglipDefaultBuildAndLower)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
