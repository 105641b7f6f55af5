/*
 * Tests the runtime's SRAM compaction entry points, which move tile allocations out of reserved
 * address ranges while keeping each allocation's arena, the kernel memory rules and every address
 * that points into storage consistent. The fixed cases build a small schedule with ScheduleBuilder
 * and wrap it in an ExecutableGraph. They then run one entry point against per-tile reservation
 * lists and check the moved count, the final addresses, the captured log events or the exact error
 * text. Separate tests cover relocation arena splitting and the offline packing strategy sort
 * keys. Property tests generate random two-tile graphs whose starting layout already satisfies
 * every rule, then check two things. Successful runs keep moved storage in its arenas, 32-byte
 * aligned and clear of reservations, with every reference following its owner. Failed runs leave
 * allocations untouched.
 */
#include "vek/runtime/compaction.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/memory_policy.hpp"
#include "vek/runtime/address_plan.hpp"
#include "vek/runtime/relocation_constraints.hpp"
#include "vek/support/log.hpp"
#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;
using vek_compiler::MemoryPlacement;
using vek_compiler::MemoryPolicy;
using vek_compiler::ResolvedKernelMemoryConstraints;
using vek_compiler::ResolvedMemoryOperand;
using vek_compiler::TensorId;
using vek_compiler::Vek21MemoryRegion;
using vek_exchange::Topology;
using vek_testing::ScheduleBuilder;
using Ranges = std::vector<AddressRange>;
using Reservations = std::vector<Ranges>;

// One tile by default, reserved as given; `threads` 1 keeps event order deterministic.
struct CompactionFixture : ::testing::Test {
    // Tests that need a fresh schedule assign a new builder here, because graph() reads whichever
    // builder the fixture holds at call time.
    ScheduleBuilder builder{1};
    Topology topology = Topology::k740_prefix(1);

    // Copies the builder's schedule as it is now, so allocations added after this call are not in
    // the graph; passing std::nullopt exercises the default-arena path.
    ExecutableGraph graph(std::optional<MemoryPolicy> policy) const {
        ExecutableGraph g;
        g.schedule = builder.schedule();
        g.memory_policy = std::move(policy);
        return g;
    }

    // Addresses come out in the order the schedule stores allocations, which is the order the
    // tests' expected vectors use.
    static std::vector<u32> addresses(const ExecutableGraph& g) {
        std::vector<u32> out;
        for (const Allocation& a : g.schedule.allocations) {
            out.push_back(a.address);
        }
        return out;
    }
};

// The resident fills [0x90000, 0x91000) up to the limit. The two transients share 0x88000 because
// their lifetimes 0..1 and 1..2 are given as disjoint.
TEST_F(CompactionFixture, SevenStrategiesFailBeforeResidentBestFitPacksTheTile) {
    builder.home(1, 0, 0x90000, 0x1000);        // resident
    builder.home(2, 0, 0x88000, 0x3000, 0, 1);  // transient, phase 0
    builder.home(3, 0, 0x88000, 0x5000, 1, 2);  // transient, phase 1
    ExecutableGraph g = graph(MemoryPolicy::contiguous(0x88000, 0x91000));
    // Captures log events emitted while it is alive, so the selection event below can be
    // inspected.
    vek::log::CaptureSink sink;
    // The trailing 1 is the thread count, kept at one so the single selection event is
    // deterministic.
    const auto moved = compact_all_allocations_around(
        g, topology, Reservations{{{0x8B000, 0x8C000}}}, nullptr, "test", 1);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, 3u);
    // The resident lands at 0x8A000..0x8B000, right under the reservation. Both transients start
    // at 0x8C000: 0x8C000 + 0x5000 reaches exactly 0x91000, and the lifetimes never overlap, so
    // the two can share the span.
    EXPECT_EQ(addresses(g), (std::vector<u32>{0x8A000, 0x8C000, 0x8C000}));
    // Exactly one selection event. Its failed_strategies of 7 means every other of the eight
    // strategies was tried first.
    const auto selected = sink.events_with("selected alternate offline SRAM coloring");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].target, "vek_runtime");
    EXPECT_EQ(selected[0].fields,
              (std::vector<vek::log::Field>{
                  {"tile", "0"}, {"strategy", "ResidentBestFit"}, {"failed_strategies", "7"}}));
}

// Only the region below the 0x8A000 reservation can hold the 0x1000-byte resident. The transient
// already sits above the reservation at [0x8C000, 0x8F800).
TEST_F(CompactionFixture, EvictionMakesRoomAndTheBindingFollowsTheEvictedResident) {
    builder.home(1, 0, 0x88000, 0x1000);        // resident
    builder.home(2, 0, 0x8C000, 0x3800, 0, 1);  // transient
    ExecutableGraph g = graph(MemoryPolicy::contiguous(0x88000, 0x90000));
    vek_package::Binding weights;
    weights.name = "w";
    // The slice points 8 bytes into the resident, so after the move it must be rebased with the
    // same offset.
    weights.slices.push_back({vek_exchange::k740_logical_to_physical(0), 0x88008, 0, 8});
    g.host_weights.push_back(weights);
    vek::log::CaptureSink sink;
    const auto moved = compact_all_allocations_around(
        g, topology, Reservations{{{0x8A000, 0x8C000}}}, nullptr, "test", 1);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // Only the resident moves; the transient keeps 0x8C000.
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(addresses(g), (std::vector<u32>{0x89000, 0x8C000}));
    // 0x89000 + 8: the binding follows the resident's new base.
    EXPECT_EQ(g.host_weights[0].slices[0].tile_address, 0x89008u);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "defragmented tile allocation window");
    // The event names tensor 2 at 0x8c000 together with one evicted allocation of 4096 bytes,
    // which is the resident's 0x1000 size.
    EXPECT_EQ(events[0].fields, (std::vector<vek::log::Field>{{"tile", "0"},
                                                              {"tensor", "2"},
                                                              {"address", "0x8c000"},
                                                              {"evicted", "1"},
                                                              {"evicted_bytes", "4096"},
                                                              {"protected", "1"}}));
}

