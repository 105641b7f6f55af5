/*
 * Exercises the relocation constraint helpers through their public functions: element sharing
 * between spans, widening of executable ranges, kernel accesses against static data, the
 * interleaved test on one allocation, turning resolved kernel constraints into per-allocation
 * tables, and the search for forbidden start addresses. A fixture builds one schedule whose
 * allocation indices the relocation tests name directly. Errors are compared by message text, so
 * every expected string must match the runtime's wording exactly. A property test holds the fast
 * forbidden-start search to the exhaustive walk, errors included.
 */
#include "vek/runtime/relocation_constraints.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_compiler::Allocation;
using vek_compiler::KernelMemoryClass;
using vek_compiler::MemoryArena;
using vek_compiler::ResolvedKernelMemoryConstraints;
using vek_compiler::ResolvedMemoryClassConstraint;
using vek_compiler::ResolvedMemoryOperand;
using vek_compiler::ResolvedMemorySeparation;
using Ranges = std::vector<AddressRange>;
using Neighbor = MemoryElementNeighbor;

// Collapses a result to its message, or to a fixed marker on success, so one EXPECT_EQ covers both
// outcomes and the errors of two functions can be compared with each other.
template <class T>
std::string error_text(const std::expected<T, RuntimeError>& result) {
    return result ? std::string("<no error>") : result.error().message;
}

TEST(EffectiveElements, SpansShareAnElementOrFail) {
    // Spans 0x7FE0 apart share an element and spans 0x8000 apart do not; the third pair crosses
    // 0x80000 and still shares one.
    EXPECT_EQ(memory_spans_share_effective_element(0x90000, 32, 0x90000 + 0x7FE0, 32), true);
    EXPECT_EQ(memory_spans_share_effective_element(0x90000, 32, 0x98000, 32), false);
    EXPECT_EQ(memory_spans_share_effective_element(0x7FFF0, 32, 0x80010, 4), true);
    // The first span is empty and is named in the message, so an empty span counts as outside SRAM
    // and the first span is checked before the second.
    EXPECT_EQ(error_text(memory_spans_share_effective_element(0x90000, 0, 0xF0000, 4)),
              "first kernel operand span is outside tile SRAM");
    EXPECT_EQ(error_text(memory_spans_share_effective_element(0x90000, 4, 0xE7FFF, 2)),
              "second kernel operand span is outside tile SRAM");
}

TEST(EffectiveElements, DataMustNotShareAnElementWithCode) {
    // The empty range 0x5B000..0x5B000 adds nothing; the other range widens to 0x58000..0x5C000.
    const auto elements =
        effective_element_reservations(Ranges{{0x58000, 0x5A000}, {0x5B000, 0x5B000}}).value();
    EXPECT_EQ(elements, (Ranges{{0x58000, 0x5C000}}));
    // Data at 0x5C000 starts exactly at the element end and passes, while 0x5A000 lies inside and
    // fails even though it is listed second; addresses print in lower-case hex.
    EXPECT_EQ(error_text(validate_data_element_separation(
                  2, "static data", Ranges{{0x5C000, 0x5C004}, {0x5A000, 0x5A004}}, elements)),
              "static data on tile 2 at 0x5a000..0x5a004 shares executable memory element "
              "0x58000..0x5c000");
    EXPECT_TRUE(
        validate_data_element_separation(2, "static data", Ranges{{0x5C000, 0x5C004}}, elements));
    // A range crossing 0x80000 widens by more on each side than the one below it, so the widening
    // depends on where a range lies.
    EXPECT_EQ(effective_element_reservations(Ranges{{0x7FFF0, 0x80010}}).value(),
              (Ranges{{0x7C000, 0x88000}}));
    // A range ending one byte past 0xE8000 is rejected rather than clipped.
    EXPECT_EQ(error_text(effective_element_reservations(Ranges{{0xE7000, 0xE8001}})),
              "executable memory range 0xe7000..0xe8001 is outside tile SRAM");
}

