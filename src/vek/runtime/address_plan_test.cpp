/*
 * Tests the relocation path in the order compaction uses it: an AllocationReferenceIndex is built
 * over the schedule's allocations, AllocationAddressPlan turns placements into final addresses and
 * the old ranges of moved storage, GraphAddressReferences::capture records every graph address
 * inside moved storage as an (allocation, offset) pair while the old addresses still hold, and
 * apply rewrites those addresses and the allocations. The tests check the owner choice rules, the
 * overflow and range errors, that a failing capture or apply leaves the graph untouched, and that
 * the thread count changes neither the index nor the plan.
 */
#include "vek/runtime/address_plan.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_compiler::ExchangePhase;
using vek_compiler::TensorId;
using vek_package::Binding;
using vek_package::RegionSlice;
using vek_testing::ScheduleBuilder;
using vek_testing::send;
using Placements = std::vector<std::pair<word, u32>>;
using Ref = AllocationAddressRef;

// Physical tile numbers are the logical ones plus 100, so that a missed translation shows.
PhysicalToLogicalTiles offset_tiles(u16 count) {
    PhysicalToLogicalTiles tiles;
    for (u16 t = 0; t < count; ++t) {
        // The tile is widened to u32 before adding, so a count of 2 gives {100: 0, 101: 1};
        // physical tile 0 is then absent, which the unknown-tile case below relies on.
        tiles[u32{t} + 100] = t;
    }
    return tiles;
}

// Builds a binding with a single slice at the given physical tile, address and size; the slice's
// third field is left zero.
Binding binding(std::string name, u32 physical_tile, u32 address, u64 size) {
    Binding b;
    b.name = std::move(name);
    b.slices.push_back(RegionSlice{physical_tile, address, 0, size});
    return b;
}

// Index, plan, capture and apply in one go, as compaction does.
std::expected<void, RuntimeError> relocate(ExecutableGraph& graph, const Placements& placements) {
    // Capture must run before apply because ownership is decided from the current addresses; both
    // errors return before the graph is touched.
    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(),
                                                       graph.schedule.tile_count);
    auto plan = AllocationAddressPlan::build(graph, placements, index);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    auto refs = GraphAddressReferences::capture(graph, index, *plan,
                                                offset_tiles(graph.schedule.tile_count));
    if (!refs) {
        return std::unexpected(refs.error());
    }
    // apply is rvalue-qualified, so the captured references are consumed here.
    return std::move(*refs).apply(graph, *plan);
}

// Only the schedule is filled; initial buffers and bindings stay empty until a test adds them.
ExecutableGraph graph_of(ScheduleBuilder& b) {
    ExecutableGraph graph;
    graph.schedule = b.schedule();
    return graph;
}

