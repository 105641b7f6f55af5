/*
 * Checks host-phase planning end to end. A graph with weights on tiles 7 and 3 and an output on
 * tile 9 is planned, then expanded for an active tile, an output-only tile and a tile with no host
 * traffic. Two further graphs check that an oversized tile number and an overflowing page address
 * both surface as conversion errors.
 */
#include "vek/runtime/host_phases.hpp"

#include <gtest/gtest.h>

namespace vek_runtime {
namespace {

using static_codegen::HostPhaseCall;

// Only the name and slices vary. The type string and shape are fixed.
vek_package::Binding binding(std::string name, std::vector<vek_package::RegionSlice> slices) {
    return {std::move(name), "f16", {1}, std::move(slices)};
}

TEST(HostPhasePlan, SlicesSplitIntoSlotSizedTransfersWithRendezvousBetweenPhases) {
    ExecutableGraph graph;
    // Tile 7 has two pages of weights, tile 3 one short slice; tile 9 only an output.
    graph.host_weights = {binding("w", {{7, 0x90000, 0, 6000}, {3, 0xA0000, 8192, 16}})};
    graph.host_outputs = {binding("out", {{9, 0x60000, 0, 64}})};
    const auto plan = plan_host_phases(graph);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    // Slots follow tile order, not binding order.
    EXPECT_EQ(plan->slots, (HostSlotMap{{3, 0}, {7, 1}, {9, 2}}));
    // Tile 7's two pages force a second weight phase. Tile 3's single slice appears only in the
    // first.
    ASSERT_EQ(plan->weights.phases.size(), 2u);
    EXPECT_TRUE(plan->inputs.phases.empty());
    ASSERT_EQ(plan->outputs.phases.size(), 1u);

    const auto seven = tile_host_phases(*plan, 7, 0x5A000);
    ASSERT_TRUE(seven.has_value()) << seven.error().message;
    // Two transfer phases and the rendezvous between them; the second page is the rest.
    EXPECT_EQ(seven->code.weights,
              (std::vector<HostPhaseCall>{
                  {0x90000, true, 0x5A000}, {0, false, std::nullopt}, {0x91000, true, 0x5A010}}));
    EXPECT_TRUE(seven->code.inputs.empty());
    EXPECT_EQ(seven->code.outputs, (std::vector<HostPhaseCall>{{0, false, std::nullopt}}));
    // Slot 1: host offset 4096 + 4096.
    EXPECT_EQ(seven->table_words, (std::vector<u32>{8192, 4096, 0, NO_COPY_DESTINATION, 8192,
                                                    6000 - 4096, 0, NO_COPY_DESTINATION}));

    const auto nine = tile_host_phases(*plan, 9, 0x5B000);
    ASSERT_TRUE(nine.has_value());
    EXPECT_EQ(nine->code.weights, (std::vector<HostPhaseCall>(3, {0, false, std::nullopt})));
    EXPECT_EQ(nine->code.outputs, (std::vector<HostPhaseCall>{{0x60000, true, 0x5B000}}));
    // The host offset is 4096 + 2 × 4096 for slot 2. Direction 1 is ToHost.
    EXPECT_EQ(nine->table_words, (std::vector<u32>{12288, 64, 1, NO_COPY_DESTINATION}));

    // A tile with no host traffic steps through the same phases, all inactive.
    const auto idle = tile_host_phases(*plan, 1, 0x5C000);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->code.weights.size(), 3u);
    EXPECT_EQ(idle->code.outputs.size(), 1u);
    // Tile 1 has no slot, yet planning its calls needs none because it has no transfers.
    EXPECT_TRUE(idle->table_words.empty());
}

TEST(HostPhasePlan, OutOfRangeSlicesAreErrors) {
    ExecutableGraph graph;
    // The tile number 70000 does not fit in u16.
    graph.host_inputs = {binding("x", {{70000, 0x60000, 0, 16}})};
    const auto tile = plan_host_phases(graph);
    ASSERT_FALSE(tile.has_value());
    EXPECT_EQ(tile.error().message, "out of range integral type conversion attempted");

    // The first page's address 0xFFFFF000 fits in u32, but the second page's address, 0xFFFFF000 +
    // 4096, does not.
    graph.host_inputs = {binding("x", {{1, 0xFFFFF000, 0, 8192}})};
    const auto address = plan_host_phases(graph);
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().message, "out of range integral type conversion attempted");
}

}  // namespace
}  // namespace vek_runtime
