#include "vek/runtime/placement_road.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_testing::kernel;
using vek_testing::send;

// Tile 0 keeps a resident in the element right above the static areas; tile 1 has a transient
// there that the code needs.
ExecutableGraph two_tile_graph() {
    vek_testing::ScheduleBuilder b(2);
    b.home(1, 0, 0x60000, 64);
    b.staging(1, 1, 0x50000, 64, b.next_phase(), b.next_phase(), b.next_phase() + 2);
    b.home(2, 1, 0x60000, 64, 1, 2);
    b.exchange({send(0, 1, 1, 64)});
    b.compute({kernel(1, "add_f16", 2, {1})});
    return ExecutableGraph{.schedule = b.schedule()};
}

TEST(PlacementRoad, CodeSkipsFixedStorageAndTransientsMakeRoom) {
    auto graph = two_tile_graph();
    const auto topology = vek_exchange::Topology::k740_prefix(2);
    const auto placed = place_and_emit(graph, topology, PlacementRoadOptions{});
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    EXPECT_EQ(placed->runtime_end, 0x60000u);
    ASSERT_EQ(placed->tiles.size(), 2u);
    // The resident's element is passed over; the transient moves out of the code's element.
    EXPECT_GE(placed->tiles[0].placement.generated.front().first, 0x64000u);
    EXPECT_LT(placed->tiles[1].placement.generated.front().first, 0x64000u);
    const auto& transient = graph.schedule.allocations.values()[2];
    EXPECT_EQ(transient.tile, 1);
    EXPECT_NE(transient.address, 0x60000u);
    EXPECT_GE(placed->moved_allocations, 1u);
}

TEST(PlacementRoad, SupportCodeMustFitOneExecutableRegion) {
    auto graph = two_tile_graph();
    PlacementRoadOptions options;
    options.support_code_size = 0x4000;
    const auto placed = place_and_emit(graph, vek_exchange::Topology::k740_prefix(2), options);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message,
              "no executable region of tile 0 above 0x68000 holds 16384 bytes of support code");
}

// A card larger than the schedule (or smaller) is refused before anything changes; the road's
// per-tile tables were sized by one and indexed by the other.
TEST(PlacementRoad, ScheduleAndTopologyMustHaveTheSameTiles) {
    for (const word tiles : {word{1}, word{3}}) {
        auto graph = two_tile_graph();
        const auto before = graph.schedule.allocations.values()[2].address;
        const auto placed = place_and_emit(graph, vek_exchange::Topology::k740_prefix(tiles),
                                           PlacementRoadOptions{});
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error().message,
                  fmt::format("the schedule has 2 tiles but the topology has {}", tiles));
        EXPECT_EQ(graph.schedule.allocations.values()[2].address, before);
    }
}

}  // namespace
}  // namespace vek_runtime
