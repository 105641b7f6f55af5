#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vek/package/memory_map.hpp"
#include "vek/support/int.hpp"
#include "vek/support/shared_string.hpp"

// What occupies each tile's memory, and when.
namespace vek_package::memory_profile {

using namespace vek;

// One occupied address range of a tile over the phases [live_from, live_until).
struct MemoryRegion {
    // The tensor id.
    std::optional<word> tensor;
    // "home", "home_alias" or "exchange_staging".
    SharedString category;
    // Regions of one name share its text.
    SharedString name;
    word live_from = 0;
    // ALL_ONES: lives to the end.
    word live_until = 0;
    u32 address = 0;
    u32 size = 0;
    friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
    // Ordered by (address, live_from, live_until).
    std::vector<MemoryRegion> regions;
    u16 logical_tile = 0;
    u16 physical_tile = 0;
    friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
    // One per logical tile, in order.
    std::vector<TileMemory> tiles;
    u32 memory_base = TILE_MEMORY_BASE;
    u32 memory_size = TILE_MEMORY_SIZE;
    friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

}  // namespace vek_package::memory_profile
