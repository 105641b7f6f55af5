/*
 * Builds structured memory diagnostics from a compiled schedule. allocation_validation_error
 * searches the schedule's allocations for an overlap again and, if it finds a pair, attaches an
 * Overlap failure. That failure names the request, its single blocker and the arena that holds the
 * request. fixed_allocations_in lists one tile's allocations that occupy the given address ranges
 * and are not aliases, empty or movable transient storage.
 */
#include "vek/runtime/memory_failure.hpp"

#include <algorithm>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/runtime/compaction_strategy.hpp"

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;

RuntimeError allocation_validation_error(const ExecutableGraph& graph,
                                         const vek_compiler::CompileError& error,
                                         std::size_t threads) {
    RuntimeError out(error);
    // The overlap is found again from the schedule, not taken from the error; when none is found,
    // the result carries only the error's text and no memory failure.
    const auto conflict = vek_compiler::first_allocation_overlap(graph.schedule, threads);
    if (!conflict) {
        return out;
    }
    const auto allocations = graph.schedule.allocations.values();
    const Allocation& fresh = allocations[conflict->first];
    MemoryFailure failure;
    failure.kind = MemoryFailure::Kind::Overlap;
    failure.tile = fresh.tile;
    failure.allocation = conflict->first;
    failure.bytes = fresh.size;
    failure.blockers = {conflict->second};

    const bool resident = fresh.live_forever();
    std::vector<MemoryArena> arenas;
    if (graph.memory_policy) {
        // Without a memory policy, only non-resident allocations get the default transient arenas;
        // a resident one then has no arena to search and falls back to tile memory.
        arenas = resident ? graph.memory_policy->resident : graph.memory_policy->transient;
    } else if (!resident) {
        arenas = default_transient_arenas();
    }
    // The saturating end caps address plus size at the u32 maximum, so the containment test cannot
    // wrap around.
    const u32 end = fresh.saturating_end();
    const auto holder = std::ranges::find_if(arenas, [&](const MemoryArena& arena) {
        return arena.base <= fresh.address && end <= arena.limit;
    });
    if (holder != arenas.end()) {
        failure.arena_name = resident ? "resident arena" : "transient arena";
        failure.arenas = {{holder->base, holder->limit}};
    } else {
        failure.arena_name = "tile memory";
        failure.arenas = {{vek_package::TILE_MEMORY_BASE, vek_package::TILE_MEMORY_END}};
    }
    out.memory = std::move(failure);
    return out;
}

std::vector<word> fixed_allocations_in(const ExecutableGraph& graph, u16 tile,
                                       std::span<const AddressRange> arenas) {
    const auto transient_arenas =
        graph.memory_policy ? graph.memory_policy->transient : default_transient_arenas();
    std::vector<word> out;
    const auto allocations = graph.schedule.allocations.values();
    // Indices are visited in ascending order, so the result comes out sorted.
    for (word i = 0; i < allocations.size(); ++i) {
        const Allocation& a = allocations[i];
        if (a.tile != tile || a.kind.alias() != nullptr || a.size == 0 ||
            is_movable_transient_storage(a, transient_arenas)) {
            continue;
        }
        const u32 end = a.saturating_end();
        if (std::ranges::any_of(arenas, [&](const AddressRange& r) {
                return ranges_overlap(a.address, end, r.first, r.second);
            })) {
            out.push_back(i);
        }
    }
    return out;
}

}  // namespace vek_runtime