// In both cases every resident is moved and packed so the layout ends exactly at the arena limit.
TEST_F(CompactionFixture, FullCompactionRepacksValidResidentsAgainstTheTop) {
    struct Case {
        u32 limit;
        Ranges reserved;
        u32 small_size, small_at, large_size, large_at;
        std::vector<u32> expected;  // small, large
    };
    // In case one, 0x92000 + 0x6000 = 0x98000 = limit, and the small one sits just below at
    // 0x90000. In case two, the large one's [0x8C000, 0x94000) hits the reservation. The pair then
    // packs down from 0xA8000: large at 0xA0000, small at 0x9A000.
    const std::vector<Case> cases = {
        // Valid and disjoint already, yet packed against the top of the resident arena.
        {0x98000, {}, 0x2000, 0x88000, 0x6000, 0x8A000, {0x90000, 0x92000}},
        // The larger overlaps the reservation.
        {0xA8000, {{0x8E000, 0x98000}}, 0x6000, 0x9C000, 0x8000, 0x8C000, {0x9A000, 0xA0000}},
    };
    for (const Case& c : cases) {
        ScheduleBuilder b(1);
        b.home(1, 0, c.small_at, c.small_size).home(2, 0, c.large_at, c.large_size);
        // Reassigning the fixture's builder is what makes graph() below see this case's schedule.
        builder = b;
        ExecutableGraph g = graph(MemoryPolicy::contiguous(0x88000, c.limit));
        const auto moved =
            compact_all_allocations_around(g, topology, Reservations{c.reserved}, nullptr, "test");
        ASSERT_TRUE(moved.has_value()) << moved.error().message;
        EXPECT_EQ(*moved, 2u);
        EXPECT_EQ(addresses(g), c.expected);
    }
}

// A spans [0x89000, 0x8C800) and so crosses the reservation [0x8A000, 0x8C000). B ends exactly at
// the 0x90000 limit.
TEST_F(CompactionFixture, RepackReplacesEveryTransientWhileCompactKeepsStableOnes) {
    builder.home(1, 0, 0x89000, 0x3800, 0, 1);  // A, overlaps the reservation
    builder.home(2, 0, 0x8F000, 0x1000, 0, 1);  // B, valid where it is
    const Reservations reserved{{{0x8A000, 0x8C000}}};
    ExecutableGraph repacked = graph(MemoryPolicy::contiguous(0x88000, 0x90000));
    const auto moved =
        repack_transient_allocations_around(repacked, topology, reserved, nullptr, "test");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, 2u);
    // Repacking re-places both transients even though B was valid: A moves to 0x8C000..0x8F800 and
    // B to the arena base.
    EXPECT_EQ(addresses(repacked), (std::vector<u32>{0x8C000, 0x88000}));

    ExecutableGraph compacted = graph(MemoryPolicy::contiguous(0x88000, 0x90000));
    // Compacting keeps B at 0x8F000. The free gaps are then 0x2000 below the reservation and
    // 0x3000 at 0x8C000..0x8F000, neither of which fits A's 0x3800, so every strategy fails.
    const auto failed =
        compact_transient_allocations_around(compacted, topology, reserved, nullptr, "test");
    ASSERT_FALSE(failed.has_value());
    const std::string& text = failed.error().message;
    EXPECT_TRUE(
        text.starts_with("all 8 offline SRAM coloring strategies failed:\n"
                         "ResidentLifetimeFirst: cannot compact tensor 1 on tile 0 for test: "))
        << text;
    // One header line plus one line per strategy gives eight newline characters.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
    EXPECT_NE(text.find("\nResidentBestFit: cannot compact tensor 1 on tile 0"), std::string::npos);
    // The failed run leaves every address as it was.
    EXPECT_EQ(addresses(compacted), (std::vector<u32>{0x89000, 0x8F000}));
}