TEST(AllocationAddressPlan, MovedStorageMergesOldRangesAndAnswersOverlap) {
    ScheduleBuilder b(2);
    b.home(1, 0, 0x60000, 0x100, 0, 4).home(2, 0, 0x60040, 0x100, 4, 8);
    b.alias(3, 1, 0, 0x60010, 0x10, 0, 4);
    b.home(4, 0, 0x70000, 0x100);  // stays put
    const ExecutableGraph graph = graph_of(b);
    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 2);
    const auto plan =
        AllocationAddressPlan::build(graph, Placements{{0, 0x90000}, {1, 0x91000}}, index);
    ASSERT_TRUE(plan.has_value());
    // Allocation 2 is the alias at offset 0x10 inside allocation 0, so it follows it to 0x90000 +
    // 0x10; allocation 3 has no placement and keeps 0x70000.
    EXPECT_EQ(plan->addresses, (std::vector<u32>{0x90000, 0x91000, 0x90010, 0x70000}));
    // The old ranges [0x60000, 0x60100) and [0x60040, 0x60140) overlap and merge into one; tile 1
    // moves nothing, and the alias adds no range of its own.
    EXPECT_EQ(plan->moved_storage_by_tile,
              (std::vector<std::vector<AddressRange>>{{{0x60000, 0x60140}}, {}}));
    EXPECT_EQ(plan->moved_overlap(0, 0x60000, 0x140), true);
    // Ranges are half-open: 0x60120 + 0x40 reaches into the merged range, 0x60140 starts at its
    // end, and 0x50000 + 0x8000 = 0x58000 stops below it.
    EXPECT_EQ(plan->moved_overlap(0, 0x60120, 0x40), true);
    EXPECT_EQ(plan->moved_overlap(0, 0x60140, 0x20), false);
    EXPECT_EQ(plan->moved_overlap(0, 0x50000, 0x8000), false);
    EXPECT_EQ(plan->moved_overlap(1, 0x60000, 0x140), false);
    // 0xFFFFFFF0 + 0x20 does not fit in 32 bits; tile 2 is past the two tiles of the plan.
    EXPECT_EQ(plan->moved_overlap(0, 0xFFFFFFF0, 0x20).error().message,
              "graph address span overflow");
    EXPECT_EQ(plan->moved_overlap(2, 0x60000, 4).error().message,
              "graph address tile is outside the allocation plan");
    // Ref{2, 8} is 8 bytes into the alias, whose new address is 0x90010.
    EXPECT_EQ(plan->resolve(Ref{2, 8}), 0x90018u);
    EXPECT_EQ(plan->resolve(Ref{0, 0xFFFFFFFF}).error().message,
              "relocated allocation reference overflows");
    // The alias counts as changed because its storage moved; allocation 3 keeps its address.
    EXPECT_TRUE(plan->changed(graph.schedule.allocations.values(), Ref{2, 0}));
    EXPECT_FALSE(plan->changed(graph.schedule.allocations.values(), Ref{3, 0}));
}

TEST(AllocationReferenceIndex, OwnerIsSmallestThenLatestStartThenLowestIndex) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 0x1000, 0, 10);  // 0
    b.home(1, 0, 0x60000, 0x800, 0, 10);   // 1: smaller
    b.home(1, 0, 0x60400, 0x800, 2, 10);   // 2: as small, starts later
    b.home(1, 0, 0x60400, 0x800, 2, 10);   // 3: same as 2, same offset
    b.home(1, 0, 0x60500, 0x800, 2, 10);   // 4: same as 2, other offset
    const ExecutableGraph graph = graph_of(b);
    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 1);
    // With no candidates there is no owner. Between 0 and 1 the smaller (0x800 bytes) wins, and
    // 0x60500 - 0x60000 gives offset 0x500.
    EXPECT_EQ(index.select_owner({}, 0x60500), std::nullopt);
    EXPECT_EQ(index.select_owner({0, 1}, 0x60500), (Ref{1, 0x500}));
    // 2 and 3 are as small as 1 but start later; they tie and give the same offset, so the lower
    // index 2 wins with 0x60500 - 0x60400 = 0x100.
    EXPECT_EQ(index.select_owner({3, 0, 1, 2}, 0x60500), (Ref{2, 0x100}));
    // 4 ties with 2 on size and start but gives offset 0 instead of 0x100, so no owner is chosen.
    EXPECT_EQ(index.select_owner({4, 2}, 0x60500).error().message,
              "address 0x60500 has ambiguous allocation ownership");

    // The span must lie inside the candidate over the whole asked lifetime.
    EXPECT_EQ(index.tensor_span(TensorId{1}, 0, 0x60100, 0x10, 0, 10), (Ref{1, 0x100}));
    // 0x60900 is past 1's end; 2 and 4 cover it but start at phase 2, after the asked start 1, so
    // only the larger 0 holds it, at offset 0x900.
    EXPECT_EQ(index.tensor_span(TensorId{1}, 0, 0x60900, 0x10, 1, 10), (Ref{0, 0x900}));
    // No allocation lives until 11, and tensor 2 has none on tile 0.
    EXPECT_EQ(index.tensor_span(TensorId{1}, 0, 0x60100, 0x10, 0, 11), std::nullopt);
    EXPECT_EQ(index.tensor_span(TensorId{2}, 0, 0x60100, 0x10, 0, 10), std::nullopt);
    EXPECT_EQ(index.tensor_span(TensorId{1}, 0, 0xFFFFFFF0, 0x20, 0, 10).error().message,
              "allocation reference span overflow");
}

