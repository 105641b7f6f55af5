/*
 * Tests exchange lowering on schedules built with ScheduleBuilder: chunk splitting and grouping
 * through form_exchange_groups, rejection of bad tiles, unencodable addresses, staging cycles and
 * missing allocations, the slot order of groups that share a receiver or forward a tensor, the
 * phase cache, and whether parallel lowering matches sequential lowering. Most tests go through
 * the lower helper, which builds the allocation index and a topology sized to the schedule.
 * Failures are checked against the exact error text.
 */
#include <gtest/gtest.h>

#include "vek/compiler/exchange_lowering.hpp"
#include "vek/exchange/instruction.hpp"
#include "vek/exchange/plan_program.hpp"
#include "vek/support/log.hpp"
#include "vek/testing/schedule_builder.hpp"

namespace vek_compiler {
namespace {

using vek_exchange::Topology;
using vek_testing::kernel;
using vek_testing::ScheduleBuilder;
using vek_testing::send;

// Lowers a whole schedule with a k740_prefix topology of exactly schedule.tile_count tiles, so a
// tile-range error comes from the schedule check and not from a topology that is too small.
std::expected<std::vector<LoweredExchangePhase>, CompileError> lower(const Schedule& schedule,
                                                                     bool retain = false,
                                                                     std::size_t threads = 1) {
    const AllocationIndex index(schedule.allocations.values());
    return lower_exchanges_with_index(schedule, Topology::k740_prefix(schedule.tile_count), index,
                                      retain, threads);
}

// Records a test failure when the lowering succeeded, and then returns an empty string so that the
// following string comparison also fails.
std::string error_text(const std::expected<std::vector<LoweredExchangePhase>, CompileError>& r) {
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? "" : r.error().to_string();
}

// Base word address a sender row sends from.
u32 send_base(const vek_exchange::Row& row) {
    // Finds the first word whose top five bits equal 0b01111 and returns its 18-bit field at bit 3
    // scaled by 4, so a field of 0x18000 gives 0x60000. A row with no such word yields 0.
    for (u32 w : row) {
        if ((w >> 27) == 0b01111) {
            return ((w >> 3) & 0x3ffff) * 4;
        }
    }
    return 0;
}

// The schedule needs 4 tiles, but the first call supplies a 3-tile topology, which is rejected.
// The helper then supplies a 4-tile topology, and the send to tile 9 fails the range check.
TEST(ExchangeLowering, RejectsTooFewTopologyTilesAndOutOfRangeTiles) {
    ScheduleBuilder b(4);
    b.exchange({send(0, 9, 1, 4)});
    const AllocationIndex index(b.schedule().allocations.values());
    auto few = lower_exchanges_with_index(b.schedule(), Topology::k740_prefix(3), index, false);
    EXPECT_EQ(few.error().to_string(), "invalid graph: exchange topology has too few tiles");
    EXPECT_EQ(error_text(lower(b.schedule())),
              "invalid graph: exchange phase 0 transfer 0 names tile 9 outside the 4-tile "
              "schedule");
}

// A 40000-byte transfer splits into 16592 + 16592 + 6816 bytes. Each chunk moves both addresses
// forward by the same offset, and each chunk becomes its own group.
TEST(ExchangeLowering, SplitsLargeTransfersIntoChunksOfAtMostOneTransfer) {
    const std::vector<Transfer> transfers = {send(0, 1, 7, 40000)};
    const std::vector<ResolvedTransfer> resolved = {{0, 1, 40000, 0x60000, 0x50000}};
    auto groups = form_exchange_groups(transfers, resolved).value();
    ASSERT_EQ(groups.size(), 3u);
    const u32 sizes[] = {16592, 16592, 6816};
    const u32 offsets[] = {0, 16592, 33184};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(groups[i].bytes, sizes[i]);
        EXPECT_EQ(groups[i].source_address, 0x60000 + offsets[i]);
        EXPECT_EQ(groups[i].destinations,
                  (std::vector<std::pair<u16, u32>>{{1, 0x50000 + offsets[i]}}));
    }
    // With a source at 0xFFFFA000, the third chunk's offset of 33184 (0x81A0) carries the source
    // address past 32 bits, so splitting fails instead of wrapping around.
    const std::vector<ResolvedTransfer> high = {{0, 1, 40000, 0xFFFFA000u, 0x50000}};
    EXPECT_EQ(form_exchange_groups(transfers, high).error().to_string(),
              "SRAM allocation failed: split exchange source address overflow");
}

// Grouping accepts this transfer. The failure appears only when the rows are encoded, because the
// third chunk lands at 0x50000 + 0x81A0.
TEST(ExchangeLowering, ThirdChunkOfA40000ByteTransferIsNotReceivable) {
    ScheduleBuilder b(2);
    b.home(7, 0, 0x60000, 40000);
    b.staging(7, 1, 0x50000, 40000, 0, 0, 2);
    b.exchange({send(0, 1, 7, 40000)});
    // 0x50000 + 33184: past the last receivable word 0x57ffc.
    EXPECT_EQ(error_text(lower(b.schedule())),
              "exchange lowering failed: tile address 0x581a0 is not encodable");
}

// Two sends of the same tensor from tile 0 collapse into one multicast group. Its 64 bytes count
// once as 16 payload words even though the group has two receivers.
TEST(ExchangeLowering, MergesOneSourceIntoOneGroupWithSortedDestinations) {
    ScheduleBuilder b(4);
    b.home(5, 0, 0x60000, 64);
    b.staging(5, 3, 0x50040, 64, 0, 0, 2);
    b.staging(5, 1, 0x50000, 64, 0, 0, 2);
    b.exchange({send(0, 3, 5, 64), send(0, 1, 5, 64)});
    auto phases = lower(b.schedule(), true).value();
    ASSERT_EQ(phases.size(), 1u);
    ASSERT_EQ(phases[0].epochs.size(), 1u);
    const auto& groups = phases[0].epochs[0].groups;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].destination_tiles, (std::vector<u16>{1, 3}));
    EXPECT_EQ(groups[0].receivers.size(), 2u);
    EXPECT_EQ(send_base(groups[0].sender), 0x60000u);
    EXPECT_EQ(phases[0].cost.payload_words, 16u);
    EXPECT_EQ(phases[0].cost.launches, 1u);
    // Every participating tile's program ends at the common horizon.
    for (const auto& [tile, row] : phases[0].epochs[0].tile_rows) {
        EXPECT_EQ(vek_exchange::plan_event_cycles(*row).value(), phases[0].cost.estimated_cycles)
            << "tile " << tile;
    }
    // Tiles 0, 1 and 3 take part, and tile 2 has no row.
    EXPECT_EQ(phases[0].epochs[0].tile_rows.size(), 3u);
}