// Tensor 2's bytes [0x88800, 0x89800) overlap tensor 1's old range at the same lifetime. That
// overlap is what the message reports as the old storage conflict.
TEST_F(CompactionFixture, PlacementFailureDescribesTheOldPlaceAndTheTile) {
    builder.home(1, 0, 0x89000, 0x3800, 0, 1);  // overlaps the reservation
    builder.home(2, 0, 0x88800, 0x1000, 0, 1);  // stable, blocks the old place
    builder.home(3, 0, 0x8F000, 0x1000, 0, 1);  // stable
    ExecutableGraph g = graph(MemoryPolicy::contiguous(0x88000, 0x90000));
    const ExecutableGraph before = g;
    const auto failed = compact_transient_allocations_around(
        g, topology, Reservations{{{0x8A000, 0x8C000}}}, nullptr, "measured code");
    ASSERT_FALSE(failed.has_value());
    // Decimal values in the text: 559104..563200 is 0x88800..0x89800 and 565248..573440 is the
    // reservation 0x8A000..0x8C000. 16384 free is the 32768-byte arena minus the 0x2000
    // reservation and the two 0x1000 stables. 12288 is the 0x8C000..0x8F000 gap, smaller than the
    // 14336-byte (0x3800) request. The forbidden starts run from just past 0x86800 to 0x8C000, and
    // clipped to the 0x88000 arena base that is 16384 bytes.
    const std::string one =
        "cannot compact tensor 1 on tile 0 for measured code: no arena can hold a 14336-byte SRAM "
        "allocation with a 14336-byte static access span at lifetime 0..1 (old=0x89000..0x8c800, "
        "old_fits_arena=true, old_storage_conflict=Some((559104, 563200)), "
        "old_storage_blockers=[(TensorId(2), 559104, 563200, 0, 1, None, false)], "
        "old_forbidden=Some((550913, 573440)), relations=0, priority=0, forbidden_start_ranges=1, "
        "forbidden_start_bytes=16384, permanent_layout=[(565248, 573440)], 32768 bytes capacity, "
        "16384 bytes free, 12288-byte largest aligned gap)";
    std::string expected = "all 8 offline SRAM coloring strategies failed:";
    // The same reason is expected under each strategy name, in the order
    // OFFLINE_PACKING_STRATEGIES lists them.
    for (const OfflinePackingStrategy s : OFFLINE_PACKING_STRATEGIES) {
        expected += fmt::format("\n{}: {}", s, one);
    }
    EXPECT_EQ(failed.error().message, expected);
    EXPECT_EQ(addresses(g), addresses(before));
}

// With no reservation on the tile, transients that are already valid stay put and nothing is
// counted.
TEST_F(CompactionFixture, StableTransientsStayAndAliasesFollowTheirStorage) {
    builder.home(1, 0, 0x90000, 4096, 0, 1);
    builder.home(2, 0, 0xD0000, 4096, 1, 2);
    ExecutableGraph stay = graph(MemoryPolicy::contiguous(0x88000, 0xE8000));
    const auto none =
        compact_transient_allocations_around(stay, topology, Reservations{{}}, nullptr, "test");
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(addresses(stay), (std::vector<u32>{0x90000, 0xD0000}));

    ScheduleBuilder b(1);
    b.home(1, 0, 0x90000, 4096, 0, 4);
    // Alias 2 refers to tensor 1 at offset 0x100, and alias 3 refers to alias 2 at offset 0x200
    // from the home.
    b.alias(2, 1, 0, 0x90100, 0x400, 1, 3);
    b.alias(3, 2, 0, 0x90200, 0x100, 1, 2);
    builder = b;
    ExecutableGraph follow = graph(MemoryPolicy::contiguous(0x88000, 0xE8000));
    // The reservation covers the home's whole 4096 bytes, so the home must move.
    const auto moved = compact_transient_allocations_around(
        follow, topology, Reservations{{{0x90000, 0x91000}}}, nullptr, "test");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // Only the home is counted; the aliases move with it without adding to the count.
    EXPECT_EQ(*moved, 1u);
    // The home goes to the arena base and the aliases keep their 0x100 and 0x200 offsets.
    EXPECT_EQ(addresses(follow), (std::vector<u32>{0x88000, 0x88100, 0x88200}));
}

// A 64-byte home with an alias, an initial buffer and a host input all pointing into it at offsets
// 0x10, 4 and 8.
TEST_F(CompactionFixture, WithoutPolicyTransientsMoveIntoTheDefaultArenas) {
    builder.home(1, 0, 0x60000, 64, 1, 2);
    builder.alias(2, 1, 0, 0x60010, 16, 1, 2);
    ExecutableGraph g = graph(std::nullopt);
    g.initial_buffers.push_back({0, 0x60004, {42}});
    vek_package::Binding input;
    input.name = "x";
    input.slices.push_back({vek_exchange::k740_logical_to_physical(0), 0x60008, 0, 4});
    g.host_inputs.push_back(input);
    const auto moved = compact_transient_allocations_around(
        g, topology, Reservations{{{0x5C000, 0x64000}, {0x64000, 0x68000}}}, nullptr, "test");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, 1u);
    // The home lands at 0x58000, below both reservations, and the alias keeps its 0x10 offset.
    EXPECT_EQ(addresses(g), (std::vector<u32>{0x58000, 0x58010}));
    // Initial buffers and host bindings are rebased by the same delta: 0x58000 + 4 and 0x58000 +
    // 8.
    EXPECT_EQ(g.initial_buffers[0].address, 0x58004u);
    EXPECT_EQ(g.host_inputs[0].slices[0].tile_address, 0x58008u);
}

// Builds an operand for allocation index `allocation` on tile 0 at an absolute address.
ResolvedMemoryOperand operand(word allocation, u32 address, u32 bytes) {
    return {allocation, 0, address, bytes};
}

