/*
 * Checks the packers with fixed examples covering ordering, request validation, error text and
 * executable element widening. A randomized property test then checks that every successful
 * placement is aligned, correctly sized, disjoint and inside one of its gaps.
 */
#include "vek/runtime/object_packing.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace vek_runtime {
namespace {

using Ranges = std::vector<AddressRange>;

template <class T>
std::string error_text(const std::expected<T, RuntimeError>& result) {
    // Turns a success into a fixed marker so that error messages can be compared with EXPECT_EQ.
    return result ? std::string("<no error>") : result.error().message;
}

TEST(PackSizedObjects, LargestFirstIntoTheTightestGap) {
    // The 0x8000 object goes first and fits only the 0x10000 gap. The 0x4000 object then fills the
    // 0x20000 gap exactly, and the results come back in the order of sizes.
    const std::vector<u32> sizes{0x4000, 0x8000};
    EXPECT_EQ(pack_sized_objects_in_gaps(0, sizes, {{0x10000, 0x18000}, {0x20000, 0x24000}}, 0x4000,
                                         "static executable"),
              (Ranges{{0x20000, 0x24000}, {0x10000, 0x18000}}));
    // Rounded up to the alignment before choosing.
    EXPECT_EQ(pack_sized_objects_in_gaps(0, std::vector<u32>{0x41, 0x10}, {{0x1010, 0x1100}}, 0x20,
                                         "static data"),
              (Ranges{{0x1020, 0x1080}, {0x1080, 0x10A0}}));
}

TEST(PackSizedObjects, RejectsBadRequestsBeforeLookingAtGaps) {
    const char* message = "invalid static data placement request";
    // These calls pass empty gap lists, which shows that validation comes first: a zero size,
    // alignment 0 and alignment 3 each give the request error, not a no-gap error.
    EXPECT_EQ(
        error_text(pack_sized_objects_in_gaps(0, std::vector<u32>{8, 0}, {}, 8, "static data")),
        message);
    EXPECT_EQ(error_text(pack_sized_objects_in_gaps(0, std::vector<u32>{8}, {}, 0, "static data")),
              message);
    EXPECT_EQ(error_text(pack_sized_objects_in_gaps(0, std::vector<u32>{8}, {}, 3, "static data")),
              message);
    // The gap holds 0xFFFFFFFF - 0xFFFFFFF0 = 15 bytes, and the 8-byte object rounds up to 16, so
    // it cannot fit.
    EXPECT_EQ(error_text(pack_sized_objects_in_gaps(
                  0, std::vector<u32>{8}, {{0xFFFFFFF0, 0xFFFFFFFF}}, 0x10, "static data")),
              "no tile-memory gap can hold a 16-byte static data object on tile 0: 15 free bytes, "
              "15-byte largest gap");
}

TEST(PackObjects, FailureReportsGapsAsLeftByLargerObjects) {
    const Ranges objects{{0x100, 0x180}, {0x200, 0x300}, {0x400, 0x480}};
    const Ranges gaps{{0x1000, 0x1100}, {0x2000, 0x2080}, {0x3000, 0x3040}};
    // The 256-byte object fills the 0x1000 gap, and one 128-byte object fills the 0x2000 gap. The
    // other 128-byte object then finds only the 64-byte gap, which is the free space reported.
    EXPECT_EQ(error_text(pack_objects_in_gaps(5, objects, gaps, "static data")),
              "no tile-memory gap can hold a 128-byte static data object on tile 5: 64 free bytes, "
              "64-byte largest gap");
    // An end below the start makes the i64 difference negative, so the checked cast to u32 fails.
    EXPECT_EQ(error_text(pack_objects_in_gaps(5, Ranges{{0x200, 0x100}}, gaps, "static data")),
              "out of range integral type conversion attempted");
}

TEST(PackDataObjects, SpreadsObjectsOverTheRemainingGaps) {
    const Ranges allocations{{0x4C000, 0x90000}, {0x900A0, 0x90200}, {0x902A0, 0xE8000}};
    const Ranges objects{{4096, 4096 + 0x80}, {8192, 8192 + 0x80}};
    const PackedObjects packed =
        pack_data_objects_for_tile(allocations, 1, 0x58000, objects, false, {}).value();
    // The expected bases are the two 0xA0-byte holes between the allocations. The first 0x80-byte
    // object takes 0x90000, leaving that hole 0x20 bytes, so the second goes to 0x90200.
    EXPECT_EQ(packed.relocations, (std::map<u32, u32>{{4096, 0x90000}, {8192, 0x90200}}));
    EXPECT_EQ(packed.used, (Ranges{{0x90000, 0x90080}, {0x90200, 0x90280}}));
}

TEST(PackExecutableObjects, ReportsTheElementsCodeOccupies) {
    const Ranges allocations{{0x60080, 0x60100}};
    const Ranges objects{{0x1000, 0x1080}, {0x2000, 0x2080}};
    const auto packed =
        pack_executable_objects_for_tile(allocations, 0, 0x58000, objects, {}, {}).value();
    // The second object lands 0x80 bytes after the first, so the two used ranges merge into one,
    // which widens to the single element 0x4C000..0x50000.
    EXPECT_EQ(packed.relocations, (std::map<u32, u32>{{0x1000, 0x4C018}, {0x2000, 0x4C098}}));
    EXPECT_EQ(packed.used, (Ranges{{0x4C018, 0x4C118}}));
    EXPECT_EQ(packed.elements, (Ranges{{0x4C000, 0x50000}}));

    // An extra gap offered by the caller is used as it is.
    const auto extra = pack_executable_objects_for_tile(allocations, 0, 0x58000, objects, {},
                                                        Ranges{{0x64010, 0x64110}})
                           .value();
    // The extra gap is exactly 0x100 bytes, and the expected used range shows both 0x80-byte
    // objects in it; it widens to the element 0x64000..0x68000.
    EXPECT_EQ(extra.used, (Ranges{{0x64010, 0x64110}}));
    EXPECT_EQ(extra.elements, (Ranges{{0x64000, 0x68000}}));
}

// Disjoint gaps in [0, 0x4000) and objects that may or may not fit.
RC_GTEST_PROP(PackObjects, PlacementsAreAlignedDisjointAndInsideTheirGaps, ()) {
    // Sorted, deduplicated points are paired in turn into gaps, so the gaps are disjoint, nonempty
    // and in order; an odd last point is dropped.
    auto points = *rc::gen::container<std::vector<u32>>(rc::gen::inRange<u32>(0, 0x4000));
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    Ranges gaps;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
        gaps.emplace_back(points[i], points[i + 1]);
    }
    const auto sizes = *rc::gen::container<std::vector<u32>>(rc::gen::inRange<u32>(1, 0x400));
    // inRange excludes its upper bound, so the alignment is a power of two from 1 to 128.
    const u32 alignment = 1u << *rc::gen::inRange(0, 8);

