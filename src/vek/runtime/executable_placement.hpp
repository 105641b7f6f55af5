#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vek/exchange/topology.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/relocation_constraints.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// Where one tile's code lives: one interval per generated code object, and the intervals holding
// its support code.
struct ExecutablePlacement {
    std::vector<AddressRange> generated;
    std::vector<AddressRange> support;

    // The generated intervals followed by the support intervals.
    std::vector<AddressRange> ranges() const;

    friend bool operator==(const ExecutablePlacement&, const ExecutablePlacement&) = default;
};

// Code-size requirements and kept placements across repeated layouts of one graph. While the
// object structure stays the same the requirements only grow, so a placement that once fitted
// keeps fitting.
struct ExecutablePlacementState {
    // Per tile, the bytes each generated object needs.
    std::vector<std::vector<u32>> generated_requirements;
    // One per tile when present.
    std::optional<std::vector<ExecutablePlacement>> placements;

    // Returns the requirements now in force. A changed number of objects on any tile resets the
    // requirements and drops the kept placements; a changed tile count fails and changes nothing.
    std::expected<std::vector<std::vector<u32>>, RuntimeError> update_generated_requirements(
        std::span<const std::vector<u32>> requirements);
};

// A copy of `pinned` when it still holds `generated_sizes` and `support_size` bytes, every one of
// its intervals lies in one of `free_regions`, and none overlaps another.
std::expected<ExecutablePlacement, RuntimeError> validate_pinned_executable_placement(
    u16 tile, std::span<const u32> generated_sizes, u32 support_size,
    const ExecutablePlacement& pinned, std::span<const AddressRange> free_regions);

// Moves transient storage out of every memory element touched by each tile's two measured code
// ranges; references follow. Returns the number of moved allocations.
std::expected<word, RuntimeError> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::pair<AddressRange, AddressRange>> reservations, std::size_t threads = 0);

// Per tile in [0, tile_count), the sorted, merged byte ranges owned by allocations (aliases own
// none), widened to their kernel access extents when `memory_constraints` is given. Tiles are
// merged on at most `threads` threads (0: all cores).
std::expected<std::vector<std::vector<AddressRange>>, RuntimeError> allocation_footprints_by_tile(
    const ExecutableGraph& graph, u16 tile_count,
    const RelocationMemoryConstraints* memory_constraints, std::size_t threads = 1);

}  // namespace vek_runtime