TEST(AllocationReferenceIndex, TransferDestinationIsLiveAtThePhaseOrTheNext) {
    ScheduleBuilder b(2);
    b.staging(5, 1, 0x50000, 0x100, 3, 4, 6);  // receives at phase 3, read from phase 4
    b.staging(5, 1, 0x50000, 0x100, 9, 9, 12);
    b.home(5, 0, 0x50000, 0x100);  // the sender's copy: another tile
    const ExecutableGraph graph = graph_of(b);
    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 2);
    const auto transfer = send(0, 1, 5, 0x40);
    // At phase 3 the first staging allocation receives; at 5 it is still live (until 6). The home
    // on tile 0 is never chosen, since the transfer lands on tile 1.
    EXPECT_EQ(index.transfer_destination(transfer, 3, 0x50040), (Ref{0, 0x40}));
    EXPECT_EQ(index.transfer_destination(transfer, 5, 0x50040), (Ref{0, 0x40}));
    // Phase 9 falls to the second staging allocation; at 7 neither is live there or at the phase
    // after.
    EXPECT_EQ(index.transfer_destination(transfer, 9, 0x50040), (Ref{1, 0x40}));
    EXPECT_EQ(index.transfer_destination(transfer, 7, 0x50040), std::nullopt);
    // No allocation holds the transfer's span at this address, which is not an error, unlike the
    // 32-bit overflow below.
    EXPECT_EQ(index.transfer_destination(transfer, 3, 0x500C1), std::nullopt);
    EXPECT_EQ(index.transfer_destination(transfer, 3, 0xFFFFFFE0).error().message,
              "transfer destination span overflow");
}

TEST(AllocationReferenceIndex, BoundaryBindsInputsToTheFirstUserAndOutputsToTheLast) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 4096, 1, 5);
    b.home(2, 0, 0x60000, 4096, 5);
    // A large early home far below that reaches past both: the backward walk must not stop early.
    b.home(3, 0, 0x58000, 0x9000, 0, 1);
    b.home(4, 0, 0x5C000, 0x100);
    ExecutableGraph graph = graph_of(b);
    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 1);
    // Allocation 2 covers 0x58000 to 0x61000 from phase 0, so as the first user it owns the input
    // at 0x60040 - 0x58000 = 0x8040; the last user, allocation 1 starting at phase 5, owns the
    // output at offset 0x40.
    EXPECT_EQ(index.boundary(0, 0x60040, 8, GraphBoundary::Input), (Ref{2, 0x8040}));
    EXPECT_EQ(index.boundary(0, 0x60040, 8, GraphBoundary::Output), (Ref{1, 0x40}));
    // 0x61040 lies past every home's end (the highest is 0x61000) and 0x4C000 below every start,
    // so neither has an owner.
    EXPECT_EQ(index.boundary(0, 0x61040, 8, GraphBoundary::Output), std::nullopt);
    EXPECT_EQ(index.boundary(0, 0x4C000, 8, GraphBoundary::Output), std::nullopt);
    EXPECT_EQ(index.boundary(0, 0xFFFFFFFC, 8, GraphBoundary::Input).error().message,
              "graph boundary span overflow");
    // Tile 1 is past the index's single tile.
    EXPECT_EQ(index.boundary(1, 0x60040, 8, GraphBoundary::Input).error().message,
              "graph boundary tile is outside the allocation index");

    // Without the large home, the two reuse the storage and the references follow the moves.
    ScheduleBuilder reuse(1);
    // Allocation 0 lives [0, 5] and allocation 1 from 5 at the same address, so the initial buffer
    // binds to 0 and the output (physical 100 is logical tile 0) to 1, and each follows its own
    // placement.
    reuse.home(1, 0, 0x60000, 4096, 0, 5).home(2, 0, 0x60000, 4096, 5);
    graph = graph_of(reuse);
    graph.initial_buffers.push_back({0, 0x60040, {1, 2}});
    graph.outputs.push_back(binding("out", 100, 0x60040, 8));
    ASSERT_TRUE(relocate(graph, Placements{{0, 0x70000}, {1, 0x80000}}).has_value());
    EXPECT_EQ(graph.initial_buffers[0].address, 0x70040u);
    EXPECT_EQ(graph.outputs[0].slices[0].tile_address, 0x80040u);
    EXPECT_EQ(graph.schedule.allocations[0].address, 0x70000u);
    EXPECT_EQ(graph.schedule.allocations[1].address, 0x80000u);
}