// Two sources send to tile 2, so their groups cannot overlap there and are placed in successive
// time slots.
TEST(ExchangeLowering, GroupsSharingAReceiverTakeSuccessiveSlots) {
    ScheduleBuilder b(3);
    b.home(1, 0, 0x60000, 16).home(2, 1, 0x60000, 16);
    b.staging(1, 2, 0x50000, 16, 0, 0, 2).staging(2, 2, 0x50010, 16, 0, 0, 2);
    b.exchange({send(0, 2, 1, 16), send(1, 2, 2, 16)});
    auto phases = lower(b.schedule(), true).value();
    const auto& groups = phases[0].epochs[0].groups;
    ASSERT_EQ(groups.size(), 2u);
    // The first slot is point-to-point from cycle 0.
    const Topology topology = Topology::k740_prefix(3);
    auto first = topology.point_to_point(0, 2, 4).value();
    vek_exchange::patch_sender_address(first.sender, 0x60000).value();
    EXPECT_EQ(groups[0].sender, first.sender);
    // The first slot ends at the later of its sender's and its receiver's planned end cycles.
    const u32 first_horizon =
        std::max(vek_exchange::plan_event_cycles(groups[0].sender).value(),
                 vek_exchange::plan_event_cycles(groups[0].receivers[0]).value());
    // The second slot, though it has one destination, is a multicast starting one cycle after.
    auto second = topology.multicast(1, std::vector<u16>{2}, 4, 0).value();
    // The expected second sender is shifted to start one cycle after the first horizon, and its
    // second word is a delay of exactly that horizon.
    vek_exchange::offset_plan(second.sender, first_horizon + 1).value();
    vek_exchange::patch_sender_address(second.sender, 0x60000).value();
    EXPECT_EQ(groups[1].sender, second.sender);
    EXPECT_EQ(groups[1].sender[1], vek_exchange::delay(first_horizon));
}

