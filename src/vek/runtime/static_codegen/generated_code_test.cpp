/*
 * Tests layout creation from placements, and address lookup through both map kinds, including the
 * points where an index or address stops fitting in 32 bits. One shared program of two objects, 8
 * and 12 bytes, is placed in different ways so that segmented and contiguous results can be
 * compared word by word.
 */
#include "vek/runtime/static_codegen/generated_code.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

template <class T>
std::string error_text(const std::expected<T, RuntimeError>& result) {
    return result ? std::string("<no error>") : result.error().message;
}

// Two objects: words 0-1 and words 2-4.
GeneratedProgram two_objects() {
    return GeneratedProgram{std::vector<u8>(20, 0), {{0, 8}, {8, 20}}};
}

TEST(GeneratedCodeLayout, PlacementsMustMatchTheObjectsInCountAndFitThem) {
    const auto program = two_objects();
    EXPECT_EQ(error_text(GeneratedCodeLayout::create(
                  program, std::vector<AddressRange>{{0x60000, 0x60008}})),
              "generated object placement count differs from the program");
    // One byte short, and a reversed range.
    for (const AddressRange& second : {AddressRange{0x70000, 0x7000B}, {0x7000C, 0x70000}}) {
        EXPECT_EQ(error_text(GeneratedCodeLayout::create(
                      program, std::vector<AddressRange>{{0x60000, 0x60008}, second})),
                  "generated object placement is too small");
    }
    // Placements exactly as large as their objects are accepted.
    auto exact = GeneratedCodeLayout::create(
        program, std::vector<AddressRange>{{0x60000, 0x60008}, {0x70000, 0x7000C}});
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->objects,
              (std::vector<GeneratedCodeLayout::Object>{{{0, 8}, 0x60000}, {{8, 20}, 0x70000}}));
}

TEST(GeneratedAddress, SegmentedAndContiguousMaps) {
    auto layout = GeneratedCodeLayout::create(
        two_objects(), std::vector<AddressRange>{{0x60000, 0x60010}, {0x50000, 0x5000C}});
    ASSERT_TRUE(layout);
    const auto segmented = GeneratedAddressMap::segmented(*layout);
    const auto contiguous = GeneratedAddressMap::contiguous(0x60000);
    // The second object starts below the first one's placement: its first word still maps to
    // its own start.
    const std::vector<std::pair<word, u32>> segmented_cases{
        {0, 0x60000}, {1, 0x60004}, {2, 0x50000}, {4, 0x50008}};
    // Word 4 is byte 16, 8 bytes into the second object, hence 0x50008.
    for (const auto& [index, address] : segmented_cases) {
        EXPECT_EQ(generated_address(segmented, index), address) << index;
        EXPECT_EQ(generated_address(contiguous, index), 0x60000 + 4 * index) << index;
    }
    // Past the last object only the contiguous map has an address.
    EXPECT_EQ(error_text(generated_address(segmented, 5)),
              "generated code target is outside its objects");
    // Byte offset 20 is the program's end, outside [8, 20), but the contiguous path has no object
    // bounds to check.
    EXPECT_EQ(generated_address(contiguous, 5), 0x60014u);
}

TEST(GeneratedAddress, Overflows) {
    const auto top = GeneratedAddressMap::contiguous(0xFFFFFFF0);
    // 0xFFFFFFF0 + 12 is the last word address; index 4 would reach 2^32.
    EXPECT_EQ(generated_address(top, 3), 0xFFFFFFFCu);
    EXPECT_EQ(error_text(generated_address(top, 4)), "generated code address overflow");
    const auto zero = GeneratedAddressMap::contiguous(0);
    // Index 0x40000000 is byte offset 2^32, which no longer fits in 32 bits.
    EXPECT_EQ(error_text(generated_address(zero, 0x40000000)), "generated code offset overflow");
    // An index of 2^32 fails even earlier, in the conversion to u32.
    EXPECT_EQ(error_text(generated_address(zero, word{1} << 32)),
              "out of range integral type conversion attempted");

    GeneratedCodeLayout layout{{{{0, 8}, 0xFFFFFFFC}}};
    EXPECT_EQ(layout.address(0), 0xFFFFFFFCu);
    // Word 1 lies 4 bytes past 0xFFFFFFFC, beyond 32 bits.
    EXPECT_EQ(error_text(layout.address(1)), "generated code address overflow");
    // Half the largest word exceeds the quarter limit, so the offset check fails before any object
    // is searched.
    EXPECT_EQ(error_text(layout.address(std::numeric_limits<word>::max() / 2)),
              "generated code offset overflow");
}

}  // namespace
}  // namespace vek_runtime::static_codegen
