/*
 * Turns VEK21 SRAM regions into allocation arenas and builds the memory policies that list
 * resident and transient arenas in preference order. vek21 checks the bounds and region lists
 * first, maps each region through vek21_region_arena with the placement for its list, then runs
 * validate before returning. contiguous builds a single-range policy and leaves validation to the
 * caller.
 */
#include "vek/compiler/memory_policy.hpp"

#include <algorithm>

#include "vek/package/memory_map.hpp"

namespace vek_compiler {

// Region bounds follow the package memory map; with ordinary_low_base 0x60000 and data_limit
// 0xE8000 the three regions are [0x60000, 0x80000), [0x80000, 0x88000) and [0x88000, 0xE8000).
MemoryArena vek21_region_arena(Vek21MemoryRegion region, u32 ordinary_low_base, u32 data_limit,
                               MemoryPlacement placement) {
    using namespace vek_package;
    switch (region) {
        case Vek21MemoryRegion::OrdinaryLow:
            // Placement is always High here, so data grows toward the interleaved base.
            return {ordinary_low_base, VEK21_INTERLEAVED_MEMORY_BASE, MemoryPlacement::High};
        case Vek21MemoryRegion::Interleaved:
            return {VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT, placement};
        case Vek21MemoryRegion::OrdinaryHigh:
            return {VEK21_INTERLEAVED_MEMORY_LIMIT, data_limit, placement};
    }
    // Out-of-range tags: an empty arena, which validation rejects.
    return {0, 0, placement};
}

bool unique_vek21_regions(std::span<const Vek21MemoryRegion> regions) {
    if (regions.empty()) {
        return false;
    }
    // Each element is compared with all earlier ones; a repeat anywhere makes the list invalid.
    for (word i = 1; i < regions.size(); ++i) {
        if (std::find(regions.begin(), regions.begin() + i, regions[i]) != regions.begin() + i) {
            return false;
        }
    }
    return true;
}

MemoryPolicy MemoryPolicy::contiguous(u32 base, u32 limit) {
    MemoryPolicy policy;
    policy.resident = {{base, limit, MemoryPlacement::High}};
    policy.transient = {{base, limit, MemoryPlacement::Low}};
    return policy;
}

std::expected<MemoryPolicy, CompileError> MemoryPolicy::vek21(
    u32 ordinary_low_base, u32 data_limit, std::span<const Vek21MemoryRegion> resident,
    std::span<const Vek21MemoryRegion> transient) {
    using namespace vek_package;
    // These bounds keep every region non-empty: the low base below the interleaved base, and
    // data_limit above the interleaved limit but not past tile memory end.
    if (!(ordinary_low_base < VEK21_INTERLEAVED_MEMORY_BASE) ||
        !(data_limit > VEK21_INTERLEAVED_MEMORY_LIMIT) || !(data_limit <= TILE_MEMORY_END) ||
        !unique_vek21_regions(resident) || !unique_vek21_regions(transient)) {
        return std::unexpected(CompileError::memory("invalid allocatable VEK21 SRAM bounds"));
    }
    MemoryPolicy policy;
    for (Vek21MemoryRegion region : resident) {
        policy.resident.push_back(
            vek21_region_arena(region, ordinary_low_base, data_limit, MemoryPlacement::High));
    }
    for (Vek21MemoryRegion region : transient) {
        policy.transient.push_back(
            vek21_region_arena(region, ordinary_low_base, data_limit, MemoryPlacement::Low));
    }
    // validate applies the shared policy rule and reports its own message, not the bounds message.
    if (auto valid = policy.validate(); !valid) {
        return std::unexpected(std::move(valid).error());
    }
    return policy;
}

std::expected<void, CompileError> MemoryPolicy::validate() const {
    // base >= limit counts inverted arenas as empty too.
    const auto empty_arena = [](const MemoryArena& arena) { return arena.base >= arena.limit; };
    if (resident.empty() || transient.empty() || std::ranges::any_of(resident, empty_arena) ||
        std::ranges::any_of(transient, empty_arena)) {
        return std::unexpected(CompileError::memory("invalid tile-memory policy"));
    }
    return {};
}

}  // namespace vek_compiler