TEST(GraphAddressReferences, NestedAliasesFollowTheirInnermostStorage) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x90000, 4096, 0, 8);
    b.alias(2, 1, 0, 0x90100, 1024, 1, 7);
    b.alias(3, 2, 0, 0x90200, 256, 2, 6);
    ExecutableGraph graph = graph_of(b);
    // Only the home is placed; the aliases keep their offsets 0x100 and 0x200 from it, through the
    // chain.
    ASSERT_TRUE(relocate(graph, Placements{{0, 0x88000}}).has_value());
    EXPECT_EQ(graph.schedule.allocations[0].address, 0x88000u);
    EXPECT_EQ(graph.schedule.allocations[1].address, 0x88100u);
    EXPECT_EQ(graph.schedule.allocations[2].address, 0x88200u);
}

TEST(GraphAddressReferences, CaptureRecordsOnlyMovedOwnersAndApplyRewritesThem) {
    ScheduleBuilder b(2);
    b.home(1, 0, 0x60000, 0x100);             // 0: moves
    b.staging(2, 1, 0x50000, 0x80, 0, 0, 2);  // 1: moves
    b.home(3, 1, 0x61000, 0x100);             // 2: stays
    // The first transfer lands in the staging allocation that moves; the second lands in
    // allocation 2, which stays.
    b.exchange({send(0, 1, 2, 0x40, 0x50040), send(0, 1, 3, 0x10, 0x61010)});
    ExecutableGraph graph = graph_of(b);
    // Only the first buffer lies in moved storage (tile 0 at 0x60010); the second is on tile 1 in
    // unmoved storage, and the third is not captured.
    graph.initial_buffers = {{0, 0x60010, {7}}, {1, 0x61000, {7}}, {0, 0x60000, {}}};
    graph.host_weights.push_back(binding("w", 100, 0x60020, 16));
    graph.host_inputs.push_back(binding("in", 101, 0x61000, 16));
    // 0x600F0 + 16 ends exactly at 0x60100, the end of allocation 0, so it is owned at offset
    // 0xF0; the host input on physical 101 (tile 1) is unmoved and not recorded.
    graph.host_outputs.push_back(binding("out", 100, 0x600F0, 16));

    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 2);
    const auto plan =
        AllocationAddressPlan::build(graph, Placements{{0, 0x70000}, {1, 0x52000}}, index);
    ASSERT_TRUE(plan.has_value());
    auto refs = GraphAddressReferences::capture(graph, index, *plan, offset_tiles(2));
    ASSERT_TRUE(refs.has_value());
    GraphAddressReferences expected;
    expected.transfers = {{0, 0, Ref{1, 0x40}}};
    expected.initial_buffers = {{0, Ref{0, 0x10}}};
    expected.host_weights = {{0, 0, Ref{0, 0x20}}};
    expected.host_outputs = {{0, 0, Ref{0, 0xF0}}};
    EXPECT_EQ(*refs, expected);

    ASSERT_TRUE(std::move(*refs).apply(graph, *plan).has_value());
    const auto& transfers = std::get<ExchangePhase>(graph.schedule.phases[0]).transfers;
    // 0x52000 + 0x40; the second transfer keeps its address because its owner did not move.
    EXPECT_EQ(transfers[0].staging_address, 0x52040u);
    EXPECT_EQ(transfers[1].staging_address, 0x61010u);
    EXPECT_EQ(graph.initial_buffers[0].address, 0x70010u);
    EXPECT_EQ(graph.initial_buffers[1].address, 0x61000u);
    EXPECT_EQ(graph.host_weights[0].slices[0].tile_address, 0x70020u);
    EXPECT_EQ(graph.host_inputs[0].slices[0].tile_address, 0x61000u);
    EXPECT_EQ(graph.host_outputs[0].slices[0].tile_address, 0x700F0u);

    // Nothing moves: nothing is captured and the graph stays as it is.
    const ExecutableGraph before = graph;
    const auto same_index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 2);
    // Allocation 0 already sits at 0x70000 after the apply above, so placing it there again moves
    // nothing and no range is recorded.
    const auto same = AllocationAddressPlan::build(graph, Placements{{0, 0x70000}}, same_index);
    const auto none = GraphAddressReferences::capture(graph, same_index, *same, offset_tiles(2));
    EXPECT_EQ(*none, GraphAddressReferences{});
    ASSERT_TRUE(GraphAddressReferences{}.apply(graph, *same).has_value());
    EXPECT_EQ(graph.initial_buffers, before.initial_buffers);
    EXPECT_EQ(graph.host_weights, before.host_weights);
    EXPECT_EQ(graph.schedule.allocations.values()[0], before.schedule.allocations.values()[0]);
}

