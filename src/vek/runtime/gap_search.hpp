#pragma once

#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/relocation_constraints.hpp"

namespace vek_runtime {

// Occupied ranges keyed by (start, allocation index), valued by end.
using ActiveRanges = std::map<std::pair<u32, word>, u32>;

// An aligned start for `size` bytes that avoids the occupied ranges (`permanent` sorted and
// coalesced, plus `active`) and the forbidden starts. First fit takes the lowest start of a Low
// arena or the highest of a High arena, in the first arena that has one; best fit takes the least
// waste over every gap of every arena.
std::optional<u32> allocate_from_sorted_ranges(std::span<const AddressRange> permanent,
                                               const ActiveRanges& active,
                                               std::span<const AddressRange> forbidden_starts,
                                               u32 size,
                                               std::span<const vek_compiler::MemoryArena> arenas,
                                               u32 alignment, bool best_fit);

struct EvictionWindow {
    u32 address = 0;
    std::vector<word> evicted;
    friend bool operator==(const EvictionWindow&, const EvictionWindow&) = default;
};

// The cheapest window whose current occupants could make room for the allocation: fewest bytes
// evicted, then fewest allocations, then earliest arena, then nearest the arena's filling edge.
std::optional<EvictionWindow> select_eviction_window(
    word allocation_index, const vek_compiler::Allocation& allocation,
    std::span<const std::pair<word, u32>> placed,
    std::span<const vek_compiler::Allocation> allocations,
    const RelocationMemoryConstraints& memory_constraints, std::span<const AddressRange> permanent,
    std::span<const AddressRange> forbidden_starts,
    std::span<const vek_compiler::MemoryArena> arenas, u32 alignment,
    const std::unordered_set<word>& protected_indices);

// Byte counts saturate at the u32 maximum.
struct PlacementDiagnostics {
    u32 capacity = 0;
    u32 free = 0;
    u32 largest_gap = 0;
    friend bool operator==(const PlacementDiagnostics&, const PlacementDiagnostics&) = default;
};

PlacementDiagnostics placement_diagnostics(std::span<const AddressRange> permanent,
                                           const ActiveRanges& active,
                                           std::span<const vek_compiler::MemoryArena> arenas,
                                           u32 alignment);

}  // namespace vek_runtime
