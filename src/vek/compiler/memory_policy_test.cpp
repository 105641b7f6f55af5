/*
 * Tests for memory policy construction, covering VEK21 bound and region-list checks,
 * region-to-arena mapping, default fields and validate's rules. The expected arenas show the
 * interleaved region at [0x80000, 0x88000) and tile memory ending at 0xE8000.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vek/compiler/memory_policy.hpp"

namespace vek_compiler {
namespace {

using R = Vek21MemoryRegion;
constexpr auto LOW = MemoryPlacement::Low;
constexpr auto HIGH = MemoryPlacement::High;

// Records a failure when the error is not a memory error before reading its message.
std::string memory_message(const CompileError& e) {
    EXPECT_TRUE(e.is_memory());
    return std::get<CompileError::Memory>(e.value).message;
}

TEST(MemoryPolicy, Vek21RejectsBadBoundsAndRegionLists) {
    struct Case {
        u32 base;
        u32 limit;
        std::vector<R> resident;
        std::vector<R> transient;
    };
    // The cases are: base not below 0x80000, limit not above 0x88000, limit one past 0xE8000, an
    // empty resident list, an empty transient list, then a repeated region in each list.
    const std::vector<Case> cases = {
        {0x80000, 0xE8000, {R::OrdinaryHigh}, {R::OrdinaryLow}},
        {0x4C000, 0x88000, {R::OrdinaryHigh}, {R::OrdinaryLow}},
        {0x4C000, 0xE8001, {R::OrdinaryHigh}, {R::OrdinaryLow}},
        {0x4C000, 0xE8000, {}, {R::OrdinaryLow}},
        {0x4C000, 0xE8000, {R::OrdinaryHigh}, {}},
        {0x4C000, 0xE8000, {R::Interleaved, R::OrdinaryHigh, R::Interleaved}, {R::OrdinaryLow}},
        {0x4C000, 0xE8000, {R::OrdinaryHigh}, {R::OrdinaryLow, R::OrdinaryLow}},
    };
    for (const Case& c : cases) {
        auto policy = MemoryPolicy::vek21(c.base, c.limit, c.resident, c.transient);
        ASSERT_FALSE(policy.has_value()) << c.base << " " << c.limit;
        EXPECT_EQ(memory_message(policy.error()), "invalid allocatable VEK21 SRAM bounds");
    }
}

TEST(MemoryPolicy, Vek21BuildsArenasInListOrderWithDefaults) {
    const std::vector<R> resident = {R::Interleaved, R::OrdinaryHigh};
    const std::vector<R> transient = {R::OrdinaryLow, R::OrdinaryHigh};
    // Arenas keep list order: OrdinaryLow first in the transient list gives the first arena.
    auto policy = MemoryPolicy::vek21(0x60000, 0xE8000, resident, transient);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->resident,
              (std::vector<MemoryArena>{{0x80000, 0x88000, HIGH}, {0x88000, 0xE8000, HIGH}}));
    // OrdinaryLow places from its high end even in a Low list.
    EXPECT_EQ(policy->transient,
              (std::vector<MemoryArena>{{0x60000, 0x80000, HIGH}, {0x88000, 0xE8000, LOW}}));
    // vek21 leaves these fields at their defaults: a balanced assignment, a non-null but empty
    // projection, and no placement session.
    EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment::Balanced);
    ASSERT_NE(policy->projected_resident_bytes, nullptr);
    EXPECT_TRUE(policy->projected_resident_bytes->empty());
    EXPECT_FALSE(policy->resident_placement_session.has_value());
}

TEST(MemoryPolicy, Vek21AcceptsTheExtremeBounds) {
    // No lower bound on the ordinary-low base; one byte above the interleaved region is enough.
    auto policy = MemoryPolicy::vek21(0, 0x88001, std::vector{R::OrdinaryHigh},
                                      std::vector{R::OrdinaryLow, R::Interleaved});
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{{0x88000, 0x88001, HIGH}}));
    EXPECT_EQ(policy->transient,
              (std::vector<MemoryArena>{{0, 0x80000, HIGH}, {0x80000, 0x88000, LOW}}));
}

TEST(MemoryPolicy, RegionArenaTable) {
    // OrdinaryLow returns High even when Low is passed; the other regions keep the placement
    // given.
    EXPECT_EQ(vek21_region_arena(R::OrdinaryLow, 0x4C000, 0xE0000, LOW),
              (MemoryArena{0x4C000, 0x80000, HIGH}));
    EXPECT_EQ(vek21_region_arena(R::Interleaved, 0x4C000, 0xE0000, LOW),
              (MemoryArena{0x80000, 0x88000, LOW}));
    EXPECT_EQ(vek21_region_arena(R::OrdinaryHigh, 0x4C000, 0xE0000, HIGH),
              (MemoryArena{0x88000, 0xE0000, HIGH}));
}

TEST(MemoryPolicy, UniqueRegions) {
    // An empty list is rejected, and so is any repeat.
    EXPECT_FALSE(unique_vek21_regions({}));
    EXPECT_TRUE(unique_vek21_regions(std::vector{R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved}));
    EXPECT_FALSE(
        unique_vek21_regions(std::vector{R::OrdinaryHigh, R::OrdinaryLow, R::OrdinaryHigh}));
}

TEST(MemoryPolicy, ContiguousBuildsWithoutValidatingAndValidateRejectsEmptyArenas) {
    const MemoryPolicy ok = MemoryPolicy::contiguous(0x4C000, 0xE8000);
    EXPECT_EQ(ok.resident, (std::vector<MemoryArena>{{0x4C000, 0xE8000, HIGH}}));
    EXPECT_EQ(ok.transient, (std::vector<MemoryArena>{{0x4C000, 0xE8000, LOW}}));
    EXPECT_TRUE(ok.validate().has_value());

    // contiguous accepts base == limit, and only validate rejects it.
    const MemoryPolicy empty_arena = MemoryPolicy::contiguous(0x5000, 0x5000);
    EXPECT_EQ(empty_arena.resident.size(), 1u);
    MemoryPolicy no_transient = ok;
    no_transient.transient.clear();
    MemoryPolicy inverted_second = ok;
    // A later inverted arena fails too, because validate checks every arena, not only the first.
    inverted_second.resident.push_back({0x6000, 0x5000, HIGH});
    for (const MemoryPolicy& bad : {empty_arena, no_transient, inverted_second}) {
        auto result = bad.validate();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(memory_message(result.error()), "invalid tile-memory policy");
    }
}

}  // namespace
}  // namespace vek_compiler