TEST_F(CompactionFixture, KernelRulesHoldWhereverTheAllocationMoves) {
    // Two operands 0x4000 apart must stay in distinct elements: only starts in the upper half of a
    // 32 KiB element qualify, so the first start past the reservation's reach is 0x8D000.
    builder.home(1, 0, 0x8C000, 0x4020, 0, 1);
    // A 0x100-byte allocation whose kernel reads 0x80 bytes past its end.
    builder.home(2, 0, 0xA0000, 0x100, 0, 1);
    // Stable allocation 3 occupies [0xA0200, 0xA0300) and stays there.
    builder.home(3, 0, 0xA0200, 0x100, 0, 1);
    ResolvedKernelMemoryConstraints resolved;
    // One separation inside allocation 0: 32 bytes at its start and 32 bytes 0x4000 further on.
    // After the move they sit at 0x8D000 and 0x91000, and the second ends exactly at the
    // allocation's end, 0x91020.
    resolved.separations = {{operand(0, 0x8C000, 32), operand(0, 0x90000, 32)}};
    // Allocation 1's kernel access spans 0x180 bytes, so its placement needs 0x180 free bytes even
    // though it owns 0x100.
    resolved.accesses = {operand(1, 0xA0000, 0x180)};
    ExecutableGraph g = graph(MemoryPolicy::contiguous(0x88000, 0xC0000));
    const auto moved = compact_transient_allocations_around(
        g, topology,
        Reservations{
            {{0x88000, 0x8C000}, {0x8C000, 0x8D000}, {0x91020, 0xA0000}, {0xA0000, 0xA0100}}},
        &resolved, "test");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, 2u);
    // Below 0xA0100 everything is taken; the tail keeps allocation 1 out of [0xA0100, 0xA0200),
    // which would hold its bytes alone.
    EXPECT_EQ(addresses(g), (std::vector<u32>{0x8D000, 0xA0300, 0xA0200}));
    // The access tail affects only placement; the recorded size stays 0x100.
    EXPECT_EQ(g.schedule.allocations[1].size, 0x100u);
}

TEST_F(CompactionFixture, RejectsBadReservationsAndEmptyPoliciesBeforeAnythingChanges) {
    builder.home(1, 0, 0x8C000, 0x400, 0, 1);
    ExecutableGraph g = graph(MemoryPolicy::contiguous(0x88000, 0x90000));
    // Two reservation lists for a one-tile topology are rejected.
    EXPECT_EQ(compact_all_allocations_around(g, topology, Reservations{{}, {}}, nullptr, "test")
                  .error()
                  .message,
              "invalid transient repacking reservations");
    // With the transient arenas removed, the transient entry point cannot place anything and fails
    // before touching the graph.
    g.memory_policy->transient.clear();
    EXPECT_EQ(compact_transient_allocations_around(g, topology, Reservations{{{0x8C000, 0x8D000}}},
                                                   nullptr, "test")
                  .error()
                  .message,
              "transient allocation policy has no arenas");
    // Neither failed call moved the allocation.
    EXPECT_EQ(addresses(g), (std::vector<u32>{0x8C000}));
}

TEST(RelocationArenas, SplitAtTheInterleavedBoundaries) {
    const std::vector<Vek21MemoryRegion> all{Vek21MemoryRegion::OrdinaryLow,
                                             Vek21MemoryRegion::Interleaved,
                                             Vek21MemoryRegion::OrdinaryHigh};
    // A vek21 policy over 0x58000..0xE8000 that allows all three regions for both residents and
    // transients.
    const MemoryPolicy policy = MemoryPolicy::vek21(0x58000, 0xE8000, all, all).value();
    // A 1024-byte home for tensor 7 on tile 3. Its tensor and tile appear in the error texts
    // below.
    Allocation a{TensorId{7}, 3, 0x80000, 1024, 0, 1, vek_compiler::AllocationKind::home()};
    using Arenas = std::vector<MemoryArena>;
    // When interleaving is required, only the [0x80000, 0x88000) piece remains.
    EXPECT_EQ(relocation_arenas_for_allocation(a, policy.transient, true).value(),
              (Arenas{{0x80000, 0x88000, MemoryPlacement::Low}}));
    // Without the requirement every piece is offered, and the top piece runs to
    // PLACEMENT_MEMORY_LIMIT rather than the policy's 0xE8000.
    EXPECT_EQ(relocation_arenas_for_allocation(a, policy.transient, false).value(),
              (Arenas{{0x58000, 0x80000, MemoryPlacement::High},
                      {0x80000, 0x88000, MemoryPlacement::Low},
                      {0x88000, PLACEMENT_MEMORY_LIMIT, MemoryPlacement::Low}}));
    // One arena over everything is cut into its three kinds.
    const Arenas whole{MemoryArena::low(0x40000, 0xF0000)};
    // The low bound is raised from 0x40000 to 0x4C000, the top is capped at
    // PLACEMENT_MEMORY_LIMIT, and the cuts fall at 0x80000 and 0x88000.
    EXPECT_EQ(relocation_arenas_for_allocation(a, whole, false).value(),
              (Arenas{MemoryArena::low(0x4C000, 0x80000), MemoryArena::low(0x80000, 0x88000),
                      MemoryArena::low(0x88000, PLACEMENT_MEMORY_LIMIT)}));
    const Arenas high_only{MemoryArena::low(0x88000, 0xE8000)};
    // An arena that lies entirely above 0x88000 cannot satisfy an interleaved requirement.
    EXPECT_EQ(relocation_arenas_for_allocation(a, high_only, true).error().message,
              "memory policy has no required interleaved relocation arena for tensor 7 on tile 3");
    EXPECT_EQ(relocation_arenas_for_allocation(a, Arenas{}, false).error().message,
              "memory policy has no compatible relocation arena for tensor 7 on tile 3");
}