TEST(KernelAccesses, MustNotOverlapStaticData) {
    // Four tiles, only tile 3 holding static data; tile 4 lies past the list.
    const std::vector<Ranges> statics{{}, {}, {}, {{0x80140, 0x80200}}};
    const auto check = [&](ResolvedMemoryOperand access) {
        ResolvedKernelMemoryConstraints constraints;
        constraints.accesses.push_back(access);
        return error_text(validate_kernel_accesses_against_static_data(constraints, statics));
    };
    // 0x80100 plus 128 ends at 0x80180, past 0x80140, so it overlaps; with 0x40 bytes it ends
    // exactly at 0x80140 and passes, so ranges are half-open.
    EXPECT_EQ(check({std::nullopt, 3, 0x80100, 128}),
              "kernel operand on tile 3 at 0x80100..0x80180 overlaps static runtime data at "
              "0x80140..0x80200");
    EXPECT_EQ(check({std::nullopt, 3, 0x80100, 0x40}), "<no error>");
    EXPECT_EQ(check({std::nullopt, 4, 0x80100, 0x40}),
              "kernel operand references a tile outside the static layout");
    // The span wraps and also names tile 4, yet the overflow message wins, so the span is checked
    // before the tile.
    EXPECT_EQ(check({std::nullopt, 4, 0xFFFFFFF0, 0x40}),
              "kernel operand span overflows tile address space");
}

TEST(AllocationRequiresInterleaved, OnlyWhenWhollyInside) {
    const auto requires_interleaved = [](u32 address, u32 size) {
        Allocation allocation;
        allocation.address = address;
        allocation.size = size;
        return allocation_requires_interleaved(allocation);
    };
    // 0x80000 with 0x8000 bytes ends at 0x88000 and counts; the spans sticking out 0x100 below or
    // above do not, and the one near the top of u32 would wrap and is refused.
    EXPECT_TRUE(requires_interleaved(0x80000, 0x8000));
    EXPECT_TRUE(requires_interleaved(0x84000, 0x100));
    EXPECT_FALSE(requires_interleaved(0x7FF00, 0x200));
    EXPECT_FALSE(requires_interleaved(0x87F00, 0x200));
    EXPECT_FALSE(requires_interleaved(0xFFFFFF00, 0x200));
}

// Allocation 0: 0x10000 bytes at 0x90000; 1: 0x100 in interleaved memory; 2: 0x100 at 0x60000;
// 3: on tile 1.
struct RelocationFixture : ::testing::Test {
    // Each test gets its own graph; the home calls run in the order of the indices in the comment
    // above, so reordering them changes every expected index.
    ExecutableGraph graph = [] {
        vek_testing::ScheduleBuilder builder(2);
        builder.home(1, 0, 0x90000, 0x10000);
        builder.home(2, 0, 0x80000, 0x100);
        builder.home(3, 0, 0x60000, 0x100);
        builder.home(4, 1, 0x60000, 0x100);
        return ExecutableGraph{builder.schedule()};
    }();

    // An owned operand; the one below has no owner. Both default to tile 0.
    static ResolvedMemoryOperand in(word allocation, u32 address, u32 bytes, u16 tile = 0) {
        return {allocation, tile, address, bytes};
    }
    static ResolvedMemoryOperand fixed(u32 address, u32 bytes, u16 tile = 0) {
        return {std::nullopt, tile, address, bytes};
    }
    static ResolvedMemorySeparation apart(ResolvedMemoryOperand a, ResolvedMemoryOperand b) {
        return {a, b};
    }
    static ResolvedMemoryClassConstraint interleaved(ResolvedMemoryOperand operand) {
        return {operand, KernelMemoryClass::Vek21Interleaved};
    }
};

TEST_F(RelocationFixture, SeparationsBecomeRelationsOrSelfSeparations) {
    ResolvedKernelMemoryConstraints resolved;
    // The first pair lies in allocation 0 and becomes a self-separation ordered by offset although
    // given in reverse; the repeated pair leaves one relation per side; the fixed-owned pair is
    // stored only on allocation 2; the fixed-fixed pair is checked but stored nowhere.
    resolved.separations = {
        apart(in(0, 0x98000, 32), in(0, 0x90000, 32)),
        apart(in(2, 0x60000, 0x40), in(0, 0x90020, 0x20)),
        apart(in(2, 0x60000, 0x40), in(0, 0x90020, 0x20)),
        apart(fixed(0x70000, 8), in(2, 0x60010, 0x10)),
        apart(fixed(0x70000, 8), fixed(0x74000, 8)),
    };
    // Only the owned interleaved operand adds to required_interleaved; the fixed one is only
    // checked.
    resolved.classes = {interleaved(in(1, 0x80000, 0x100)), interleaved(fixed(0x80200, 0x20))};
    const RelocationMemoryConstraints constraints =
        relocation_memory_constraints(graph, resolved).value();

    using SelfList = std::vector<MemoryElementSelfSeparation>;
    EXPECT_EQ(constraints.self_separations,
              (decltype(constraints.self_separations){{0, SelfList{{0, 32, 0x8000, 32}}}}));

    // Keeping only the extents drops every table but the extents themselves.
    const RelocationMemoryConstraints extents =
        relocation_memory_constraints(graph, resolved, RelocationRecord::AccessExtentsOnly).value();
    EXPECT_EQ(extents.access_extents, constraints.access_extents);
    EXPECT_TRUE(extents.relations.empty());
    EXPECT_TRUE(extents.self_separations.empty());
    EXPECT_TRUE(extents.required_interleaved.empty());
    using Relations = std::vector<MemoryElementRelation>;
    EXPECT_EQ(constraints.relations.at(0),
              (Relations{{0x20, 0x20, Neighbor{Neighbor::Allocation{2, 0, 0x40}}}}));
    // Sorted: the Allocation neighbour orders before the Fixed one, matching the variant order,
    // and offset 0 before 0x10.
    EXPECT_EQ(constraints.relations.at(2),
              (Relations{{0, 0x40, Neighbor{Neighbor::Allocation{0, 0x20, 0x20}}},
                         {0x10, 0x10, Neighbor{Neighbor::Fixed{0x70000, 8}}}}));
    EXPECT_EQ(constraints.relations.size(), 2u);
    EXPECT_EQ(constraints.required_interleaved, (decltype(constraints.required_interleaved){1}));
    // Allocation 0's operands reach at most offset 0x8020, below its size, so the size wins.
    EXPECT_EQ(constraints.access_extent(0, 0x10000), 0x10000u);
    // The raw vector shows allocation 2's widest operand end, 0x40, with no size applied.
    EXPECT_EQ(constraints.access_extents.at(2), 0x40u);
}