// Tile 1 can forward tensor 4 only after it arrives, so the 2 -> 1 group must be placed before the
// 1 -> 0 group. The relay reads from the address given in the first send.
TEST(ExchangeLowering, ForwardingWithinAPhaseIsOrderedAfterItsArrival) {
    // Tensor 4 travels 2 -> 1 -> 0; tile 1 has neither home nor earlier staging.
    ScheduleBuilder b(3);
    b.home(4, 2, 0x60000, 32);
    b.staging(4, 0, 0x50100, 32, 0, 0, 2);
    b.exchange({send(2, 1, 4, 32, 0x50000), send(1, 0, 4, 32)});
    auto phases = lower(b.schedule(), true).value();
    const auto& groups = phases[0].epochs[0].groups;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].source_tile, 2u) << "the arrival slot comes first";
    EXPECT_EQ(groups[1].source_tile, 1u);
    EXPECT_EQ(send_base(groups[1].sender), 0x50000u) << "relayed from the direct staging address";
}

// Each of tiles 1 and 2 needs the other's arrival before it can send tensor 5, and neither has a
// home, so no order exists. The error names both staged copies.
TEST(ExchangeLowering, TwoTileStagingCycleFailsClassOrdering) {
    ScheduleBuilder b(3);
    b.exchange({send(1, 2, 5, 16, 0x50000), send(2, 1, 5, 16, 0x50100)});
    EXPECT_EQ(error_text(lower(b.schedule())),
              "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing "
              "source: tensor 5 on tile 1, tensor 5 on tile 2");
}

// The cache key holds tiles, sizes and addresses but not tensors. Phase 4 reuses phase 0's rows
// because its explicit destination 0x50000 and its source 0x60000 match phase 0.
TEST(ExchangeLowering, IdenticalPhasesHitTheCache) {
    ScheduleBuilder b(2);
    b.home(1, 0, 0x60000, 64).home(2, 0, 0x60000 + 64, 64, 0, 4);
    b.staging(1, 1, 0x50000, 64, 0, 0, 2);
    b.staging(2, 1, 0x50000, 64, 2, 2, 4);
    b.exchange({send(0, 1, 1, 64)});
    b.compute({});
    // Tensor 2's home is at 0x60040, so this phase's resolved source differs from phase 0's.
    b.exchange({send(0, 1, 2, 64)});  // another tensor, different source address: a miss
    b.exchange({});
    b.exchange({send(0, 1, 1, 64, 0x50000)});  // same addresses as phase 0: a hit
    vek::log::CaptureSink sink(vek::log::Level::Info);
    auto phases = lower(b.schedule()).value();
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_EQ(phases[0].epochs[0].tile_rows, phases[3].epochs[0].tile_rows);
    // Results are listed per exchange phase, so index 3 holds schedule phase 4, after the compute
    // phase 1 is skipped.
    EXPECT_EQ(phases[3].phase, 4u);
    EXPECT_TRUE(phases[2].epochs.empty()) << "an empty exchange phase has no epoch";
    EXPECT_EQ(phases[2].cost, ExchangeCost{});
    auto events = sink.events_with("lowered exchange schedule");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("phases"), "4");
    // Phases 0, 2 and 4 each launch one group, and the empty phase launches none. The four
    // exchange phases divide into one hit and three misses.
    EXPECT_EQ(*events[0].field("launches"), "3");
    EXPECT_EQ(*events[0].field("phase_cache_hits"), "1");
    EXPECT_EQ(*events[0].field("phase_cache_misses"), "3");
}

