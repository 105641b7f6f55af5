/*
 * Checks single-address lookup at the SRAM edges and at the switch from 16 KiB to 32 KiB elements,
 * then checks span lists against expected element lists and that the first/last indices agree with
 * each list. Cases cover crossing that switch, the SRAM end, empty spans, spans starting below
 * SRAM and spans that wrap the u32 range.
 */
#include "vek/package/memory_element.hpp"

#include <gtest/gtest.h>

namespace vek_package {
namespace {

using Element = EffectiveMemoryElement;

TEST(EffectiveMemoryElement, ElementOfAddressAtEveryBoundary) {
    // 0xE7FFF is the last SRAM byte: 13 + (0xE7FFF - 0x80000) / 0x8000 = 25; one byte on, 0xE8000,
    // has no element.
    const std::vector<std::pair<u32, std::optional<Element>>> cases = {
        {0x4C000, Element{0, 0x4C000, 0x50000}},
        {0x7FFFF, Element{12, 0x7C000, 0x80000}},
        {0x80000, Element{13, 0x80000, 0x88000}},
        {0x90000, Element{15, 0x90000, 0x98000}},
        {0xE7FFF, Element{25, 0xE0000, 0xE8000}},
        {0xE8000, std::nullopt},
        {0x4BFFF, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(vek21_effective_memory_element(address), expected) << std::hex << address;
    }
}

TEST(EffectiveMemoryElement, ElementsOfSpan) {
    using List = std::vector<Element>;
    struct Case {
        u32 address;
        u32 bytes;
        std::optional<List> expected;
    };
    // 0xFFFFFFF0 + 0x20 wraps in 32 bits but is rejected because the end is summed in 64 bits;
    // 0x4C000 + 0x8001 reaches one byte into a third element.
    const std::vector<Case> cases = {
        {0x7FFF0, 32, List{{12, 0x7C000, 0x80000}, {13, 0x80000, 0x88000}}},
        {0xE7FF0, 16, List{{25, 0xE0000, 0xE8000}}},
        {0xE7FF0, 17, std::nullopt},
        {0x60000, 0, std::nullopt},
        {0x4BFFF, 2, std::nullopt},
        {0xFFFFFFF0, 0x20, std::nullopt},
        {0x4C000, 0x8001,
         List{{0, 0x4C000, 0x50000}, {1, 0x50000, 0x54000}, {2, 0x54000, 0x58000}}},
    };
    for (const Case& c : cases) {
        const auto elements = vek21_effective_memory_elements(c.address, c.bytes);
        EXPECT_EQ(elements, c.expected) << std::hex << c.address << "+" << c.bytes;
        const auto indices = vek21_effective_memory_element_indices(c.address, c.bytes);
        // The index pair exists exactly when the list does, and must equal the list's first and
        // last element.
        ASSERT_EQ(indices.has_value(), elements.has_value());
        if (indices) {
            EXPECT_EQ(indices->first, elements->front().index);
            EXPECT_EQ(indices->second, elements->back().index);
        }
    }
}

}  // namespace
}  // namespace vek_package