// Each case edits a graph whose only home is [0x60000, 0x60100) on tile 0, then relocates it and
// expects the given message with the home and the outputs left as they were.
struct CaptureErrorCase {
    const char* name;
    std::function<void(ExecutableGraph&)> edit;
    Placements placements;
    const char* message;
};

TEST(GraphAddressReferences, UnownedOrBrokenReferencesIntoMovedStorageFail) {
    const std::vector<CaptureErrorCase> cases = {
        {"transfer without a live owner",
         [](ExecutableGraph& g) {
             // The error names tensor 7, whose transfer lands at 0x60020 in the moved home
             // although no allocation of tensor 7 exists.
             g.schedule.phases.emplace_back(
                 ExchangePhase{{send(1, 0, 9, 0x10), send(1, 0, 7, 0x10, 0x60020)}});
         },
         {{0, 0x70000}},
         "exchange destination for tensor 7 at phase 0 overlaps moved storage but has no "
         "allocation owner"},
        {"initial buffer without an owner",
         [](ExecutableGraph& g) {
             // Buffer 0 at 0x68000 lies outside the moved range and is skipped; only buffer 1
             // fails, and the message names it by its index.
             g.initial_buffers = {{0, 0x68000, {1}}, {0, 0x600FC, {1, 2}}};
         },
         {{0, 0x70000}},
         "initial buffer 1 overlaps moved storage but has no allocation owner"},
        {"binding slice without an owner",
         [](ExecutableGraph& g) {
             g.outputs.push_back(binding("logits", 100, 0x68000, 4));
             // 0x600F8 + 16 = 0x60108 runs past the home's end 0x60100, so the slice overlaps
             // moved storage but no allocation holds it whole; "logits" lies outside and is
             // skipped.
             g.outputs.push_back(binding("probs", 100, 0x600F8, 16));
         },
         {{0, 0x70000}},
         "binding probs slice 0 overlaps moved storage but has no allocation owner"},
        {"binding on an unknown physical tile",
         [](ExecutableGraph& g) { g.host_inputs.push_back(binding("x", 0, 0x60000, 4)); },
         {{0, 0x70000}},
         "host binding references a physical tile outside the topology"},
        {"binding slice too large",
         [](ExecutableGraph& g) {
             // 2^32 bytes does not fit a 32-bit span, so the checked narrowing fails.
             g.host_inputs.push_back(binding("x", 100, 0x60000, 1ull << 32));
         },
         {{0, 0x70000}},
         "out of range integral type conversion attempted"},
        {"alias cycle",
         [](ExecutableGraph& g) {
             auto& a = g.schedule.allocations;
             // Tensors 5 and 6 are homed as aliases of each other, so following aliases to their
             // storage never ends.
             a.push({TensorId{5}, 0, 0x62000, 0x10, 0, 4,
                     vek_compiler::AllocationKind::home_alias(TensorId{6})});
             a.push({TensorId{6}, 0, 0x62000, 0x10, 0, 4,
                     vek_compiler::AllocationKind::home_alias(TensorId{5})});
         },
         {{0, 0x70000}},
         "allocation alias ownership contains a cycle"},
        {"alias pushed past the address space",
         [](ExecutableGraph& g) {
             // The alias sits 0x80 into the home; placing the home at 0xFFFFFFF0 pushes it past 32
             // bits.
             g.schedule.allocations.push({TensorId{5}, 0, 0x60080, 0x10, 0, 4,
                                          vek_compiler::AllocationKind::home_alias(TensorId{1})});
         },
         {{0, 0xFFFFFFF0}},
         "allocation alias address overflow"},
    };
    for (const CaptureErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleBuilder b(1);
        b.home(1, 0, 0x60000, 0x100);
        ExecutableGraph graph = graph_of(b);
        c.edit(graph);
        const ExecutableGraph before = graph;
        const auto result = relocate(graph, c.placements);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
        // Both the allocation and the bindings must still hold their values from before the failed
        // relocation.
        EXPECT_EQ(graph.schedule.allocations.values()[0].address, 0x60000u);
        EXPECT_EQ(graph.outputs, before.outputs);
    }
}

