#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/compile_error.hpp"

namespace vek_compiler {

// A named part of VEK21 tile SRAM: below the interleaved region, the interleaved region itself,
// and above it.
enum class Vek21MemoryRegion : u8 { OrdinaryLow = 0, Interleaved = 1, OrdinaryHigh = 2 };

// The arena `region` denotes. An OrdinaryLow arena always places from its high end, next to the
// interleaved region, whatever `placement` asks for.
MemoryArena vek21_region_arena(Vek21MemoryRegion region, u32 ordinary_low_base, u32 data_limit,
                               MemoryPlacement placement);

// True when `regions` is non-empty and names no region twice.
bool unique_vek21_regions(std::span<const Vek21MemoryRegion> regions);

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

    // One arena [base, limit) for both kinds: resident data from the high end, transient from the
    // low end. Not validated.
    static MemoryPolicy contiguous(u32 base, u32 limit);
    // Arenas from VEK21 regions: resident ones placed High, transient ones Low, in list order.
    static std::expected<MemoryPolicy, CompileError> vek21(
        u32 ordinary_low_base, u32 data_limit, std::span<const Vek21MemoryRegion> resident,
        std::span<const Vek21MemoryRegion> transient);

    // Both lists non-empty and every arena non-empty.
    std::expected<void, CompileError> validate() const;
};

}  // namespace vek_compiler
