#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/runtime/compaction_strategy.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// Re-places the movable allocations of every tile around `reservations` (one list of ranges per
// logical tile of `topology`, which must end up free), rewrites every graph address that pointed
// into moved storage and validates the result. Returns the number of allocations whose address
// changed. `resolved` (may be null) adds kernel memory-element rules and access tails; `reason`
// names the caller in failure messages. Residents move only with `move_resident`; transients
// already valid where they are stay unless `repack_stable_transients` (or `move_resident`).
// A failure before the rewrite leaves the graph untouched. Tiles run in parallel on at most
// `threads` threads (0: all cores).
std::expected<word, RuntimeError> compact_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    bool move_resident, bool repack_stable_transients, std::size_t threads = 0);

// Residents and transients, all re-placed.
std::expected<word, RuntimeError> compact_all_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    std::size_t threads = 0);

// Every movable transient re-placed; residents stay.
std::expected<word, RuntimeError> repack_transient_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    std::size_t threads = 0);

// Only transients that are not valid where they are move; residents stay.
std::expected<word, RuntimeError> compact_transient_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    std::size_t threads = 0);

}  // namespace vek_runtime