TEST(OfflinePackingStrategy, SortKeysOrderClassesLifetimesAndSizes) {
    using S = OfflinePackingStrategy;
    // Builds 64-byte homes at address 0 whose only differences are tensor id and lifetime.
    const auto alloc = [](word tensor, word from, word until) {
        return Allocation{
            TensorId{tensor}, 0, 0, 64, from, until, vek_compiler::AllocationKind::home()};
    };
    const Allocation resident = alloc(1, 3, ALL_ONES);
    const Allocation transient = alloc(2, 5, 9);
    // Under ResidentLifetimeFirst a resident's key starts with 0 and a transient's with 1. The
    // extent passed in appears in braces, and the tensor id comes last.
    EXPECT_EQ(sort_key(S::ResidentLifetimeFirst, resident, 64, false, false),
              (OfflinePackingSortKey{0, true, 0, {64}, true, 3, ALL_ONES, 1}));
    EXPECT_EQ(sort_key(S::ResidentLifetimeFirst, transient, 96, true, true),
              (OfflinePackingSortKey{1, false, 5, {96}, false, 5, 9, 2}));
    // TransientLifetimeFirst reverses the class order and puts the resident's live_from of 3 in
    // the third slot.
    EXPECT_EQ(sort_key(S::TransientLifetimeFirst, resident, 64, false, false),
              (OfflinePackingSortKey{1, true, 3, {64}, true, 3, ALL_ONES, 1}));
    EXPECT_EQ(std::get<0>(sort_key(S::TransientSizeFirst, transient, 64, false, false)), 0);
    EXPECT_EQ(std::get<0>(sort_key(S::GlobalSizeFirst, resident, 64, false, false)), 0);
    // Larger extents first.
    EXPECT_LT(sort_key(S::GlobalSizeFirst, transient, 128, false, false),
              sort_key(S::GlobalSizeFirst, transient, 64, false, false));

    // The expected pair of use_best_fit results for each strategy, listed in
    // OFFLINE_PACKING_STRATEGIES order.
    const std::vector<std::pair<bool, bool>> best_fit = {
        {false, false}, {true, false}, {false, false}, {false, false},
        {true, true},   {true, false}, {true, true},   {true, true}};
    for (word i = 0; i < OFFLINE_PACKING_STRATEGIES.size(); ++i) {
        const S s = OFFLINE_PACKING_STRATEGIES[i];
        EXPECT_EQ(std::pair(use_best_fit(s, true), use_best_fit(s, false)), best_fit[i])
            << to_string(s);
    }
    EXPECT_EQ(fmt::format("{}", S::TransientLifetimeFirst), "TransientLifetimeFirst");
}

// A random two-tile graph laid out without overlaps in [0x80000, 0x98000) (so across the
// interleaved boundary), with aliases, staging transfers, initial buffers, bindings, kernel
// relations, self-separations and access tails, and random reservations.
struct RandomGraph {
    // A two-tile graph under a contiguous policy over [LAW_BASE, LAW_LIMIT).
    ExecutableGraph graph;
    // Exactly one list per tile, possibly empty, since a count mismatch is rejected as invalid.
    Reservations reservations;
    // Kernel rules that hold in the generated layout. They are passed only on runs that test with
    // rules.
    ResolvedKernelMemoryConstraints resolved;
};

// The window starts at 0x80000 and so crosses the 0x88000 split seen in the arena tests.
constexpr u32 LAW_BASE = 0x80000;
constexpr u32 LAW_LIMIT = 0x98000;