TEST_F(RelocationFixture, AccessExtentMayPassTheAllocationEnd) {
    ResolvedKernelMemoryConstraints resolved;
    // The first operand runs 0x20 past allocation 2's 0x100 bytes and is kept as extent 0x120
    // instead of failing; the second ends at 0xA0 and changes nothing.
    resolved.accesses = {in(2, 0x60000, 0x120), in(2, 0x60080, 0x20)};
    const auto constraints = relocation_memory_constraints(graph, resolved).value();
    EXPECT_EQ(constraints.access_extent(2, 0x100), 0x120u);
    // Allocation 1 has no recorded access, so its size comes back.
    EXPECT_EQ(constraints.access_extent(1, 0x100), 0x100u);
    EXPECT_EQ(constraints.access_extent(2, 0x200), 0x200u);
    // Plain accesses feed the extents and no other table.
    EXPECT_TRUE(constraints.relations.empty());
    EXPECT_TRUE(constraints.self_separations.empty());
}

TEST_F(RelocationFixture, RejectsMalformedOrViolatedConstraints) {
    struct Case {
        ResolvedKernelMemoryConstraints resolved;
        std::string message;
    };
    // Each case fills accesses, classes and separations in that order. Index 9 is past the four
    // allocations; allocation 3 lives on tile 1; 0x60100 is allocation 2's end, and a zero-byte
    // operand at its start fails the same way; 0x80004 is not allocation 1's address; 0x97FE0 lies
    // 0x7FE0 from 0x90000, one element as in the first test.
    const std::vector<Case> cases = {
        {{{in(9, 0x60000, 4)}, {}, {}},
         "resolved kernel memory constraint has an invalid allocation index"},
        {{{in(3, 0x60000, 4)}, {}, {}}, "resolved kernel memory constraint changes tiles"},
        {{{in(2, 0x5FFFC, 4)}, {}, {}}, "resolved kernel operand precedes its owning allocation"},
        {{{in(2, 0x60100, 4)}, {}, {}},
         "resolved kernel operand base lies outside its owning allocation"},
        {{{in(2, 0x60000, 0)}, {}, {}},
         "resolved kernel operand base lies outside its owning allocation"},
        {{{}, {interleaved(in(1, 0x80004, 4))}, {}},
         "interleaved kernel operand is not allocation-aligned"},
        {{{}, {interleaved(in(2, 0x60000, 4))}, {}},
         "kernel allocation is outside required interleaved memory"},
        {{{}, {interleaved(fixed(0x87FF0, 0x20))}, {}},
         "fixed kernel operand is outside interleaved memory"},
        {{{}, {interleaved(fixed(0xFFFFFFF0, 0x20))}, {}},
         "fixed interleaved operand span overflow"},
        {{{}, {}, {apart(in(0, 0x90000, 32), in(0, 0x97FE0, 32))}},
         "two operands in one allocation require distinct memory elements"},
        {{{}, {}, {apart(fixed(0x70000, 8), fixed(0x73FF8, 8))}},
         "fixed kernel operands require distinct memory elements"},
        {{{}, {}, {apart(fixed(0x70000, 8), fixed(0x74000, 8, 1))}},
         "one kernel memory-element constraint spans multiple tiles"},
        {{{}, {}, {apart(fixed(0x70000, 8), fixed(0xE7FFC, 8))}},
         "second kernel operand span is outside tile SRAM"},
    };
    for (const Case& c : cases) {
        // Both record modes must give the same message, since every check runs whichever tables
        // are kept.
        for (const auto record : {RelocationRecord::All, RelocationRecord::AccessExtentsOnly}) {
            EXPECT_EQ(error_text(relocation_memory_constraints(graph, c.resolved, record)),
                      c.message);
        }
    }
}

