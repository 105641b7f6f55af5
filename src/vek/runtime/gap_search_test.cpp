/*
 * Tests the gap search and eviction-window selection declared in gap_search.hpp.
 * allocate_from_sorted_ranges is checked on hand-traced layouts and by a randomized property that
 * compares it with a brute-force scan over every start in a 4096-byte space. placement_diagnostics
 * is checked on aligned and unaligned gaps. select_eviction_window is driven through a fixture
 * whose single arena is filled by five placed allocations. The fixture's protected indices,
 * forbidden starts and recorded access extents vary which occupants may be displaced.
 */
#include "vek/runtime/gap_search.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace vek_runtime {
namespace {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;
using vek_compiler::MemoryPlacement;
using Ranges = std::vector<AddressRange>;

// Builds a High arena over [base, limit). Low arenas in these tests come from MemoryArena::low
// instead.
MemoryArena high(u32 base, u32 limit) {
    return {base, limit, MemoryPlacement::High};
}

// Places each size in turn, reserving what was placed.
std::vector<std::optional<u32>> place_in_turn(std::vector<MemoryArena> arenas,
                                              std::vector<u32> sizes, bool best_fit) {
    // Occupancy lives only in the permanent list. The active map and forbidden starts stay empty,
    // and alignment is fixed at 32.
    Ranges permanent;
    std::vector<std::optional<u32>> out;
    for (const u32 size : sizes) {
        const auto start =
            allocate_from_sorted_ranges(permanent, {}, {}, size, arenas, 32, best_fit);
        out.push_back(start);
        // A failed size reserves nothing, and later sizes still get their own attempt.
        if (start) {
            permanent.emplace_back(*start, *start + size);
            // Re-merging after each insertion keeps `permanent` sorted and coalesced, which
            // allocate_from_sorted_ranges requires.
            permanent = merge_address_ranges(permanent);
        }
    }
    return out;
}

// Arenas hold 256 and 224 bytes. Best fit puts 224 exactly into [8192, 8416) and 160 at 4096,
// which leaves [4256, 4352), exactly 96 bytes for the last size.
TEST(AllocateFromSortedRanges, BestFitFillsTightGapsFirstFitStrandsTheLast) {
    const std::vector<MemoryArena> arenas{MemoryArena::low(4096, 4352),
                                          MemoryArena::low(8192, 8416)};
    using Starts = std::vector<std::optional<u32>>;
    EXPECT_EQ(place_in_turn(arenas, {224, 160, 96}, true), (Starts{8192, 4096, 4256}));
    // First fit puts 224 at 4096, leaving 32 bytes, and 160 at 8192, leaving 64 bytes. Neither
    // remainder holds 96, so the last placement fails.
    EXPECT_EQ(place_in_turn(arenas, {224, 160, 96}, false), (Starts{4096, 8192, std::nullopt}));
}

TEST(AllocateFromSortedRanges, ForbiddenStartsMoveTheCandidateAwayFromTheFillingEdge) {
    const Ranges permanent{{0x1000, 0x1100}, {0x1400, 0x1500}};  // the only gap: [0x1100, 0x1400)
    const Ranges forbidden{{0x1100, 0x1141}, {0x1300, 0x1390}};
    const std::vector<MemoryArena> low{MemoryArena::low(0x1000, 0x2000)};
    const std::vector<MemoryArena> top{high(0x1000, 0x1500)};
    // With 0x20 alignment, the starts 0x1100, 0x1120 and 0x1140 fall inside the first forbidden
    // range, which ends at 0x1141. The lowest acceptable start is therefore 0x1160.
    EXPECT_EQ(allocate_from_sorted_ranges(permanent, {}, forbidden, 0x40, low, 0x20, false),
              0x1160u);
    // Highest aligned start 0x13C0 fits; with 0x80 bytes it is 0x1380, forbidden, so below 0x1300.
    EXPECT_EQ(allocate_from_sorted_ranges(permanent, {}, forbidden, 0x40, top, 0x20, false),
              0x13C0u);
    EXPECT_EQ(allocate_from_sorted_ranges(permanent, {}, forbidden, 0x80, top, 0x20, false),
              0x12E0u);
    // A forbidden range from address 0 ends the search downwards.
    EXPECT_EQ(allocate_from_sorted_ranges({}, {}, Ranges{{0, 0x1480}}, 0x80, top, 0x20, false),
              0x1480u);
    // One more byte of forbidden range covers 0x1480 itself. Every lower aligned start is
    // forbidden as well, so nothing remains.
    EXPECT_EQ(allocate_from_sorted_ranges({}, {}, Ranges{{0, 0x1481}}, 0x80, top, 0x20, false),
              std::nullopt);
}

TEST(AllocateFromSortedRanges, ExactFitWinsOverEarlierLargerGap) {
    const Ranges permanent{{0x1100, 0x1200}, {0x1280, 0x2000}};  // gaps 0x100 and 0x80 bytes
    const ActiveRanges none;
    const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x2000)};
    // The 0x80-byte gap [0x1200, 0x1280) wastes nothing, so best fit prefers it to the lower
    // 0x100-byte gap.
    EXPECT_EQ(allocate_from_sorted_ranges(permanent, none, {}, 0x80, arenas, 32, true), 0x1200u);
    // First fit takes the lowest acceptable start of the Low arena.
    EXPECT_EQ(allocate_from_sorted_ranges(permanent, none, {}, 0x80, arenas, 32, false), 0x1000u);
    // The same occupancy given as active ranges.
    const ActiveRanges active{{{0x1100, 3}, 0x1200}, {{0x1280, 4}, 0x2000}};
    // The allocation indices 3 and 4 in the keys only keep the map keys distinct. The end value
    // gives each range's extent.
    EXPECT_EQ(allocate_from_sorted_ranges({}, active, {}, 0x80, arenas, 32, true), 0x1200u);
}

