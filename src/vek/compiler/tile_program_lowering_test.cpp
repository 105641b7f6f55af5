/*
 * End-to-end tests of tile program lowering on schedules built with ScheduleBuilder: step order
 * and resolved addresses, the shared inactive row, optional idle compute steps, wrapped errors for
 * unresolved addresses and out-of-range tiles, reuse of a kept allocation index after storage
 * moves, the logged preparation event, and identical output on one or two threads. Most tests use
 * small_schedule, whose three phases are one exchange followed by two compute phases, all work on
 * tile 1.
 */
#include <gtest/gtest.h>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/support/log.hpp"
#include "vek/testing/schedule_builder.hpp"

namespace vek_compiler {
namespace {

using vek_exchange::Topology;
using vek_testing::kernel;
using vek_testing::ScheduleBuilder;
using vek_testing::send;

const LoweredComputeCommand& compute_at(const LoweredTileProgram& p, word i) {
    // at() and std::get both throw on a wrong index or alternative, so a misplaced step fails the
    // test instead of reading garbage.
    return std::get<LoweredComputeCommand>(p.steps.at(i));
}

// Tile 0 sends tensor 1 to tile 1 (direct staging) and tensor 2 (staging buffer); tile 1 adds
// them twice; tiles 2 and 3 only watch.
ScheduleBuilder small_schedule() {
    ScheduleBuilder b(4);
    b.home(1, 0, 0x60000, 64).home(2, 0, 0x60040, 64);
    b.home(1, 1, 0x61000, 64);  // tile 1's own copy of tensor 1, read after the staging phase
    // Tile 1 receives tensor 2 into this staging buffer at 0x50100, which both later compute
    // phases read.
    b.staging(2, 1, 0x50100, 64, 0, 0, 2);
    b.home(3, 1, 0x62000, 64).home(4, 1, 0x63000, 64);
    // Phase 0: the first send names the address 0x50000, so it becomes direct staging for tile 1;
    // the second lands in the buffer above.
    b.exchange({send(0, 1, 1, 64, 0x50000), send(0, 1, 2, 64)});
    // Phase 1, op 11: two commands on tile 1, numbered 0 and 1 within the phase.
    b.compute({kernel(1, "add_f16", 3, {1, 2}), kernel(1, "gelu_f16", 4, {3})}, 11);
    // Phase 2, op 12: the same add once the direct staging no longer applies.
    b.compute({kernel(1, "add_f16", 3, {1, 2})}, 12);
    return b;
}

TEST(TileProgramLowering, LowersStepsWithResolvedAddresses) {
    const auto b = small_schedule();
    auto programs = lower_tile_programs_for_codegen(b.schedule(), Topology::k740_prefix(4));
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    ASSERT_EQ(programs->size(), 4u);
    const LoweredTileProgram& tile1 = (*programs)[1];
    EXPECT_EQ(tile1.tile, 1u);
    // One exchange epoch, then add and gelu from phase 1 and the add from phase 2.
    ASSERT_EQ(tile1.steps.size(), 4u);
    const auto& exchange = std::get<LoweredExchangeStep>(tile1.steps[0]);
    EXPECT_EQ(exchange.phase, 0u);
    EXPECT_EQ(exchange.epoch, 0u);
    EXPECT_EQ(exchange.row->front(), 0x41800003u);

    const auto& add = compute_at(tile1, 1);
    EXPECT_EQ(add.op, OpId{11});
    EXPECT_EQ(add.phase_tile_command_index, 0u);
    // Tensor 3's home on tile 1.
    EXPECT_EQ(add.output_address, 0x62000u);
    EXPECT_EQ(add.input_addresses, (InputAddresses{0x50000, 0x50100}))
        << "direct staging right after its exchange; the staging buffer in its read window";
    const auto& gelu = compute_at(tile1, 2);
    EXPECT_EQ(gelu.phase_tile_command_index, 1u);
    EXPECT_EQ(gelu.specialization().operation, "gelu_f16");
    const auto& later = compute_at(tile1, 3);
    // Tensor 1 falls back to tile 1's home copy; tensor 2 still reads the staging buffer.
    EXPECT_EQ(later.input_addresses, (InputAddresses{0x61000, 0x50100}))
        << "a later phase no longer sees the direct staging address";

    // A tile without work in the epoch gets the shared inactive row; idle compute is omitted.
    const LoweredTileProgram& tile2 = (*programs)[2];
    // Only the exchange step, since idle compute is off for code generation.
    ASSERT_EQ(tile2.steps.size(), 1u);
    const auto& inactive = std::get<LoweredExchangeStep>(tile2.steps[0]).row;
    EXPECT_EQ(*inactive, (std::vector<u32>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::get<LoweredExchangeStep>((*programs)[3].steps[0]).row.get(), inactive.get())
        << "one shared inactive row";
}

TEST(TileProgramLowering, IdleComputeStepsOnlyOnRequest) {
    const auto b = small_schedule();
    // With idle compute on, tile 2 gets one idle step for each of the two compute phases: three
    // steps in all.
    auto programs = lower_tile_programs_impl(b.schedule(), Topology::k740_prefix(4), true).value();
    const LoweredTileProgram& tile2 = programs[2];
    ASSERT_EQ(tile2.steps.size(), 3u);
    const auto& idle = std::get<LoweredIdleComputeStep>(tile2.steps[1]);
    EXPECT_EQ(idle.op, OpId{11});
    EXPECT_EQ(idle.phase, 1u);
    EXPECT_EQ(std::get<LoweredIdleComputeStep>(tile2.steps[2]).phase, 2u);
}

TEST(TileProgramLowering, WrapsAddressErrorsWithTheKernelAndOperand) {
    {
        ScheduleBuilder b(1);
        // The extra arguments give a lifetime that the error prints as 0..1, so the home is live
        // in phase 0 only and the phase-1 output has none.
        b.home(1, 0, 0x60000, 64, 0, 1);
        b.compute({kernel(0, "gelu_f16", 1, {})});
        b.compute({kernel(0, "gelu_f16", 1, {})});
        auto r = lower_tile_programs_for_codegen(b.schedule(), Topology::k740_prefix(1));
        // The outer memory error wraps the index's own memory error, so the prefix appears twice.
        EXPECT_EQ(r.error().to_string(),
                  "SRAM allocation failed: kernel gelu_f16 output tensor 1 on tile 0 at phase 1 "
                  "cannot be resolved: SRAM allocation failed: missing live home allocation for "
                  "tensor 1 on tile 0 at phase 1; homes: 0x60000/0..1/Home");
    }
    {
        ScheduleBuilder b(1);
        b.home(1, 0, 0x60000, 64);
        // Tensor 9 has no allocation at all, so the homes list reads none and input position 1 is
        // named.
        b.compute({kernel(0, "add_f16", 1, {1, 9})});
        auto r = lower_tile_programs_for_codegen(b.schedule(), Topology::k740_prefix(1));
        EXPECT_EQ(r.error().to_string(),
                  "SRAM allocation failed: kernel add_f16 input 1 tensor 9 on tile 0 at phase 0 "
                  "cannot be resolved: SRAM allocation failed: missing live home allocation for "
                  "tensor 9 on tile 0 at phase 0; homes: none");
    }
}

TEST(TileProgramLowering, RejectsTilesOutsideTheSchedule) {
    const auto b = small_schedule();
    auto prepared = prepare_tile_program_lowering(b.schedule(), Topology::k740_prefix(4)).value();
    // lower itself rejects tile 4 of a four-tile schedule.
    EXPECT_EQ(prepared.lower(4, false).error().to_string(),
              "invalid graph: tile 4 exceeds tile count 4");

    ScheduleBuilder bad(2);
    // The command on tile 2 of a two-tile schedule fails preparation's tile check before anything
    // is lowered.
    bad.compute({kernel(0, "gelu_f16", 1, {}), kernel(2, "gelu_f16", 1, {})});
    EXPECT_EQ(lower_tile_programs_for_codegen(bad.schedule(), Topology::k740_prefix(2))
                  .error()
                  .to_string(),
              "invalid graph: compute phase 0 command 1 names tile 2 outside the 2-tile schedule");
}

// Every address a program holds, step by step: exchange words, or a command's output and inputs.
std::vector<std::vector<u32>> program_words(const LoweredTileProgram& program) {
    // Exchange steps contribute their row; compute steps contribute output then inputs; idle steps
    // contribute nothing.
    std::vector<std::vector<u32>> words;
    for (const auto& step : program.steps) {
        if (const auto* c = std::get_if<LoweredComputeCommand>(&step)) {
            auto& w = words.emplace_back(1, c->output_address);
            w.insert(w.end(), c->input_addresses.begin(), c->input_addresses.end());
        } else if (const auto* e = std::get_if<LoweredExchangeStep>(&step)) {
            words.push_back(*e->row);
        }
    }
    return words;
}

// Moving storage changes only addresses: an index kept from before the move lowers what a fresh
// one does, with the moved addresses.
TEST(TileProgramLowering, KeptAllocationIndexSeesMovedStorage) {
    auto b = small_schedule();
    const auto topology = Topology::k740_prefix(4);
    auto first = prepare_tile_program_lowering(b.schedule(), topology).value();
    // values_mut shifts each address in place, by 0x100 on tile 0 and 0x400 elsewhere, in the same
    // list the kept index points into.
    auto& allocations = b.schedule().allocations.values_mut();
    for (auto& a : allocations) {
        a.address += a.tile == 0 ? 0x100 : 0x400;
    }
    auto kept =
        prepare_tile_program_lowering(b.schedule(), topology, 1, std::move(first.allocation_index))
            .value();
    const auto fresh = prepare_tile_program_lowering(b.schedule(), topology).value();
    for (u16 t = 0; t < 4; ++t) {
        const auto words = program_words(kept.lower(t, false).value());
        EXPECT_EQ(words, program_words(fresh.lower(t, false).value())) << "tile " << t;
        if (t == 1) {
            ASSERT_FALSE(words.empty());
            // Tile 1's last command: output 0x62000 + 0x400, home input 0x61000 + 0x400, staging
            // input 0x50100 + 0x400.
            EXPECT_EQ(words.back(), (std::vector<u32>{0x62400, 0x61400, 0x50500}));
        }
    }
}

TEST(TileProgramLowering, ReportsThePreparationEvent) {
    const auto b = small_schedule();
    vek::log::CaptureSink sink(vek::log::Level::Info);
    ASSERT_TRUE(lower_tile_programs_for_codegen(b.schedule(), Topology::k740_prefix(4)));
    auto events = sink.events_with("prepared tile program lowering");
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.target, "vek_compiler");
    // From small_schedule: six allocations, three phases, three commands and one transfer with
    // direct staging.
    EXPECT_EQ(*e.field("allocations"), "6");
    EXPECT_EQ(*e.field("phases"), "3");
    EXPECT_EQ(*e.field("commands"), "3");
    EXPECT_EQ(*e.field("direct_staging"), "1");
    std::vector<std::string> keys;
    for (const auto& f : e.fields) {
        keys.push_back(f.key);
    }
    // The order of the fields is checked as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"allocations", "phases", "commands", "direct_staging",
                                              "allocation_index_ms", "exchange_ms", "tile_index_ms",
                                              "total_ms"}));
}