TEST(GraphAddressReferences, ApplyFailsWithoutWritingAnything) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 0x100);
    b.exchange({send(0, 0, 1, 0x10, 0x60010)});
    ExecutableGraph graph = graph_of(b);
    graph.host_inputs.push_back(binding("x", 100, 0x60000, 4));
    const auto index = AllocationReferenceIndex::build(graph.schedule.allocations.values(), 1);
    const auto plan = AllocationAddressPlan::build(graph, Placements{{0, 0x70000}}, index);
    auto refs = GraphAddressReferences::capture(graph, index, *plan, offset_tiles(1));
    ASSERT_TRUE(refs.has_value());

    // The phase is no longer an exchange.
    ExecutableGraph changed = graph;
    changed.schedule.phases[0] = vek_compiler::ComputePhase{};
    // The references are copied because apply consumes them; the change of phase kind is found
    // before anything is written.
    EXPECT_EQ(GraphAddressReferences(*refs).apply(changed, *plan).error().message,
              "relocated transfer phase changed kind");
    EXPECT_EQ(changed.schedule.allocations[0].address, 0x60000u);
    EXPECT_EQ(changed.host_inputs[0].slices[0].tile_address, 0x60000u);

    // A reference that cannot be resolved stops the application before anything is written.
    GraphAddressReferences overflowing = *refs;
    // Resolving this offset overflows; the transfer reference, which would be rewritten without
    // error, stays untouched, so every reference is resolved before any write.
    overflowing.host_inputs[0].reference.offset = 0xFFFFFFFF;
    EXPECT_EQ(std::move(overflowing).apply(graph, *plan).error().message,
              "relocated allocation reference overflows");
    EXPECT_EQ(std::get<ExchangePhase>(graph.schedule.phases[0]).transfers[0].staging_address,
              0x60010u);
    EXPECT_EQ(graph.schedule.allocations[0].address, 0x60000u);
}