// Disjoint occupied ranges split between the permanent list and the active map, sorted and
// coalesced forbidden starts, one to three arenas in [0, 4096).
RC_GTEST_PROP(AllocateFromSortedRanges, FindsOnlyAcceptableStartsAndTheRightOne, ()) {
    constexpr u32 SPACE = 4096;
    const auto cuts = *rc::gen::container<std::vector<u32>>(rc::gen::inRange<u32>(0, SPACE));
    // Sorted unique points guarantee that consecutive pairs form ranges that neither overlap nor
    // touch.
    std::vector<u32> points = cuts;
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    Ranges permanent;
    ActiveRanges active;
    const auto in_active =
        *rc::gen::container<std::vector<bool>>(points.size(), rc::gen::arbitrary<bool>());
    // Each even-indexed point opens a range that closes at the next point, and an odd trailing
    // point is dropped. A random flag sends the range to the active map, keyed by its point index,
    // or to the permanent list, which stays sorted because points ascend.
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
        if (in_active[i]) {
            active[{points[i], i}] = points[i + 1];
        } else {
            permanent.emplace_back(points[i], points[i + 1]);
        }
    }
    // Random pairs are merged into the sorted, coalesced form that the forbidden starts take.
    const Ranges forbidden = merge_address_ranges(*rc::gen::container<Ranges>(
        rc::gen::pair(rc::gen::inRange<u32>(0, SPACE), rc::gen::inRange<u32>(0, SPACE))));
    std::vector<MemoryArena> arenas;
    for (int n = *rc::gen::inRange(1, 4); n > 0; --n) {
        const u32 base = *rc::gen::inRange<u32>(0, SPACE);
        // The limit may equal the base, so an arena can be empty.
        const u32 limit = *rc::gen::inRange<u32>(base, SPACE + 1);
        arenas.push_back(
            {base, limit, *rc::gen::element(MemoryPlacement::Low, MemoryPlacement::High)});
    }
    const u32 size = *rc::gen::inRange<u32>(1, 512);
    // The alignment is a power of two from 1 to 64.
    const u32 alignment = 1u << *rc::gen::inRange(0, 7);
    const bool best_fit = *rc::gen::arbitrary<bool>();

    // Restates the contract directly. A start is acceptable if it is aligned, lies inside the
    // arena, overlaps no permanent or active range, and is itself outside every forbidden range.
    // The allocation's tail may cross a forbidden range.
    const auto acceptable = [&](const MemoryArena& arena, u32 c) {
        if (c % alignment != 0 || c < arena.base || u64{c} + size > arena.limit) {
            return false;
        }
        for (const auto& [s, e] : permanent) {
            if (ranges_overlap(c, c + size, s, e))
                return false;
        }
        for (const auto& [key, e] : active) {
            if (ranges_overlap(c, c + size, key.first, e))
                return false;
        }
        for (const auto& [s, e] : forbidden) {
            if (s <= c && c < e)
                return false;
        }
        return true;
    };
    // Per arena, the start first fit must take there.
    std::vector<std::optional<u32>> preferred(arenas.size());
    for (std::size_t i = 0; i < arenas.size(); ++i) {
        // Scans every start. A Low arena keeps its first acceptable start, and a High arena keeps
        // overwriting, so it ends with its last acceptable start.
        for (u32 c = 0; c < SPACE; ++c) {
            if (acceptable(arenas[i], c) &&
                (!preferred[i] || arenas[i].placement == MemoryPlacement::High)) {
                preferred[i] = c;
            }
        }
    }
    // The first arena with any acceptable start is the one first fit must use.
    const auto chosen_arena = std::find_if(preferred.begin(), preferred.end(),
                                           [](const auto& p) { return p.has_value(); });

    const auto start = allocate_from_sorted_ranges(permanent, active, forbidden, size, arenas,
                                                   alignment, best_fit);
    if (chosen_arena == preferred.end()) {
        RC_ASSERT(!start.has_value());
        return;
    }
    RC_ASSERT(start.has_value());
    // For best fit, the test only checks that the start is acceptable in some arena. Least waste
    // is not verified here.
    if (best_fit) {
        RC_ASSERT(std::any_of(arenas.begin(), arenas.end(),
                              [&](const MemoryArena& arena) { return acceptable(arena, *start); }));
    } else {
        RC_ASSERT(*start == **chosen_arena);
    }
}