// Many tiles, each sending to its neighbour and computing: the same programs on any thread count.
TEST(TileProgramLowering, IsDeterministicAcrossThreadCounts) {
    constexpr u16 TILES = 64;
    ScheduleBuilder b(TILES);
    std::vector<Transfer> transfers;
    for (u16 t = 0; t < TILES; ++t) {
        b.home(100 + t, t, 0x60000, 256);
        // Each tile's tensor 100 + t is staged at 0x50000 on the next tile, wrapping from 63 to 0.
        b.staging(100 + t, (t + 1) % TILES, 0x50000, 256, 0, 0, 2);
        b.home(200 + t, t, 0x61000, 256);
        transfers.push_back(send(t, (t + 1) % TILES, 100 + t, 256));
    }
    b.exchange(transfers);
    std::vector<KernelCommand> commands;
    for (u16 t = 0; t < TILES; ++t) {
        // Tile t reads its predecessor's tensor: tile 0 reads 100 + 63 = 163.
        commands.push_back(
            kernel(t, "add_f16", 200 + t, {static_cast<word>(100 + (t + TILES - 1) % TILES)}));
    }
    b.compute(commands);
    const Topology topology = Topology::k740_prefix(TILES);
    // Lowered once on one thread and once on two.
    auto one = lower_tile_programs_for_codegen(b.schedule(), topology, 1).value();
    auto two = lower_tile_programs_for_codegen(b.schedule(), topology, 2).value();
    ASSERT_EQ(one.size(), two.size());
    for (u16 t = 0; t < TILES; ++t) {
        ASSERT_EQ(one[t].steps.size(), 2u);
        EXPECT_EQ(*std::get<LoweredExchangeStep>(one[t].steps[0]).row,
                  *std::get<LoweredExchangeStep>(two[t].steps[0]).row);
        EXPECT_EQ(compute_at(one[t], 1).input_addresses, compute_at(two[t], 1).input_addresses);
        // Each tile reads its received tensor from the staging buffer at 0x50000.
        EXPECT_EQ(compute_at(one[t], 1).input_addresses, (InputAddresses{0x50000}));
    }
}

}  // namespace
}  // namespace vek_compiler