RandomGraph random_graph() {
    RandomGraph out;
    ScheduleBuilder b(2);
    // Eight empty exchange phases. Lifetimes stay within 1..7 and staging transfers go into phases
    // 0..4.
    for (int p = 0; p < 8; ++p) {
        b.exchange({});
    }
    std::vector<std::vector<word>> storage_by_tile(2);
    word tensor = 1;
    for (u16 tile = 0; tile < 2; ++tile) {
        // The first start is LAW_BASE plus a 4-byte-aligned offset of at most 0xFC.
        u32 cursor = LAW_BASE + *rc::gen::inRange<u32>(0, 0x40) * 4;
        for (int n = *rc::gen::inRange(1, 8); n > 0; --n) {
            // Now and then one large enough to span two elements.
            const u32 size = *rc::gen::inRange(0, 4) == 0 ? *rc::gen::inRange<u32>(0x2000, 0x9000)
                                                          : *rc::gen::inRange<u32>(1, 0x2000);
            // Stops this tile's list at the first allocation that would pass LAW_LIMIT, so every
            // storage starts inside the policy arena.
            if (cursor + size > LAW_LIMIT) {
                break;
            }
            const int kind = *rc::gen::inRange(0, 3);  // resident, transient home, staging
            // inRange excludes its upper bound, so from is 1..5 and until is from + 1 or from + 2.
            const word from = *rc::gen::inRange<word>(1, 6);
            const word until = from + *rc::gen::inRange<word>(1, 3);
            const word index = b.schedule().allocations.size();
            if (kind == 0) {
                b.home(tensor, tile, cursor, size);
            } else if (kind == 1) {
                b.home(tensor, tile, cursor, size, from, until);
            } else {
                b.staging(tensor, tile, cursor, size, from - 1, from, until);
                // The transfer comes from the other tile. Its address cursor + offset and its
                // length of at most size - offset keep it inside the staging storage.
                const u32 offset = *rc::gen::inRange<u32>(0, size);
                auto& phase = std::get<vek_compiler::ExchangePhase>(b.schedule().phases[from - 1]);
                phase.transfers.push_back(vek_testing::send(
                    1 - tile, tile, tensor, *rc::gen::inRange<u32>(0, size - offset + 1),
                    cursor + offset));
            }
            // Records the index of every non-alias allocation, which serves later as a pool of
            // kernel operands.
            storage_by_tile[tile].push_back(index);
            ++tensor;
            // The cursor always advances past the allocation plus a gap of up to 0x17FC bytes, so
            // the layout has no overlaps.
            cursor += size + *rc::gen::inRange<u32>(0, 0x600) * 4;
        }
        // About half the tiles get one reservation of 0x20..0x3FFF bytes, clipped to LAW_LIMIT.
        // Its start is not necessarily aligned.
        if (*rc::gen::arbitrary<bool>()) {
            const u32 start = *rc::gen::inRange<u32>(LAW_BASE, LAW_LIMIT - 0x100);
            const u32 end = std::min(LAW_LIMIT, start + *rc::gen::inRange<u32>(0x20, 0x4000));
            out.reservations.push_back({{start, end}});
        } else {
            out.reservations.push_back({});
        }
    }

    // References into homes: an alias (sometimes nested), an initial buffer, a binding slice.
    const auto allocations = b.schedule().allocations.values();
    std::vector<Allocation> homes;
    for (const Allocation& a : allocations) {
        if (a.kind.is_home() && a.size >= 64) {
            homes.push_back(a);
        }
    }
    ExecutableGraph& g = out.graph;
    for (const Allocation& a : homes) {
        // The offset is at most half the size and both values are rounded down to 4 bytes. Each
        // reference therefore fits within its home: offset + size <= a.size.
        const u32 offset = *rc::gen::inRange<u32>(0, a.size / 2) & ~3u;
        const u32 size = *rc::gen::inRange<u32>(8, a.size - offset + 1) & ~3u;
        // References into residents get the last lifetime index, 7, which is still within the
        // eight phases.
        const word until = a.live_forever() ? 7 : a.live_until;
        switch (*rc::gen::inRange(0, 4)) {
            case 0:
                b.alias(tensor, a.tensor.value, a.tile, a.address + offset, size, a.live_from,
                        until);
                // A nested alias refers to the first alias, 4 bytes further in and half as long.
                if (size >= 16 && *rc::gen::arbitrary<bool>()) {
                    b.alias(tensor + 1, tensor, a.tile, a.address + offset + 4, size / 2,
                            a.live_from, until);
                }
                tensor += 2;
                break;
            case 1:
                g.initial_buffers.push_back(
                    {a.tile, a.address + offset, std::vector<u32>(size / 4 > 4 ? 4 : size / 4, 7)});
                break;
            case 2: {
                vek_package::Binding binding;
                binding.name = fmt::format("b{}", a.tensor.value);
                binding.slices.push_back(
                    {vek_exchange::k740_logical_to_physical(a.tile), a.address + offset, 0, size});
                (*rc::gen::arbitrary<bool>() ? g.host_inputs : g.outputs).push_back(binding);
                break;
            }
            default:
                break;
        }
    }

    // Kernel rules that the initial layout already satisfies.
    const auto all = b.schedule().allocations.values();
    // Operands are placed relative to each allocation's current address, so every rule is stated
    // against the starting layout.
    const auto op = [&](word i, u32 offset, u32 bytes) {
        return ResolvedMemoryOperand{i, all[i].tile, all[i].address + offset, bytes};
    };
    // Only rules already met are recorded, so a successful compaction must keep rules that held at
    // the start.
    const auto distinct = [](const ResolvedMemoryOperand& x, const ResolvedMemoryOperand& y) {
        return !memory_spans_share_effective_element(x.address, x.bytes, y.address, y.bytes)
                    .value();
    };
    for (u16 tile = 0; tile < 2; ++tile) {
        const auto& storage = storage_by_tile[tile];
        for (word k = 0; k < storage.size(); ++k) {
            const word i = storage[k];
            const u32 bytes = std::min<u32>(32, all[i].size);
            if (*rc::gen::inRange(0, 3) == 0) {
                // An access tail reaching up to 0xFF bytes past the allocation's end.
                out.resolved.accesses.push_back(
                    op(i, 0, all[i].size + *rc::gen::inRange<u32>(0, 0x100)));
            }
            // Separates the first and last 32 bytes of allocations of at least 0x100 bytes.
            if (all[i].size >= 0x100 && *rc::gen::inRange(0, 3) == 0) {
                const auto first = op(i, 0, 32);
                const auto second = op(i, all[i].size - 32, 32);
                if (distinct(first, second)) {
                    out.resolved.separations.push_back({first, second});
                }
            }
            if (storage.size() > 1 && *rc::gen::inRange(0, 2) == 0) {
                const word other = *rc::gen::elementOf(storage);
                const auto mine = op(i, 0, bytes);
                const auto theirs = op(other, 0, std::min<u32>(32, all[other].size));
                if (other != i && distinct(mine, theirs)) {
                    out.resolved.separations.push_back({mine, theirs});
                }
            }
        }
    }
    // Copied only after all aliases have been added.
    g.schedule = b.schedule();
    g.memory_policy = MemoryPolicy::contiguous(LAW_BASE, LAW_LIMIT);
    return out;
}

