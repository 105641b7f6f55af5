/*
 * Checks the placement address helpers: free intervals of an AddressSpace, saturating alignment,
 * range merging and subtraction, allocation overflow, and the searches for executable and data
 * regions, per tile and across a graph made by the schedule builder. A property test compares
 * free_regions byte by byte against a direct model of widened reservations. The other tests pin
 * exact addresses and error texts, so a change to region layout or message wording shows up here.
 */
#include "vek/runtime/placement/address_space.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using Ranges = std::vector<AddressRange>;

template <class T>
std::string error_text(const std::expected<T, RuntimeError>& result) {
    // A success maps to a fixed marker, so a message comparison fails readably instead of reading
    // an error that is not there.
    return result ? std::string("<no error>") : result.error().message;
}

TEST(AddressSpace, WidensMergesAndClipsReservations) {
    placement::AddressSpace space({4096, 8192});
    space.reserve_all(Ranges{{2048, 4353}, {4592, 4864}, {4608, 5121}, {8064, 10240}});
    space.reserve({6000, 6000});
    space.reserve({7000, 6000});
    // The two empty ranges are dropped, so four of the six calls keep a reservation.
    EXPECT_EQ(space.reserved().size(), 4u);
    // Widened to 256: [2048,4608), [4352,5120), [4608,5376) and [7936,10240) merge into
    // [2048,5376) and [7936,10240), which leaves only [5376,7936) inside the bounds.
    EXPECT_EQ(space.free_regions(256), (Ranges{{5376, 7936}}));
}

RC_GTEST_PROP(AddressSpace, FreeRegionsAreExactlyTheUnreservedBytes, ()) {
    // Granularity runs from 1 to 128, and bound_end may fall below bound_start, which gives empty
    // bounds.
    const u32 granularity = 1u << *rc::gen::inRange(0, 8);
    const u32 bound_start = *rc::gen::inRange<u32>(0, 2048);
    const u32 bound_end = *rc::gen::inRange<u32>(0, 4096);
    const auto reservations = *rc::gen::container<Ranges>(
        rc::gen::pair(rc::gen::inRange<u32>(0, 4096), rc::gen::inRange<u32>(0, 4096)));
    placement::AddressSpace space({bound_start, bound_end});
    space.reserve_all(reservations);
    const Ranges free = space.free_regions(granularity);

    // The model of one reservation is [align_down(start), align_up(end)), the same outward
    // widening the class promises.
    const auto widened_reserved = [&](u32 byte) {
        for (const auto& [start, end] : reservations) {
            if (start < end && align_down(start, granularity) <= byte &&
                byte < align_up(end, granularity)) {
                return true;
            }
        }
        return false;
    };
    for (std::size_t i = 0; i < free.size(); ++i) {
        RC_ASSERT(free[i].first < free[i].second);
        RC_ASSERT(free[i].first >= bound_start);
        RC_ASSERT(free[i].second <= bound_end);
        if (i > 0) {
            // Strictly less: touching free intervals must already have been joined into one.
            RC_ASSERT(free[i - 1].second < free[i].first);
        }
    }
    // Byte by byte: free exactly when inside the aligned bounds and outside every reservation.
    std::size_t region = 0;
    for (u32 byte = align_up(bound_start, granularity); byte < bound_end; ++byte) {
        // Bytes only rise, so the cursor into free regions only moves forward.
        while (region < free.size() && free[region].second <= byte) {
            ++region;
        }
        const bool is_free = region < free.size() && free[region].first <= byte;
        RC_ASSERT(is_free == !widened_reserved(byte));
    }
}

TEST(PlacementAlignUp, SaturatesInsteadOfWrapping) {
    EXPECT_EQ(placement::align_up(0x1001, 0x1000), 0x2000u);
    EXPECT_EQ(placement::align_up(0x2000, 0x1000), 0x2000u);
    // Rounding up would need 0x100000000, so the result clamps to the largest multiple of 0x100.
    EXPECT_EQ(placement::align_up(0xFFFFFFF0, 0x100), 0xFFFFFF00u);
    EXPECT_EQ(placement::align_up(0xFFFFFFFF, 1), 0xFFFFFFFFu);
}