TEST(PlacementDiagnostics, CountsAlignedGapsAroundOccupiedRanges) {
    // Capacity counts raw bytes, 0x2000 - 0x1010 = 0xFF0. Free space and the largest gap start at
    // the first 0x100-aligned address 0x1100, giving 0xF00.
    const std::vector<MemoryArena> empty_arena{MemoryArena::low(0x1010, 0x2000)};
    EXPECT_EQ(placement_diagnostics({}, {}, empty_arena, 0x100),
              (PlacementDiagnostics{0xFF0, 0xF00, 0xF00}));

    // Capacity sums both arenas, 0x1000 + 0x100 = 0x1100. Free space is 0x10 + 0x700 + 0x700 =
    // 0xE10. In the High arena, the aligned start after 0x3080 is 0x3100, the limit, so it
    // contributes nothing.
    const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x2000), high(0x3000, 0x3100)};
    const Ranges permanent{{0x1010, 0x1020}, {0x2F00, 0x3080}};
    const ActiveRanges active{{{0x1800, 0}, 0x1810}};
    // Gaps 0x10, [0x1100, 0x1800) and [0x1900, 0x2000); the High arena is full once aligned.
    EXPECT_EQ(placement_diagnostics(permanent, active, arenas, 0x100),
              (PlacementDiagnostics{0x1100, 0xE10, 0x700}));
}

// All five allocations live over [0, 10), and the placed list puts each at its own address. The
// arena [0x1000, 0x1400) is then full.
struct EvictionFixture : ::testing::Test {
    // The arena is full: A and B hold 0x80 bytes each, C, D and E 0x100 each.
    std::vector<Allocation> allocations = {
        make(0x1000, 0x80),  make(0x1080, 0x80),  make(0x1100, 0x100),
        make(0x1200, 0x100), make(0x1300, 0x100),
    };
    std::vector<std::pair<word, u32>> placed = {
        {0, 0x1000}, {1, 0x1080}, {2, 0x1100}, {3, 0x1200}, {4, 0x1300},
    };
    RelocationMemoryConstraints constraints;

    static Allocation make(u32 address, u32 size, word from = 0, word until = 10) {
        Allocation a;
        a.address = address;
        a.size = size;
        a.live_from = from;
        a.live_until = until;
        return a;
    }

    // The incoming allocation is index 99. No permanent ranges are passed, and the alignment is
    // 0x80.
    std::optional<EvictionWindow> select(const Allocation& incoming, MemoryArena arena,
                                         std::unordered_set<word> protected_indices = {},
                                         Ranges forbidden = {}) {
        const std::vector<MemoryArena> arenas{arena};
        return select_eviction_window(99, incoming, placed, allocations, constraints, {}, forbidden,
                                      arenas, 0x80, protected_indices);
    }
};

// Aligned 0x100-byte windows at 0x1000, 0x1100, 0x1200 and 0x1300 each evict 0x100 bytes, while
// 0x1080 would evict 0x180. Among the tied windows, 0x1000 needs two evictions, so one-allocation
// windows remain. The Low edge then favours 0x1100 and the High edge favours 0x1300.
TEST_F(EvictionFixture, FewestBytesThenFewestAllocationsThenNearestTheFillingEdge) {
    const Allocation incoming = make(0, 0x100);
    const auto low = MemoryArena::low(0x1000, 0x1400);
    EXPECT_EQ(select(incoming, low), (EvictionWindow{0x1100, {2}}));
    EXPECT_EQ(select(incoming, high(0x1000, 0x1400)), (EvictionWindow{0x1300, {4}}));
    // Protecting C leaves D at 0x1200 as the nearest single eviction.
    EXPECT_EQ(select(incoming, low, {2}), (EvictionWindow{0x1200, {3}}));
    // With C, D and E protected, only A and B together can free 0x100 bytes.
    EXPECT_EQ(select(incoming, low, {2, 3, 4}), (EvictionWindow{0x1000, {0, 1}}));
    // The forbidden starts cover 0x1100 and 0x1200, and 0x1000 would need two evictions, so E's
    // window wins.
    EXPECT_EQ(select(incoming, low, {}, Ranges{{0x1100, 0x1201}}), (EvictionWindow{0x1300, {4}}));
}

TEST_F(EvictionFixture, NeverEvictsProtectedLargerOrNothing) {
    const auto low = MemoryArena::low(0x1000, 0x1400);
    const Allocation small = make(0, 0x80);
    // A matches the incoming 0x80 bytes and sits nearest the Low edge.
    EXPECT_EQ(select(small, low), (EvictionWindow{0x1000, {0}}));
    // With A and B protected, each remaining occupant is 0x100 bytes, larger than the incoming
    // allocation.
    EXPECT_EQ(select(small, low, {0, 1}), std::nullopt);  // only larger occupants remain
    // A recorded access extent makes B larger than the incoming allocation.
    constraints.record_access_extent(1, 0x90);
    EXPECT_EQ(select(small, low, {0}), std::nullopt);
    // Lifetimes that never meet leave nothing to evict.
    EXPECT_EQ(select(make(0, 0x100, 10, 20), low), std::nullopt);
}

}  // namespace
}  // namespace vek_runtime