// Enough allocations for several chunks, interleaved over 8 tiles with tensors spread over
// tiles out of order; chains of aliases on every tile, and a quarter of the storage moved.
TEST(AllocationAddressPlan, ThreadsBuildTheSameIndexAndPlan) {
    using vek_compiler::Allocation;
    using vek_compiler::AllocationKind;
    // 150,000 allocations. The tile steps by 5 modulo 8, which visits all 8 tiles; the tensor
    // number is scattered by 7919 modulo 40,000; addresses reuse 4096 slots of 64 bytes, and
    // lifetimes advance every 4096 indices, so slots that reuse an address have lifetimes that
    // only touch.
    constexpr word COUNT = 150'000;
    std::vector<Allocation> values;
    for (word i = 0; i < COUNT; ++i) {
        const u16 tile = static_cast<u16>((i * 5) % 8);
        const word tensor = (i * 7919) % 40'000;
        const u32 address = 0x60000 + static_cast<u32>(i % 4096) * 64;
        // Index i - 8 is on the same tile, since 8 * 5 is a multiple of 8.
        if (i % 97 == 96) {
            // An alias of the allocation 8 before (same tile), at offset 8 inside it.
            const Allocation& source = values[i - 8];
            values.push_back(Allocation{TensorId{tensor}, tile, source.address + 8, 16,
                                        source.live_from, source.live_until,
                                        AllocationKind::home_alias(source.tensor)});
        } else {
            values.push_back(Allocation{TensorId{tensor}, tile, address, 64, i / 4096, i / 4096 + 1,
                                        AllocationKind::home()});
        }
    }
    ExecutableGraph graph;
    graph.schedule.tile_count = 8;
    graph.schedule.allocations = vek_compiler::AllocationStore(std::move(values));
    const auto allocations = graph.schedule.allocations.values();
    Placements placements;
    // Every fourth index that is not an alias moves up by 0x10000.
    for (word i = 0; i < COUNT; i += 4) {
        if (allocations[i].kind.alias() == nullptr) {
            placements.emplace_back(i, allocations[i].address + 0x10000);
        }
    }

    // The single-thread build serves as the reference for the other thread counts.
    const auto serial = AllocationReferenceIndex::build(allocations, 8, 1);
    // Every (tensor, tile) run holds exactly that pair's allocations, in index order.
    std::map<std::pair<word, u16>, std::vector<word>> expected;
    for (word i = 0; i < COUNT; ++i) {
        expected[{allocations[i].tensor.value, allocations[i].tile}].push_back(i);
    }
    for (const auto& [key, indices] : expected) {
        const auto found = serial.by_tensor_tile.find(allocations, TensorId{key.first}, key.second);
        ASSERT_EQ(std::vector<word>(found.begin(), found.end()), indices);
    }
    const auto plan = AllocationAddressPlan::build(graph, placements, serial, 1);
    ASSERT_TRUE(plan.has_value());
    // 0 asks for every core.
    for (const std::size_t threads : {2, 3, 0}) {
        const auto index = AllocationReferenceIndex::build(allocations, 8, threads);
        EXPECT_EQ(index.by_tensor_tile.order, serial.by_tensor_tile.order);
        EXPECT_EQ(index.by_tensor_tile.dense_starts, serial.by_tensor_tile.dense_starts);
        EXPECT_EQ(index.homes_by_tile, serial.homes_by_tile);
        EXPECT_EQ(index.home_prefix_ends, serial.home_prefix_ends);
        const auto again = AllocationAddressPlan::build(graph, placements, index, threads);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->addresses, plan->addresses);
        EXPECT_EQ(again->moved_storage_by_tile, plan->moved_storage_by_tile);
    }
    // Aliases follow their moved storage, through chains.
    for (word i = 96; i < COUNT; i += 97) {
        // Each alias is 8 bytes into its source, whether or not that source was moved.
        EXPECT_EQ(plan->addresses[i], plan->addresses[i - 8] + 8) << i;
    }
}

}  // namespace
}  // namespace vek_runtime