    const auto inside_a_gap = [&](const AddressRange& r) {
        return std::any_of(gaps.begin(), gaps.end(), [&](const AddressRange& g) {
            return g.first <= r.first && r.second <= g.second;
        });
    };
    const auto disjoint = [](Ranges ranges) {
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i - 1].second > ranges[i].first)
                return false;
        }
        return true;
    };

    // Only a successful result is checked, since failing to fit is a valid outcome for random
    // input.
    const auto sized = pack_sized_objects_in_gaps(0, sizes, gaps, alignment, "static data");
    if (sized) {
        RC_ASSERT(sized->size() == sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto [start, end] = (*sized)[i];
            RC_ASSERT(start % alignment == 0);
            RC_ASSERT(end - start == align_up(sizes[i], alignment));
            RC_ASSERT(inside_a_gap((*sized)[i]));
        }
        RC_ASSERT(disjoint(*sized));
    }

    Ranges objects;
    // Objects start 0x1000 apart from 0x100000 and are under 0x400 bytes, so their starts are
    // distinct relocation keys and their ranges never overlap.
    u32 cursor = 0x100000;
    for (const u32 size : sizes) {
        objects.emplace_back(cursor, cursor + size);
        cursor += 0x1000;
    }
    const auto packed = pack_objects_in_gaps(0, objects, gaps, "static data");
    if (packed) {
        RC_ASSERT(packed->relocations.size() == objects.size());
        Ranges placed;
        for (const auto& [start, end] : objects) {
            const u32 base = packed->relocations.at(start);
            RC_ASSERT(base % 8 == 0);
            placed.emplace_back(base, base + (end - start));
            RC_ASSERT(inside_a_gap(placed.back()));
        }
        RC_ASSERT(disjoint(placed));
        RC_ASSERT(packed->used == merge_address_ranges(placed));
    }
}

}  // namespace
}  // namespace vek_runtime