// Every graph address (a reader of it) and the owner and offset it must keep.
std::vector<std::pair<std::function<u32(const ExecutableGraph&)>, AllocationAddressRef>>
reference_owners(const ExecutableGraph& g) {
    const auto allocations = g.schedule.allocations.values();
    // Built for two tiles, matching random_graph.
    const auto index = AllocationReferenceIndex::build(allocations, 2);
    std::vector<std::pair<std::function<u32(const ExecutableGraph&)>, AllocationAddressRef>> out;
    for (word p = 0; p < g.schedule.phases.size(); ++p) {
        const auto& transfers =
            std::get<vek_compiler::ExchangePhase>(g.schedule.phases[p]).transfers;
        for (word t = 0; t < transfers.size(); ++t) {
            const auto owner =
                index.transfer_destination(transfers[t], p, *transfers[t].staging_address).value();
            // Every generated reference must resolve to some owner, otherwise the generated graph
            // itself is inconsistent.
            RC_ASSERT(owner.has_value());
            out.emplace_back(
                [p, t](const ExecutableGraph& h) {
                    return *std::get<vek_compiler::ExchangePhase>(h.schedule.phases[p])
                                .transfers[t]
                                .staging_address;
                },
                *owner);
        }
    }
    for (word k = 0; k < g.initial_buffers.size(); ++k) {
        const InitialBuffer& buffer = g.initial_buffers[k];
        const auto owner =
            index
                .boundary(buffer.tile, buffer.address, static_cast<u32>(buffer.words.size() * 4),
                          GraphBoundary::Input)
                .value();
        RC_ASSERT(owner.has_value());
        out.emplace_back([k](const ExecutableGraph& h) { return h.initial_buffers[k].address; },
                         *owner);
    }
    // A pointer to member chooses between host_inputs and outputs so one loop serves both.
    const auto slices = [&](const std::vector<vek_package::Binding> ExecutableGraph::*list,
                            GraphBoundary side) {
        for (word k = 0; k < (g.*list).size(); ++k) {
            const auto& slice = (g.*list)[k].slices[0];
            // Maps the physical tile back to logical 0 or 1, which is valid only for the two-tile
            // graphs used here.
            const u16 tile = slice.tile == vek_exchange::k740_logical_to_physical(0) ? 0 : 1;
            const auto owner =
                index.boundary(tile, slice.tile_address, static_cast<u32>(slice.size), side)
                    .value();
            RC_ASSERT(owner.has_value());
            out.emplace_back(
                [list, k](const ExecutableGraph& h) { return (h.*list)[k].slices[0].tile_address; },
                *owner);
        }
    };
    slices(&ExecutableGraph::host_inputs, GraphBoundary::Input);
    slices(&ExecutableGraph::outputs, GraphBoundary::Output);
    for (word i = 0; i < allocations.size(); ++i) {
        const Allocation& a = allocations[i];
        if (const auto* alias = a.kind.alias()) {
            // An alias is resolved through its source tensor's span at its own lifetime, so nested
            // aliases resolve to their direct source.
            const auto owner = index
                                   .tensor_span(alias->source, a.tile, a.address, a.size,
                                                a.live_from, a.live_until)
                                   .value();
            RC_ASSERT(owner.has_value());
            out.emplace_back(
                [i](const ExecutableGraph& h) { return h.schedule.allocations[i].address; },
                *owner);
        }
    }
    return out;
}

