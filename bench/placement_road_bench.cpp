// The placement road on the built-in default model: rounds, time per stage, code bytes and moved
// allocations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "vek/models/siglip_model.hpp"
#include "vek/runtime/placement_road.hpp"

namespace {

using namespace vek;

// Each iteration rebuilds the model and its options with timing paused, so only place_and_emit is
// timed; with one iteration the counters describe that single run.
void BM_PlacementRoadDefaultModel(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto model = vek_models::build_siglip_model(vek_models::SiglipConfig{});
        if (!model) {
            state.SkipWithError(model.error().c_str());
            return;
        }
        vek_runtime::PlacementRoadOptions options;
        // A single template region: the layer region of the model.
        options.template_regions = {vek_models::layer_template_region(*model)};
        state.ResumeTiming();
        auto placed = vek_runtime::place_and_emit(model->graph, model->topology, options);
        if (!placed) {
            state.SkipWithError(placed.error().message.c_str());
            return;
        }
        // Counters are gathered with timing paused.
        state.PauseTiming();
        std::vector<u64> code;
        for (const auto& tile : placed->tiles) {
            code.push_back(tile.code.bytes.size());
        }
        // Sorting the per-tile code sizes makes front, middle and back the minimum, median and
        // maximum.
        std::ranges::sort(code);
        const auto& t = placed->timings;
        state.counters["rounds"] = static_cast<double>(placed->rounds);
        state.counters["moved"] = static_cast<double>(placed->moved_allocations);
        state.counters["normalized"] = static_cast<double>(placed->normalized_allocations);
        state.counters["runtime_end"] = placed->runtime_end;
        state.counters["code_min"] = static_cast<double>(code.front());
        state.counters["code_median"] = static_cast<double>(code[code.size() / 2]);
        state.counters["code_max"] = static_cast<double>(code.back());
        // Stage timings come in milliseconds; 2500 ms becomes 2.5 s.
        state.counters["lowering_s"] = t.lowering_ms / 1000;
        state.counters["static_layout_s"] = t.static_layout_ms / 1000;
        state.counters["emission_s"] = t.emission_ms / 1000;
        state.counters["compaction_s"] = t.compaction_ms / 1000;
        state.counters["packing_s"] = t.packing_ms / 1000;
        state.counters["relocation_s"] = t.relocation_ms / 1000;
        state.counters["checks_s"] = t.checks_ms / 1000;
        state.ResumeTiming();
    }
}
// Seconds as the unit and one iteration, since each run rebuilds and places the whole model.
BENCHMARK(BM_PlacementRoadDefaultModel)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
