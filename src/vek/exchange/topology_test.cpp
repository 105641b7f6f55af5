/*
 * Pins the k740 numbering and fabric model to known values. It checks single mappings, the
 * bijection over all 1472 tiles, and the bounds of physical on full and prefix tables. It also
 * checks the timing of three traced pairs and the extremes over every ordered pair of distinct
 * tiles. Finally, instruction_advance must count only timed words built by the encoding helpers,
 * and validate_count must accept exactly the range its error text states.
 */
#include "vek/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vek/exchange/instruction.hpp"

namespace vek_exchange {
namespace {

TEST(K740, NumbersTilesInColumnPairs) {
    // Logical 45 ends the first slot at row 22 (1410), and 46 starts the second slot, which runs
    // backwards, at row 22 too (1409).
    const std::pair<u16, u16> cases[] = {{0, 0},     {1, 2},  {2, 64},    {45, 1410}, {46, 1409},
                                         {47, 1411}, {92, 4}, {1470, 61}, {1471, 63}};
    for (const auto& [logical, physical] : cases) {
        EXPECT_EQ(k740_logical_to_physical(logical), physical) << logical;
    }
}

TEST(K740, IsABijectionOntoThePhysicalTiles) {
    const Topology topology = Topology::k740();
    ASSERT_EQ(topology.tile_count(), 1472u);
    // Finding i at each index of the sorted table shows that no physical tile is missing or
    // repeated.
    std::vector<u16> sorted = topology.logical_to_physical;
    std::ranges::sort(sorted);
    for (u16 i = 0; i < 1472; ++i) {
        ASSERT_EQ(sorted[i], i);
    }
}

TEST(Topology, MapsOnlyItsOwnTiles) {
    const Topology topology = Topology::k740();
    EXPECT_EQ(topology.physical(45), 1410);
    EXPECT_EQ(topology.physical(1472).error().to_string(), "logical tile 1472 is out of range");

    // A three-tile prefix keeps exactly the first three entries of the full mapping and rejects
    // index 3.
    const Topology prefix = Topology::k740_prefix(3);
    EXPECT_EQ(prefix.logical_to_physical, (std::vector<u16>{0, 2, 64}));
    EXPECT_EQ(prefix.physical(3), std::unexpected(ExchangeError::tile(3)));
}

TEST(Timing, ModelsKnownTilePairs) {
    struct Case {
        u32 source, destination;
        i32 displacement;
        u32 direction;
        i32 mux;
    };
    // For 0→2, both tiles are in column 0, row 0: displacement 2, forward, mux 3+1+2-34 = -28.
    // Tile 833 sits in row 13 and reaches 0 backwards at -5.
    const Case cases[] = {
        {0, 2, 2, 1, -28},
        {2, 0, 1, 1, -29},
        {833, 0, -5, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
        EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
        EXPECT_EQ(direction(c.source, c.destination), c.direction);
        EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux);
    }
}

// Covers all 1472*1472 ordered pairs except the diagonal. Because the extremes start at 0, the
// minimum found is at most 0 and the maximum at least 0.
TEST(Timing, SpansTheModelledRangesOverAllK740Pairs) {
    i32 min_mux = 0, max_mux = 0, min_displacement = 0, max_displacement = 0;
    for (u32 s = 0; s < 1472; ++s) {
        for (u32 d = 0; d < 1472; ++d) {
            if (s == d) {
                continue;
            }
            const i32 mux = time_to_mux(s, d);
            const i32 displacement = route_displacement(s, d);
            min_mux = std::min(min_mux, mux);
            max_mux = std::max(max_mux, mux);
            min_displacement = std::min(min_displacement, displacement);
            max_displacement = std::max(max_displacement, displacement);
            // Direction follows the sign of the displacement.
            if (direction(s, d) != (displacement >= 1 ? 1u : 2u)) {
                FAIL() << s << " -> " << d;
            }
        }
    }
    // Over the whole card, mux time spans -78..112 and displacement is symmetric at ±47.
    EXPECT_EQ(min_mux, -78);
    EXPECT_EQ(max_mux, 112);
    EXPECT_EQ(min_displacement, -47);
    EXPECT_EQ(max_displacement, 47);
}

TEST(InstructionAdvance, CountsCyclesOfTimedWordsOnly) {
    // Entry, return and untimed words count zero. A timed word advances by its count field plus
    // one, so delay(0x7ffff) gives 0x80000.
    const std::pair<u32, u32> cases[] = {
        {ENTRY_WORD, 0},
        {RETURN_WORD, 0},
        {sans(1), 0},
        {*encode_setzi_m(1, 5), 0},
        {delay(0), 1},
        {delay(0x7ffff), 0x80000},
        {delay_pic(127, 0, 0x14000), 128},
        {delay_xpic(4095, 0, 1600), 4096},
        {*encode_send(63, 1, 0x3ffff), 64},
        {*encode_send(0, 3, 0), 1},
        {send_off(4095, 3, 0), 4096},
        {send_off(64, 1, 0), 65},
    };
    for (const auto& [instruction, advance] : cases) {
        EXPECT_EQ(instruction_advance(instruction), advance) << std::hex << instruction;
    }
}

TEST(ValidateCount, AcceptsOneTransferOfWords) {
    EXPECT_TRUE(validate_count(1).has_value());
    // 4148 is the largest accepted count and 4149 the smallest rejected above it; both bounds
    // appear in the error text.
    EXPECT_TRUE(validate_count(4148).has_value());
    EXPECT_EQ(validate_count(0).error().to_string(), "exchange count 0 is outside 1..=4148");
    EXPECT_EQ(validate_count(4149), std::unexpected(ExchangeError::count(4149)));
}

}  // namespace
}  // namespace vek_exchange
