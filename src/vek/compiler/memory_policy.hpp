#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vek/compiler/allocation.hpp"

namespace vek_compiler {

enum class ResidentTileAssignment : u8 { Balanced = 0, Fixed = 1 };

// Recorded or replayed resident placement decisions of a repeated model region. Filled and read
// by the schedule builder only; carried here as data.
struct ResidentPlacementSession {
    std::vector<u32> decisions;
    friend bool operator==(const ResidentPlacementSession&,
                           const ResidentPlacementSession&) = default;
};

// Which address ranges allocations may use: arenas in preference order.
struct MemoryPolicy {
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
    ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
    std::shared_ptr<const std::vector<u64>> projected_resident_bytes =
        std::make_shared<const std::vector<u64>>();
    std::optional<ResidentPlacementSession> resident_placement_session;
};

}  // namespace vek_compiler