TEST(SelfSeparationForbiddenStarts, ForbidsStartsWhereBothSpansShareAnElement) {
    const std::vector<MemoryElementSelfSeparation> separations{{0, 32, 0x4000, 32}};
    const std::vector<MemoryArena> arenas{MemoryArena::low(0x88000, 0xA0000)};
    // With spans 0x4000 apart the first two ranges put both in one element; the last is the single
    // aligned start 0x98000, since an extent of 0x8000 allows no later start in an arena ending at
    // 0xA0000.
    const Ranges expected{{0x88000, 0x8C000}, {0x90000, 0x94000}, {0x98000, 0x98020}};
    EXPECT_EQ(self_separation_forbidden_starts(separations, 0x8000, arenas, 32).value(), expected);
    EXPECT_EQ(self_separation_forbidden_starts_by_walk(separations, 0x8000, arenas, 32).value(),
              expected);
    // No room for the extent: nothing to examine.
    EXPECT_EQ(self_separation_forbidden_starts(separations, 0x20000, arenas, 32).value(), Ranges{});
}

TEST(SelfSeparationForbiddenStarts, ReportsTheFirstFailingStart) {
    // Every start here lies below SRAM, so the first start examined fails with the direct span
    // check's message.
    const std::vector<MemoryArena> below_sram{MemoryArena::low(0x40000, 0x50000)};
    const std::vector<MemoryElementSelfSeparation> separations{{0, 32, 0x4000, 32}};
    EXPECT_EQ(error_text(self_separation_forbidden_starts(separations, 0x8000, below_sram, 32)),
              "first kernel operand span is outside tile SRAM");
    const std::vector<MemoryArena> top{MemoryArena::low(0xFFFF0000, 0xFFFFFFFF)};
    const std::vector<MemoryElementSelfSeparation> far{{0x10000, 4, 0x20000, 4}};
    // Near the top of u32, start plus offset 0x10000 wraps and is reported as an overflow, not as
    // an SRAM error.
    EXPECT_EQ(error_text(self_separation_forbidden_starts(far, 4, top, 32)),
              "self-separation first operand address overflow");
}

// Arenas mostly inside SRAM, sometimes reaching out of it, so that errors are compared too.
RC_GTEST_PROP(SelfSeparationForbiddenStarts, EqualsTheWalkOverEveryAlignedStart, ()) {
    // Zero sizes and offsets up to 0x20000 allow empty spans and spans far apart.
    const auto separations = *rc::gen::container<std::vector<MemoryElementSelfSeparation>>(
        rc::gen::construct<MemoryElementSelfSeparation>(
            rc::gen::inRange<u32>(0, 0x20000), rc::gen::inRange<u32>(0, 0x9000),
            rc::gen::inRange<u32>(0, 0x20000), rc::gen::inRange<u32>(0, 0x9000)));
    std::vector<MemoryArena> arenas;
    for (int n = *rc::gen::inRange(1, 4); n > 0; --n) {
        // Bases run from below to past the addresses the earlier tests treat as SRAM, so some
        // arenas yield errors.
        const u32 base = *rc::gen::inRange<u32>(0x48000, 0xE8000);
        const u32 limit = *rc::gen::inRange<u32>(base, 0xEC000);
        arenas.push_back(MemoryArena::low(base, limit));
    }
    const u32 extent = *rc::gen::inRange<u32>(0, 0x30000);
    // inRange excludes its upper bound, so alignments run from 16 to 4096.
    const u32 alignment = 1u << *rc::gen::inRange(4, 13);
    const auto fast = self_separation_forbidden_starts(separations, extent, arenas, alignment);
    const auto walk =
        self_separation_forbidden_starts_by_walk(separations, extent, arenas, alignment);
    // Errors must match first; ranges are compared only when both calls succeed.
    RC_ASSERT(error_text(fast) == error_text(walk));
    if (fast && walk) {
        RC_ASSERT(*fast == *walk);
    }
}

}  // namespace
}  // namespace vek_runtime