RC_GTEST_PROP(CompactionLaws, MovedStorageStaysInItsArenasAndEveryReferenceFollows, ()) {
    RandomGraph random = random_graph();
    ExecutableGraph& g = random.graph;
    const ExecutableGraph before = g;
    const auto owners = reference_owners(before);
    // Derived from the untouched graph, so required interleaving, access extents and relations
    // reflect the starting layout.
    const auto constraints = relocation_memory_constraints(before, random.resolved).value();
    const bool with_rules = *rc::gen::arbitrary<bool>();
    // Exercises all three entry points with the same laws.
    const int mode = *rc::gen::inRange(0, 3);
    const auto compact = mode == 0   ? &compact_all_allocations_around
                         : mode == 1 ? &repack_transient_allocations_around
                                     : &compact_transient_allocations_around;
    const auto moved = compact(g, Topology::k740_prefix(2), random.reservations,
                               with_rules ? &random.resolved : nullptr, "law", 2);
    // Tags record how many runs fail and how many carry element relations.
    RC_TAG(moved.has_value() ? "compacted" : "failed",
           with_rules && !constraints.relations.empty() ? "relations" : "no relations");
    // A failure must come from the packing strategies and must leave allocations, initial buffers
    // and outputs exactly as before.
    if (!moved) {
        RC_ASSERT(moved.error().message.find("offline SRAM coloring strategies failed") !=
                  std::string::npos);
        RC_ASSERT(g.schedule.allocations.values().size() == before.schedule.allocations.size());
        for (word i = 0; i < before.schedule.allocations.size(); ++i) {
            RC_ASSERT(g.schedule.allocations[i] == before.schedule.allocations[i]);
        }
        RC_ASSERT(g.initial_buffers == before.initial_buffers);
        RC_ASSERT(g.outputs == before.outputs);
        return;
    }
    // A successful run must produce a schedule that passes allocation validation.
    RC_ASSERT(vek_compiler::validate_allocations(g.schedule).has_value());

    const auto allocations = g.schedule.allocations.values();
    word changed = 0;
    for (word i = 0; i < allocations.size(); ++i) {
        const Allocation& a = allocations[i];
        const Allocation& old = before.schedule.allocations[i];
        // Only non-alias allocations whose address changed are counted; aliases are checked
        // through their owners below.
        if (a.address == old.address || a.kind.alias() != nullptr) {
            continue;
        }
        ++changed;
        const auto& policy = *g.memory_policy;
        // Residents use the resident arenas and transients the transient ones, as in the placement
        // rules.
        const auto kind_arenas = a.live_forever() ? policy.resident : policy.transient;
        const bool interleaved = with_rules ? constraints.required_interleaved.contains(i)
                                            : allocation_requires_interleaved(old);
        const auto pieces = relocation_arenas_for_allocation(a, kind_arenas, interleaved).value();
        // With rules, the extent includes any access tail, so the tail too must lie inside an
        // arena piece and avoid reservations.
        const u32 extent = with_rules ? constraints.access_extent(i, a.size) : a.size;
        RC_ASSERT(std::any_of(pieces.begin(), pieces.end(), [&](const MemoryArena& arena) {
            // Widening to u64 keeps address + extent from wrapping before the comparison with the
            // limit.
            return arena.base <= a.address && u64{a.address} + extent <= arena.limit;
        }));
        RC_ASSERT(a.address % 32 == 0);
        for (const auto& [s, e] : random.reservations[a.tile]) {
            RC_ASSERT(!ranges_overlap(a.address, a.address + extent, s, e));
        }
    }
    // The returned count equals the number of moved non-alias allocations.
    RC_ASSERT(changed == *moved);

    if (with_rules) {
        // Each relation recorded at the start must still keep its two spans in different effective
        // elements at the new addresses.
        for (const auto& [i, relations] : constraints.relations) {
            for (const MemoryElementRelation& r : relations) {
                const auto& n = std::get<MemoryElementNeighbor::Allocation>(r.neighbor.value);
                RC_ASSERT(!memory_spans_share_effective_element(
                               allocations[i].address + r.own_offset, r.own_bytes,
                               allocations[n.index].address + n.offset, n.bytes)
                               .value());
            }
        }
        for (const auto& [i, separations] : constraints.self_separations) {
            for (const MemoryElementSelfSeparation& s : separations) {
                RC_ASSERT(!memory_spans_share_effective_element(
                               allocations[i].address + s.first_offset, s.first_bytes,
                               allocations[i].address + s.second_offset, s.second_bytes)
                               .value());
            }
        }
    }
    // Every reference now reads its owner's new address plus the offset it had before.
    for (const auto& [read, owner] : owners) {
        RC_ASSERT(read(g) == allocations[owner.allocation].address + owner.offset);
    }
}

// The same random graph must give identical results, messages, allocations, transfers, buffers and
// bindings with one thread and with two.
RC_GTEST_PROP(CompactionLaws, TheThreadCountChangesNothing, ()) {
    RandomGraph random = random_graph();
    const bool with_rules = *rc::gen::arbitrary<bool>();
    ExecutableGraph serial = random.graph;
    ExecutableGraph parallel = random.graph;
    // Each run works on its own copy of the graph, so both start from the same layout.
    const auto run = [&](ExecutableGraph& g, std::size_t threads) {
        return compact_all_allocations_around(g, Topology::k740_prefix(2), random.reservations,
                                              with_rules ? &random.resolved : nullptr, "law",
                                              threads);
    };
    const auto one = run(serial, 1);
    const auto two = run(parallel, 2);
    RC_ASSERT(one.has_value() == two.has_value());
    if (one) {
        RC_ASSERT(*one == *two);
    } else {
        RC_ASSERT(one.error().message == two.error().message);
    }
    for (word i = 0; i < serial.schedule.allocations.size(); ++i) {
        RC_ASSERT(serial.schedule.allocations[i] == parallel.schedule.allocations[i]);
    }
    for (word p = 0; p < serial.schedule.phases.size(); ++p) {
        RC_ASSERT(std::get<vek_compiler::ExchangePhase>(serial.schedule.phases[p]).transfers ==
                  std::get<vek_compiler::ExchangePhase>(parallel.schedule.phases[p]).transfers);
    }
    RC_ASSERT(serial.initial_buffers == parallel.initial_buffers);
    RC_ASSERT(serial.host_inputs == parallel.host_inputs);
    RC_ASSERT(serial.outputs == parallel.outputs);
}

}  // namespace
}  // namespace vek_runtime