TEST(AddressRanges, MergeSubtractAndStaticPlacement) {
    // Touching ranges join into one, and the empty {5, 5} disappears.
    EXPECT_EQ(merge_address_ranges({{10, 20}, {20, 30}, {5, 5}}), (Ranges{{10, 30}}));
    EXPECT_EQ(merge_address_ranges({{40, 50}, {10, 35}, {12, 20}, {36, 38}}),
              (Ranges{{10, 35}, {36, 38}, {40, 50}}));

    const Ranges whole{{0, 100}};
    EXPECT_EQ(subtract_address_range(whole, {20, 30}), (Ranges{{0, 20}, {30, 100}}));
    EXPECT_EQ(subtract_address_range(whole, {0, 100}), Ranges{});
    // Both partly covered regions are clipped at the reserved edges; [90, 95) is untouched.
    EXPECT_EQ(subtract_address_range(Ranges{{0, 10}, {50, 60}, {90, 95}}, {5, 55}),
              (Ranges{{0, 5}, {55, 60}, {90, 95}}));

    // The expectation keeps allocations that cross 0x80000 or 0x88000 and drops those outside
    // [0x80000, 0x88000), including one that starts at 0x88000.
    EXPECT_EQ(
        static_placement_ranges(
            Ranges{{0x60000, 0x60100}},
            Ranges{{0x7FF00, 0x80010}, {0x61000, 0x62000}, {0x87FF0, 0x88010}, {0x88000, 0x88100}}),
        (Ranges{{0x60000, 0x60100}, {0x7FF00, 0x80010}, {0x87FF0, 0x88010}}));
}

TEST(AllocationRange, RejectsOverflow) {
    vek_compiler::Allocation allocation;
    allocation.address = 0x60000;
    allocation.size = 0x40;
    EXPECT_EQ(allocation_range(allocation), (AddressRange{0x60000, 0x60040}));
    allocation.address = 0xFFFFFFF0;
    allocation.size = 0x11;
    // 0xFFFFFFF0 + 0x11 needs 33 bits.
    EXPECT_EQ(error_text(allocation_range(allocation)), "allocation address overflow");
}

TEST(ExecutableRegions, LaunchElementThenWholeElementsMinusFetchGuard) {
    const Ranges regions = executable_regions_for_tile({}, 0x58000, {}).value();
    ASSERT_EQ(regions.size(), 11u);  // launch element + [0x58000, 0x80000)
    EXPECT_EQ(regions.front(), (AddressRange{0x4C018, 0x4FFC0}));
    // Element 0x4C000 loses the 0x18-byte launch header and the 0x40-byte guard, so it ends at
    // 0x4FFC0. Each whole element keeps 0x4000 - 0x40 = 0x3FC0 bytes.
    for (std::size_t i = 1; i < regions.size(); ++i) {
        EXPECT_EQ(regions[i].first, 0x58000 + (i - 1) * 0x4000);
        EXPECT_EQ(regions[i].second - regions[i].first, 0x3FC0u);
    }
}

TEST(ExecutableRegions, DataAnywhereInAnElementRemovesIt) {
    // The second range straddles 0x64000, so it removes both the 0x60000 and the 0x64000 elements.
    const Ranges data{{0x4C018, 0x4C01C}, {0x63FFC, 0x64001}};
    const Ranges regions = executable_regions_for_tile(data, 0x5A000, {}).value();
    for (const auto& [start, end] : regions) {
        EXPECT_FALSE(ranges_overlap(start, end, 0x4C000, 0x50000));
        EXPECT_FALSE(ranges_overlap(start, end, 0x58000, 0x5C000));  // runtime up to 0x5A000
        EXPECT_FALSE(ranges_overlap(start, end, 0x60000, 0x68000));
    }
    EXPECT_EQ(regions.front(), (AddressRange{0x5C000, 0x5FFC0}));
    // The elements 0x5C000 through 0x7C000 number nine; two are removed, which leaves seven.
    EXPECT_EQ(regions.size(), 7u);

    // Reservations the caller adds count like data; an empty one is nothing.
    EXPECT_EQ(executable_regions_for_tile({}, 0x58000, Ranges{{0x4F000, 0x4F004}}).value().front(),
              (AddressRange{0x58000, 0x5BFC0}));
    EXPECT_EQ(executable_regions_for_tile({}, 0x58000, Ranges{{0x4F000, 0x4F000}}).value().front(),
              (AddressRange{0x4C018, 0x4FFC0}));
}

