// The built-in model's tile programs emitted and run in the tile emulator: templates over the
// layers, compact runs outside them, every tile.
#include <gtest/gtest.h>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/program_emission.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"
#include "vek/testing/emulation_print.hpp"

namespace vek_models {
namespace {

namespace sc = vek_runtime::static_codegen;
using vek_runtime::emulation::EmulatedEvent;
using vek_runtime::emulation::TileEmulator;

// Code addresses stay below the one-word constant limit.
constexpr u32 CODE_BASE = 0x90000;

// Builds the runtime symbol map from the kernels the programs call. Emission and every emulator
// share it.
sc::RuntimeSymbols runtime_symbols(const std::vector<vek_compiler::LoweredTileProgram>& programs) {
    return sc::runtime_symbol_map(0x1F0000, 0x10, sc::kernel_symbols(programs));
}

// One tile's emitted code and the events its emulated run produced.
struct EmittedTile {
    sc::GeneratedProgram code;
    std::vector<EmulatedEvent> events;
};

// Emits and runs every tile of `config`'s model; with `segmented`, again with every object
// placed elsewhere, expecting the same trace.
void check_every_tile(const SiglipConfig& config, u32 invocations, bool segmented) {
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    auto programs =
        vek_compiler::lower_tile_programs_for_codegen(built->graph.schedule, built->topology);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    const auto symbols = runtime_symbols(*programs);

    const sc::StaticTemplateRegion region = vek_models::layer_template_region(*built);
    const std::vector<sc::PhaseRange>& layers = region.phase_instances;
    const std::vector<sc::StaticTemplateRegion> regions{region};

    word templated_tiles = 0, tiles_with_runs = 0;
    for (const auto& program : *programs) {
        SCOPED_TRACE(::testing::Message() << "tile " << program.tile);
        // Per tile, plan layout comes first, then template planning from its addresses and data
        // cursor, then shared tables, then run tables.
        const auto area = sc::layout_static_plan_programs(program, regions);
        ASSERT_TRUE(area) << area.error().message;
        auto planned = sc::plan_static_templates(program, area->plan_addresses, area->plan_rows,
                                                 area->plan_patches, regions, nullptr,
                                                 area->data_cursor, true);
        ASSERT_TRUE(planned) << planned.error().message;
        // Planning leaves the shared tables to the caller: they follow the patch tables.
        u32 cursor = (planned->cursor + 3) & ~u32{3};
        for (auto& plan : planned->plans) {
            plan.shared_address = cursor;
            // Each shared entry takes four bytes, so the tables lie back to back and the run
            // tables start after the last one.
            cursor += 4 * static_cast<u32>(plan.shared.size());
        }
        const auto runs =
            sc::plan_exchange_compute_runs(program, area->plan_addresses, cursor, true, layers);
        ASSERT_TRUE(runs) << runs.error().message;
        // Counted so the end of the test can require both templates and runs to occur somewhere in
        // the model.
        templated_tiles += planned->plans.empty() ? 0 : 1;
        tiles_with_runs += runs->runs.empty() ? 0 : 1;

        // Emits the tile for the given address map and runs it in a fresh emulator loaded with
        // plan programs, template data and run tables. Any failure records a test failure and
        // yields nullopt.
        const auto run_on = [&](const sc::GeneratedAddressMap& map) -> std::optional<EmittedTile> {
            auto code = sc::emit(program, symbols, area->plan_addresses, runs->runs, planned->plans,
                                 sc::HostCode{}, nullptr, map, invocations);
            EXPECT_TRUE(code) << code.error().message;
            if (!code) {
                return std::nullopt;
            }
            // A new emulator per call keeps the contiguous and segmented runs from sharing state.
            TileEmulator emulator(symbols);
            for (const auto& plan_program : area->programs) {
                emulator.add_plan(plan_program.address, plan_program.words);
            }
            for (const auto& plan : planned->plans) {
                const auto laid = emulator.add_template_data(plan);
                EXPECT_TRUE(laid) << laid.error().message;
            }
            for (const auto& run : runs->runs) {
                emulator.add_run_table(run);
            }
            const auto entry = emulator.load_program(*code, map);
            EXPECT_TRUE(entry) << entry.error().message;
            if (!entry) {
                return std::nullopt;
            }
            auto run = emulator.run(*entry);
            EXPECT_TRUE(run) << run.error().message;
            if (!run) {
                return std::nullopt;
            }
            return EmittedTile{std::move(*code), std::move(run->events)};
        };

        const auto contiguous = run_on(sc::GeneratedAddressMap::contiguous(CODE_BASE));
        ASSERT_TRUE(contiguous);
        // The code is emitted for `invocations` passes, so the expected trace is one pass of the
        // lowered program's events repeated that many times.
        const auto once = vek_runtime::emulation::lowered_trace(program, area->plan_addresses);
        std::vector<EmulatedEvent> expected;
        for (u32 i = 0; i < invocations; ++i) {
            expected.insert(expected.end(), once.begin(), once.end());
        }
        EXPECT_EQ(
            vek_runtime::emulation::first_difference(
                vek_runtime::emulation::step_events({contiguous->events, 0}, expected), expected),
            "equal");

        if (!segmented) {
            continue;
        }
        // Every object somewhere else, in reverse order.
        std::vector<vek_runtime::AddressRange> placements(contiguous->code.objects.size());
        u32 start = CODE_BASE + 0x20000;
        for (word k = placements.size(); k-- > 0;) {
            const u32 size = static_cast<u32>(contiguous->code.objects[k].size());
            placements[k] = {start, start + size};
            start = (start + size + 0x3FF) & ~u32{0x3FF};
        }
        const auto layout = sc::GeneratedCodeLayout::create(contiguous->code, placements);
        ASSERT_TRUE(layout) << layout.error().message;
        const auto segmented = run_on(sc::GeneratedAddressMap::segmented(*layout));
        ASSERT_TRUE(segmented);
        // Placement must not change object contents, only the address map, and the trace must
        // still match the same expected events.
        EXPECT_EQ(segmented->code.objects, contiguous->code.objects);
        EXPECT_EQ(
            vek_runtime::emulation::first_difference(
                vek_runtime::emulation::step_events({segmented->events, 0}, expected), expected),
            "equal");
    }
    // Both kinds must occur on some tile, or the emission checks above never cover them.
    EXPECT_GT(templated_tiles, 0u);
    EXPECT_GT(tiles_with_runs, 0u);
}

TEST(EmulationModel, EveryTileRunsTheLoweredCallsInOrderForEveryInvocation) {
    // Three invocations check the repeated trace, and the segmented rerun is enabled.
    check_every_tile(small_config(32, 2), 3, true);
}

// The default-size model runs with one invocation and no segmented rerun; address and thread
// sanitizer builds skip it.
TEST(EmulationModel, EveryTileOfTheDefaultModelRunsItsLoweredCalls) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the full-size model runs in the optimised build only";
#endif
    check_every_tile(SiglipConfig{}, 1, false);
}

}  // namespace
}  // namespace vek_models