TEST(ExchangeLowering, ResolutionErrorsNameWhatIsMissing) {
    {
        ScheduleBuilder b(2);
        // The home of tensor 3 is live only over phases 5..9. At exchange phase 2, tile 0
        // therefore has no source, and the message lists the homes and producers it found.
        b.home(3, 0, 0x60000, 64, 5, 9);
        b.compute({kernel(0, "gelu_f16", 3, {}), kernel(0, "add_f16", 3, {})});
        b.compute({kernel(1, "gelu_f16", 3, {})});
        b.exchange({send(0, 1, 3, 64, 0x50000)});
        EXPECT_EQ(error_text(lower(b.schedule())),
                  "SRAM allocation failed: missing source allocation for tensor 3 on tile 0 at "
                  "phase 2; homes: 0x60000/5..9/Home; producers: 0/gelu_f16");
    }
    {
        ScheduleBuilder b(2);
        b.home(3, 0, 0x60000, 64);
        b.exchange({send(0, 1, 3, 64)});
        EXPECT_EQ(error_text(lower(b.schedule())),
                  "SRAM allocation failed: missing staging address for tensor 3 on tile 1");
    }
    {
        ScheduleBuilder b(2);
        b.home(3, 0, 0x60000, 8);
        // Six bytes is not a multiple of the 4-byte word, so the size is rejected before anything
        // else.
        b.exchange({send(0, 1, 3, 6, 0x50000)});
        EXPECT_EQ(error_text(lower(b.schedule())),
                  "invalid graph: tensor 3 exchange size is not whole words");
    }
}

// Phases are lowered in parallel, yet the answer is that of a walk in phase order: the same rows,
// the same cache counts, and the error of the first failing phase, whichever pass finds it.
TEST(ExchangeLowering, ParallelLoweringGivesTheOrderedAnswer) {
    ScheduleBuilder b(4);
    b.home(1, 0, 0x60000, 64).home(2, 0, 0x60040, 64);
    for (word p = 0; p < 6; ++p) {
        // Even loop steps move tensor 1 and odd steps move tensor 2, both to 0x50000 on tile 1, in
        // exchange phases 0, 2, ..., 10. Each staging lives only over its own phase.
        b.staging(p % 2 == 0 ? 1 : 2, 1, 0x50000, 64, 2 * p, 2 * p, 2 * p + 2);
        b.exchange({send(0, 1, p % 2 == 0 ? 1 : 2, 64)});
        b.compute({});
    }
    for (const std::size_t threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        vek::log::CaptureSink sink(vek::log::Level::Info);
        const auto phases = lower(b.schedule(), false, threads);
        ASSERT_TRUE(phases.has_value()) << phases.error().to_string();
        ASSERT_EQ(phases->size(), 6u);
        for (word k = 0; k < 6; ++k) {
            EXPECT_EQ((*phases)[k].phase, 2 * k);
            // Phases with the same parity resolve to the same addresses, so they must match phase
            // 0 or phase 1. That gives two misses and four hits whatever the thread count.
            EXPECT_EQ((*phases)[k].epochs[0].tile_rows, (*phases)[k % 2].epochs[0].tile_rows);
        }
        const auto events = sink.events_with("lowered exchange schedule");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(*events[0].field("phase_cache_hits"), "4");
        EXPECT_EQ(*events[0].field("phase_cache_misses"), "2");
    }

    // Phase 0 cannot be ordered (a staging cycle); phase 2 cannot even be resolved. The ordered
    // walk meets phase 0 first.
    ScheduleBuilder broken(3);
    // Phase 0 holds the two-tile staging cycle, and phase 2 lacks a staging address for tensor 3.
    // The sequential walk reports phase 0's error.
    broken.exchange({send(1, 2, 5, 16, 0x50000), send(2, 1, 5, 16, 0x50100)});
    broken.compute({});
    broken.home(3, 0, 0x60000, 64);
    broken.exchange({send(0, 1, 3, 64)});
    for (const std::size_t threads : {1u, 4u}) {
        EXPECT_EQ(error_text(lower(broken.schedule(), false, threads)),
                  "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing "
                  "source: tensor 5 on tile 1, tensor 5 on tile 2");
    }
    // The other way round: a resolution error in phase 0 wins over the cycle in phase 2.
    ScheduleBuilder reversed(3);
    // Here phase 0 has the resolution error and phase 2 has the cycle. Phase 0's error must win
    // even when another thread finishes phase 2 first.
    reversed.home(3, 0, 0x60000, 64);
    reversed.exchange({send(0, 1, 3, 64)});
    reversed.compute({});
    reversed.exchange({send(1, 2, 5, 16, 0x50000), send(2, 1, 5, 16, 0x50100)});
    for (const std::size_t threads : {1u, 4u}) {
        EXPECT_EQ(error_text(lower(reversed.schedule(), false, threads)),
                  "SRAM allocation failed: missing staging address for tensor 3 on tile 1");
    }
}

}  // namespace
}  // namespace vek_compiler