TEST(ExecutableRegionBase, CommonBaseAvoidsEveryTilesAllocations) {
    vek_testing::ScheduleBuilder builder(2);
    builder.home(1, 1, 0x60000, 4);
    ExecutableGraph graph{builder.schedule()};
    // The launch region is 0x4FFC0 - 0x4C018 = 16296 bytes, so 8192 fits at its start.
    EXPECT_EQ(executable_region_base(graph, 0x5A000, 8192), 0x4C018u);
    // The launch-element region is 24 bytes shorter than the others.
    EXPECT_EQ(executable_region_base(graph, 0x5A000, 16320), 0x5C000u);
    // 16321 rounds up to 16328. The free total is 16296 plus eight regions of 16320: element
    // 0x58000 holds runtime memory, and element 0x60000 holds tile 1's storage.
    EXPECT_EQ(error_text(executable_region_base(graph, 0x5A000, 16321)),
              "no common tile-memory interval can hold 16328 bytes of executable code: 146856 "
              "executable bytes free, 16320-byte largest gap");
    // The launch element is taken and runtime_end lies above every element, so nothing is free.
    // One byte still rounds up to 8.
    EXPECT_EQ(
        error_text(executable_region_base_for_tile(Ranges{{0x4C000, 0x4C004}}, 4, 0xE8000, 1, {})),
        "no tile 4 tile-memory interval can hold 8 bytes of executable code: 0 executable "
        "bytes free, 0-byte largest gap");

    builder.home(2, 0, 0xFFFFFFF0, 0x20);
    ExecutableGraph overflowing{builder.schedule()};
    // The overflowing allocation fails before any region is searched.
    EXPECT_EQ(error_text(executable_region_base(overflowing, 0x5A000, 8)),
              "allocation address overflow");
}

TEST(DataRegionBase, BestFitOverAllRegions) {
    // Free data: [0x4C018, 0x50000) (16360 bytes) and [0x90000, 0x90100).
    const Ranges allocations{{0x58000, 0x90000}, {0x90100, 0xE7BB0}};
    // Best fit picks the exact 0x100 gap over the larger launch region.
    EXPECT_EQ(data_region_base_for_tile(allocations, 7, 0x58000, 0x100, 16, {}), 0x90000u);
    // Only the launch region can hold 0x101 bytes. Its start 0x4C018, aligned to 16, is 0x4C020.
    EXPECT_EQ(data_region_base_for_tile(allocations, 7, 0x58000, 0x101, 16, {}), 0x4C020u);
    // The launch region could hold this too, at 0x4C080, but the smaller gap wins.
    EXPECT_EQ(data_region_base_for_tile(allocations, 7, 0x58000, 0x80, 0x80, {}), 0x90000u);
    // The free total is 16360 + 256 = 16616.
    EXPECT_EQ(error_text(data_region_base_for_tile(allocations, 7, 0x58000, 0x4000, 1, {})),
              "no tile-memory interval can hold 16384 bytes of static data on tile 7: 16616 free "
              "bytes, 16360-byte largest gap");
}

TEST(DataRegionBase, RejectsEmptySizeAndBadAlignmentFirst) {
    const char* message = "data region size must be nonzero and alignment must be a power of two";
    // The argument checks come before any region work, even with no allocations.
    EXPECT_EQ(error_text(data_region_base_for_tile({}, 0, 0x58000, 0, 8, {})), message);
    EXPECT_EQ(error_text(data_region_base_for_tile({}, 0, 0x58000, 8, 3, {})), message);
    EXPECT_EQ(error_text(data_region_base_for_tile({}, 0, 0x58000, 8, 0, {})), message);
}

TEST(DataRegions, InterleavedMemoryOnlyWhenAllowed) {
    const Ranges allowed = data_regions_for_tile({}, 0x5A010, true, {}).value();
    // An unaligned runtime_end is used as it stands, and interleaved memory joins one run up to
    // the limit.
    EXPECT_EQ(allowed, (Ranges{{0x4C018, 0x50000}, {0x5A010, 0xE7BB0}}));
    const Ranges denied =
        data_regions_for_tile({}, 0x58000, false, Ranges{{0x60000, 0x60001}}).value();
    EXPECT_EQ(
        denied,
        (Ranges{{0x4C018, 0x50000}, {0x58000, 0x60000}, {0x60001, 0x80000}, {0x88000, 0xE7BB0}}));
}

}  // namespace
}  // namespace vek_runtime
