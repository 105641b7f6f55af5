// The built-in model's profiled tile programs emitted and run in the tile emulator: idle steps
// kept, templates over the layers, no compact runs (they would swallow samples), every tile.
#include <gtest/gtest.h>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/profile_steps.hpp"
#include "vek/runtime/static_codegen/program_emission.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"
#include "vek/testing/emulation_print.hpp"

namespace vek_models {
namespace {

namespace sc = vek_runtime::static_codegen;
using vek_package::ProfileGranularity;
using vek_runtime::emulation::EmulatedEvent;
using vek_runtime::emulation::EmulatedSample;
using vek_runtime::emulation::TileEmulator;

// Code addresses stay below the one-word constant limit.
constexpr u32 CODE_BASE = 0x90000;
// Builds the built-in model's tile programs with idle steps kept and profiling enabled, then runs
// each tile's emitted code in the tile emulator. For each tile, profile steps and boundaries are
// derived and cross-checked, and templates are planned over the layer region. Code is emitted for
// several invocations and run. The run must contain exactly the lowering's calls, and also each
// sample at its place among those calls. INITIAL_SAMPLE and AGGREGATE_END are fixed sample
// addresses here, not a placed buffer.
constexpr u32 INITIAL_SAMPLE = 0x68000;
constexpr u32 AGGREGATE_END = 0x68100;

// Emission and the emulator take this same map, so call targets in the emitted code resolve to the
// routines the emulator knows.
sc::RuntimeSymbols runtime_symbols(const std::vector<vek_compiler::LoweredTileProgram>& programs) {
    return sc::runtime_symbol_map(0x1F0000, 0x10, sc::kernel_symbols(programs));
}

// One invocation as the profile dictates: the initial sample, each step's calls with a sample
// after its synchronisation and one after the step where flagged, then the aggregate end. Built
// step by step from the lowered program, independently of how the code groups steps.
std::vector<EmulatedEvent> expected_invocation(const vek_compiler::LoweredTileProgram& program,
                                               std::span<const u32> plan_addresses,
                                               const sc::ProfileCode& profile) {
    // The samples between steps are built without an address; only the initial and aggregate-end
    // samples below carry one.
    const EmulatedEvent next_sample = EmulatedSample{};
    std::vector<EmulatedEvent> events{EmulatedSample{profile.initial}};
    // Counts the exchange steps seen so far, because each exchange step takes the next plan
    // address and other steps take none.
    word exchange = 0;
    for (word s = 0; s < program.steps.size(); ++s) {
        // Tracing a one-step program gives only this step's calls, so samples can be placed
        // between steps.
        const vek_compiler::LoweredTileProgram single{program.tile, {program.steps[s]}};
        const bool is_exchange =
            std::holds_alternative<vek_compiler::LoweredExchangeStep>(program.steps[s]);
        // The after-sync sample is pushed before the exchange's traced calls, so it comes before
        // them in the expected events.
        if (is_exchange && profile.after_sync[s]) {
            events.push_back(next_sample);
        }
        // The bool length gives a one-address span for an exchange and an empty span otherwise.
        // For steps compute, exchange, exchange the spans start at 0, 0 and 1.
        const auto calls = vek_runtime::emulation::lowered_trace(
            single, plan_addresses.subspan(exchange, is_exchange));
        events.insert(events.end(), calls.begin(), calls.end());
        exchange += is_exchange ? 1 : 0;
        if (profile.after_step[s]) {
            events.push_back(next_sample);
        }
    }
    events.push_back(EmulatedSample{profile.aggregate_end});
    return events;
}

// Fails through gtest assertions rather than returning anything. A fatal ASSERT leaves only the
// current tile's remaining checks unrun, because it returns from this whole function.
void check_every_tile(const SiglipConfig& config, ProfileGranularity granularity, u32 invocations) {
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& schedule = built->graph.schedule;
    // Idle steps carry samples too.
    auto programs = vek_compiler::lower_tile_programs_impl(schedule, built->topology, true);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    const auto symbols = runtime_symbols(*programs);

    const sc::StaticTemplateRegion region = vek_models::layer_template_region(*built);
    const std::vector<sc::StaticTemplateRegion> regions{region};

    // Built once from the schedule and reused for every tile's looked-up profile steps.
    const vek_runtime::ProfileScheduleIndex index(schedule);
    // Both counts must end above zero, so the test cannot pass with no templated tile or no
    // sampled idle step.
    word templated_tiles = 0, sampled_idle_steps = 0;
    for (const auto& program : *programs) {
        SCOPED_TRACE(::testing::Message() << "tile " << program.tile);
        const auto [steps, boundaries] = vek_runtime::profile_steps(schedule, program, granularity);
        // Profiling yields one boundary per lowered step, which lets s index program.steps below.
        ASSERT_EQ(boundaries.size(), program.steps.size());
        // Looking phases up gives the same steps as walking them; the cheap walk the same flags.
        EXPECT_EQ(vek_runtime::profile_steps(schedule, program, granularity, &index),
                  vek_runtime::profile_steps(schedule, program, granularity));
        EXPECT_EQ(vek_runtime::profile_boundaries(program, granularity), boundaries);
        EXPECT_EQ(vek_runtime::profile_step_count(boundaries), steps.size());
        sc::ProfileCode profile;
        profile.initial = INITIAL_SAMPLE;
        profile.aggregate_end = AGGREGATE_END;
        for (word s = 0; s < boundaries.size(); ++s) {
            profile.after_sync.push_back(boundaries[s].after_sync);
            profile.after_step.push_back(boundaries[s].after_step);
            const bool idle =
                std::holds_alternative<vek_compiler::LoweredIdleComputeStep>(program.steps[s]);
            // Counts idle compute steps that take a sample after the step, and no other kind of
            // step.
            sampled_idle_steps += idle && boundaries[s].after_step ? 1 : 0;
        }

        // Lays out the plan programs first. Its plan addresses, rows, patches and data cursor feed
        // template planning and emission.
        const auto area = sc::layout_static_plan_programs(program, regions);
        ASSERT_TRUE(area) << area.error().message;
        auto planned = sc::plan_static_templates(program, area->plan_addresses, area->plan_rows,
                                                 area->plan_patches, regions, &profile,
                                                 area->data_cursor, true);
        ASSERT_TRUE(planned) << planned.error().message;
        // Planning leaves the shared tables to the caller: they follow the patch tables.
        u32 cursor = (planned->cursor + 3) & ~u32{3};
        for (auto& plan : planned->plans) {
            plan.shared_address = cursor;
            cursor += 4 * static_cast<u32>(plan.shared.size());
        }
        templated_tiles += planned->plans.empty() ? 0 : 1;

        // Code is laid out in one run from CODE_BASE. The emulator loads it through the same map.
        const auto map = sc::GeneratedAddressMap::contiguous(CODE_BASE);
        const auto code = sc::emit(program, symbols, area->plan_addresses, {}, planned->plans,
                                   sc::HostCode{}, &profile, map, invocations);
        ASSERT_TRUE(code) << code.error().message;
        TileEmulator emulator(symbols);
        // Plan programs and template data go into the emulator before the program, so the code
        // finds them when it runs.
        for (const auto& plan_program : area->programs) {
            emulator.add_plan(plan_program.address, plan_program.words);
        }
        for (const auto& plan : planned->plans) {
            const auto laid = emulator.add_template_data(plan);
            ASSERT_TRUE(laid) << laid.error().message;
        }
        const auto entry = emulator.load_program(*code, map);
        ASSERT_TRUE(entry) << entry.error().message;
        const auto run = emulator.run(*entry);
        ASSERT_TRUE(run) << run.error().message;

        // The calls alone, as without a profile.
        const auto once = vek_runtime::emulation::lowered_trace(program, area->plan_addresses);
        std::vector<EmulatedEvent> calls;
        for (u32 i = 0; i < invocations; ++i) {
            calls.insert(calls.end(), once.begin(), once.end());
        }
        // first_difference reports "equal" only when the two event sequences match. Any other text
        // describes where they part.
        EXPECT_EQ(vek_runtime::emulation::first_difference(
                      vek_runtime::emulation::step_events(*run, calls), calls),
                  "equal");

        // Samples in place among the calls.
        const auto invocation = expected_invocation(program, area->plan_addresses, profile);
        std::vector<EmulatedEvent> expected;
        for (u32 i = 0; i < invocations; ++i) {
            expected.insert(expected.end(), invocation.begin(), invocation.end());
        }
        EXPECT_EQ(
            vek_runtime::emulation::first_difference(
                vek_runtime::emulation::with_reference_operands(run->events, expected), expected),
            "equal");
    }
    EXPECT_GT(templated_tiles, 0u);
    EXPECT_GT(sampled_idle_steps, 0u);
}

TEST(EmulationProfileModel, EveryTileSamplesEachStepInOrderForEveryInvocation) {
    // Two invocations check that the emitted code repeats its calls and samples on the second
    // pass.
    check_every_tile(small_config(32, 2), ProfileGranularity::Step, 2);
}

TEST(EmulationProfileModel, EveryTileSamplesEachPhaseInOrderForEveryInvocation) {
    // Same check at phase granularity, where the boundaries flag fewer sample points than at step
    // granularity.
    check_every_tile(small_config(32, 2), ProfileGranularity::Phase, 2);
}

}  // namespace
}  // namespace vek_models
