// Compact exchange/compute runs on the built-in model, found the way code generation finds them:
// plan addresses from the static area, template data laid out first, the layers excluded.
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/profile_steps.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_models {
namespace {

namespace sc = vek_runtime::static_codegen;
using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredTileProgram;

// Reads a step's phase through the static codegen helper, as code generation does.
word step_phase(const vek_compiler::LoweredTileStep& step) {
    return sc::step_phase(step);
}

// The steps of `program` whose phase lies in `phases`.
std::pair<word, word> steps_in(const LoweredTileProgram& program, PhaseRange phases) {
    // first starts at the step count and last at zero; each match pulls first down and moves last
    // to one past it.
    word first = program.steps.size(), last = 0;
    for (word s = 0; s < program.steps.size(); ++s) {
        const word phase = step_phase(program.steps[s]);
        if (phases.start <= phase && phase < phases.end) {
            first = std::min(first, s);
            last = s + 1;
        }
    }
    // With no match, max lifts last to first, giving the empty pair {size, size}.
    return {first, std::max(first, last)};
}

// Lays out each tile as code generation does. It checks every run's table placement and entries,
// then requires a stretch with two or more calls in the compact-run phases to lie inside one run.
TEST(CompactRunsModel, EveryTileWithAnExchangeComputeStretchFoldsIt) {
    auto built = build_siglip_model(small_config(16, 3));
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& schedule = built->graph.schedule;
    auto programs = vek_compiler::lower_tile_programs_for_codegen(schedule, built->topology);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();

    // The phase instances of the layer template region are the phase ranges that runs must not
    // fold.
    const sc::StaticTemplateRegion region = vek_models::layer_template_region(*built);
    const std::vector<sc::PhaseRange>& layers = region.phase_instances;
    const std::vector<sc::StaticTemplateRegion> regions{region};

    word total_runs = 0, total_folded = 0, tiles_with_stretch = 0;
    for (const auto& program : *programs) {
        const u16 tile = program.tile;
        // Order matters here. Plan layout yields the plan addresses, rows, patches and data cursor
        // that template planning consumes, and template planning's cursor is where the run tables
        // start.
        auto plans = sc::layout_static_plan_programs(program, regions);
        ASSERT_TRUE(plans) << "tile " << tile << ": " << plans.error().message;
        auto templates = sc::plan_static_templates(program, plans->plan_addresses, plans->plan_rows,
                                                   plans->plan_patches, regions, nullptr,
                                                   plans->data_cursor, false);
        ASSERT_TRUE(templates) << "tile " << tile << ": " << templates.error().message;
        auto found = sc::plan_exchange_compute_runs(program, plans->plan_addresses,
                                                    templates->cursor, true, layers);
        ASSERT_TRUE(found) << "tile " << tile << ": " << found.error().message;

        // Tables follow the template data, word aligned and back to back.
        u32 cursor = templates->cursor;
        // plan_addresses is indexed by exchange number, not step number, so each exchange step
        // records its position among exchanges. Other steps keep ALL_ONES.
        std::vector<word> exchange_index(program.steps.size(), ALL_ONES);
        for (word s = 0, e = 0; s < program.steps.size(); ++s) {
            if (std::holds_alternative<LoweredExchangeStep>(program.steps[s])) {
                exchange_index[s] = e++;
            }
        }
        word folded = 0;
        for (const auto& run : found->runs) {
            // Each table starts at the cursor rounded up to four bytes (0x1001 becomes 0x1004) and
            // takes four bytes per iteration.
            EXPECT_EQ(run.table_address, (cursor + 3) & ~3u) << "tile " << tile;
            cursor = run.table_address + 4 * static_cast<u32>(run.iterations);
            for (word k = 0; k < run.iterations; ++k) {
                // A run alternates exchange and compute steps, so iteration k's exchange is at
                // start+2k and its call is the step after.
                const word s = run.start_step + 2 * k;
                const auto& exchange = std::get<LoweredExchangeStep>(program.steps[s]);
                // Exchanges inside a templated layer belong to the templates and must never be
                // folded.
                for (const auto& layer : layers) {
                    EXPECT_FALSE(layer.start <= exchange.phase && exchange.phase < layer.end)
                        << "tile " << tile << " folds a template exchange at step " << s;
                }
                const u32 plan = plans->plan_addresses[exchange_index[s]];
                // Each entry is the exchange's plan address with bit 0 set when the exchange is
                // active.
                EXPECT_EQ(run.table_entries[k],
                          plan | (vek_runtime::lowered_exchange_active(exchange) ? 1u : 0u));
                const auto& call = std::get<LoweredComputeCommand>(program.steps[s + 1]);
                // Folded calls carry no arguments and exactly two input addresses.
                EXPECT_TRUE(call.arguments().empty());
                EXPECT_EQ(call.input_addresses.size(), 2u);
            }
            folded += 2 * run.iterations;
        }
        // The planner's returned cursor must end exactly after the last table.
        EXPECT_EQ(found->cursor, cursor);

        // The model's stretch of exchanges alternating with one identical call: a tile that
        // computes in it at least twice must fold all of it into one run.
        const auto [first, last] = steps_in(program, built->compact_run_phases);
        word calls = 0;
        for (word s = first; s < last; ++s) {
            calls += std::holds_alternative<LoweredComputeCommand>(program.steps[s]) ? 1 : 0;
        }
        // With fewer than two calls there is nothing to repeat, so no run is required.
        if (calls >= 2) {
            ++tiles_with_stretch;
            // Coverage needs a single run spanning the whole stretch; several adjacent runs do not
            // count.
            const bool covered = std::ranges::any_of(found->runs, [&](const auto& run) {
                return run.start_step <= first && last <= run.start_step + 2 * run.iterations;
            });
            EXPECT_TRUE(covered) << "tile " << tile << " leaves its stretch [" << first << ", "
                                 << last << ") unrolled";
        }
        if (!found->runs.empty()) {
            std::cout << fmt::format("tile {}: {} runs folding {} of {} steps\n", tile,
                                     found->runs.size(), folded, program.steps.size());
        }
        total_runs += found->runs.size();
        total_folded += folded;
    }
    // At least one tile must have such a stretch, or the coverage check above checks nothing.
    EXPECT_GT(tiles_with_stretch, 0u);
    std::cout << fmt::format("{} tiles: {} runs folding {} steps; {} tiles with a stretch\n",
                             programs->size(), total_runs, total_folded, tiles_with_stretch);
}

}  // namespace
}  // namespace vek_models
