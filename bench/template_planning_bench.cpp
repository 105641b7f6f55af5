// Template planning for every tile of the default model: the static-area layout of each tile's
// plan programs and one template over the layers, next to the lowering time of the same model.
#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"

namespace {

using namespace vek_runtime::static_codegen;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds since `start` on the steady clock, kept as a double so that spans under a
// second keep their fraction.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two sizes reported per tile; the benchmark sorts each across tiles to get its minimum,
// median and maximum.
struct TilePlan {
    word record_words = 0;
    // The distance from the first record's address to the planning cursor after all templates are
    // placed.
    word patch_bytes = 0;
};

// Lays out the static area of the tile's plan programs and then plans templates into it. An error
// from either step is passed on unchanged.
std::expected<TilePlan, vek_runtime::RuntimeError> plan_tile(
    const vek_compiler::LoweredTileProgram& program,
    const std::vector<StaticTemplateRegion>& regions) {
    auto area = layout_static_plan_programs(program, regions);
    if (!area) {
        return std::unexpected(std::move(area).error());
    }
    // Planning starts at the layout's `data_cursor` and uses the layout's plan addresses, rows and
    // patches, so it must run after `layout_static_plan_programs` succeeds.
    auto planned =
        plan_static_templates(program, area->plan_addresses, area->plan_rows, area->plan_patches,
                              regions, nullptr, area->data_cursor, true);
    if (!planned) {
        return std::unexpected(std::move(planned).error());
    }
    // Only the first plan is measured; `at(0)` throws `std::out_of_range` if planning returns no
    // plans.
    const auto& plan = planned->plans.at(0);
    return TilePlan{plan.records[0].size(), planned->cursor - plan.record_addresses[0]};
}

// The default model and its lowered programs, built once for all runs.
struct Lowered {
    vek_models::SiglipModel model;
    std::vector<vek_compiler::LoweredTileProgram> programs;
    double lower_seconds = 0;
};

// A function-local static, so the model is built and lowered once, on first use, for every
// benchmark run. A failure is kept too, so every later run skips with the same message.
const std::expected<Lowered, std::string>& lowered_default_model() {
    static const auto lowered = []() -> std::expected<Lowered, std::string> {
        auto model = vek_models::build_siglip_model(vek_models::SiglipConfig{});
        if (!model) {
            return std::unexpected(model.error());
        }
        vek::log::CaptureSink sink(vek::log::Level::Info);
        // The timer starts after the model is built, so `lower_seconds` covers only lowering.
        const auto start = Clock::now();
        auto programs =
            vek_compiler::lower_tile_programs_for_codegen(model->graph.schedule, model->topology);
        const double seconds = seconds_since(start);
        if (!programs) {
            return std::unexpected(programs.error().to_string());
        }
        return Lowered{std::move(*model), std::move(*programs), seconds};
    }();
    return lowered;
}

// `state.range(0)` is the thread count for `parallel_map`.
void BM_PlanDefaultModelTemplates(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto& lowered = lowered_default_model();
    if (!lowered) {
        state.SkipWithError(lowered.error().c_str());
        return;
    }
    const auto* programs = &lowered->programs;
    const auto* model = &lowered->model;
    const double lower = lowered->lower_seconds;
    auto start = Clock::now();
    // The regions are built before the loop, so their construction is not in `plan_s`.
    const std::vector<StaticTemplateRegion> regions{vek_models::layer_template_region(*model)};

    std::vector<TilePlan> plans;
    double plan_seconds = 0;
    for (auto _ : state) {
        // `start` is reset here so that `plan_s` times only the parallel planning of the last
        // iteration.
        start = Clock::now();
        auto planned = vek::parallel_map(programs->size(), threads, [&](std::size_t tile) {
            return plan_tile((*programs)[tile], regions);
        });
        plan_seconds = seconds_since(start);
        if (!planned) {
            state.SkipWithError(planned.error().message.c_str());
            return;
        }
        // With `Iterations(1)` the loop body runs once, so `plans` holds that run's per-tile
        // results.
        plans = std::move(*planned);
    }
    std::vector<word> records;
    std::vector<word> patches;
    for (const auto& p : plans) {
        records.push_back(p.record_words);
        patches.push_back(p.patch_bytes);
    }
    // Sorting puts the minimum at the front and the maximum at the back, and index size / 2 gives
    // the median. For an even count that is the upper middle: with 4 tiles it is index 2, the
    // third value.
    std::sort(records.begin(), records.end());
    std::sort(patches.begin(), patches.end());
    state.counters["tiles"] = static_cast<double>(plans.size());
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["lower_s"] = lower;
    state.counters["plan_s"] = plan_seconds;
    state.counters["record_min"] = static_cast<double>(records.front());
    state.counters["record_median"] = static_cast<double>(records[records.size() / 2]);
    state.counters["record_max"] = static_cast<double>(records.back());
    state.counters["template_bytes_median"] = static_cast<double>(patches[patches.size() / 2]);
    state.counters["template_bytes_max"] = static_cast<double>(patches.back());
}
// One timed run each on 1 and 2 threads. Real time is used because the work is spread over
// threads.
BENCHMARK(BM_PlanDefaultModelTemplates)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
