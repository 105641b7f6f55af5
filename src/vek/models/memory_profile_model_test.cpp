// The memory profile of the built-in model: every allocation of every tile appears once, and the
// host weights name the blocks they are loaded into.
#include <algorithm>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "vek/models/siglip_model.hpp"
#include "vek/runtime/memory_profile.hpp"

namespace vek_models {
namespace {

using vek_package::memory_profile::MemoryRegion;

// Checks that the allocator's memory profile of the built-in model lists each tile exactly once,
// with its logical and physical number. Every scheduled allocation must appear exactly once. The
// only extra regions allowed are single-step exchange staging buffers. Regions in the "home"
// category are indexed by physical tile and address, so every host weight slice can be checked to
// land on a home region named after its weight.
TEST(ModelMemoryProfile, CoversEveryAllocationAndNamesWeightBlocks) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& graph = built->graph;
    const auto& schedule = graph.schedule;
    auto profile = vek_runtime::allocator_memory_profile(graph);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    ASSERT_EQ(profile->tiles.size(), schedule.tile_count);

    using Key = std::tuple<std::optional<word>, u32, u32, word, word>;
    const auto key = [](const MemoryRegion& r) {
        return Key{r.tensor, r.address, r.size, r.live_from, r.live_until};
    };
    // A multiset keeps identical allocations apart, so each one must be matched by its own region.
    std::vector<std::multiset<Key>> allocated(schedule.tile_count);
    for (const auto& a : schedule.allocations) {
        allocated[a.tile].insert(Key{a.tensor.value, a.address, a.size, a.live_from, a.live_until});
    }
    // Keyed by physical tile and address, the same pair that host weight slices are looked up by
    // below.
    std::map<std::pair<u16, u32>, const MemoryRegion*> home_at;
    for (u16 l = 0; l < schedule.tile_count; ++l) {
        const auto& tile = profile->tiles[l];
        EXPECT_EQ(tile.logical_tile, l);
        EXPECT_EQ(tile.physical_tile, built->topology.logical_to_physical[l]);
        // Regions must be ordered by address, then by live range start and end.
        EXPECT_TRUE(
            std::ranges::is_sorted(tile.regions, {},
                                   [](const MemoryRegion& r) {
                                       return std::tuple{r.address, r.live_from, r.live_until};
                                   }))
            << "tile " << l;
        for (const auto& r : tile.regions) {
            EXPECT_FALSE(r.name.empty());
            // Erasing through the iterator removes one occurrence only, so a region that appears
            // twice consumes two allocations.
            if (auto it = allocated[l].find(key(r)); it != allocated[l].end()) {
                allocated[l].erase(it);
            } else {
                // Not an allocation: a staging buffer that no staging allocation covers.
                EXPECT_EQ(r.category, "exchange_staging");
                EXPECT_EQ(r.name, fmt::format("exchange staging tensor {}", *r.tensor));
                // A staging buffer lives for one step only: from 7 until 8, for example.
                EXPECT_EQ(r.live_until, r.live_from + 1);
            }
            if (r.category == "home") {
                // If two home regions share a tile and address, the later one replaces the
                // earlier.
                home_at[{tile.physical_tile, r.address}] = &r;
            }
        }
        EXPECT_TRUE(allocated[l].empty()) << "tile " << l << " lost allocations";
    }
    // Every tile must have at least one region; no tile's list may be empty.
    EXPECT_EQ(
        std::ranges::count_if(profile->tiles, [](const auto& t) { return !t.regions.empty(); }),
        schedule.tile_count);

    ASSERT_FALSE(graph.host_weights.empty());
    for (const auto& weight : graph.host_weights) {
        for (const auto& slice : weight.slices) {
            const auto it = home_at.find({static_cast<u16>(slice.tile), slice.tile_address});
            ASSERT_NE(it, home_at.end()) << weight.name;
            // The home region's name must contain the weight's name as a substring.
            EXPECT_NE(it->second->name.find(weight.name), std::string::npos)
                << it->second->name << " is not named after " << weight.name;
        }
    }
}

}  // namespace
}  // namespace vek_models
