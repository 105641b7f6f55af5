/*
 * Supplies the ordering rules and arena helpers that compaction uses when it re-places one tile's
 * allocations. Each OfflinePackingStrategy maps through a private table row to a placement rank
 * per class, a flag for keying by start of life, and best-fit flags. sort_key turns that row plus
 * facts about one allocation into a tuple that is compared lexicographically.
 * relocation_arenas_for_allocation splits arenas at the interleaved-memory boundaries, and the two
 * movability predicates decide which allocations may be relocated at all.
 */
#include "vek/runtime/compaction_strategy.hpp"

#include <algorithm>

#include "vek/package/memory_map.hpp"
#include "vek/runtime/placement/address_space.hpp"

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;
using vek_package::TILE_MEMORY_BASE;
using vek_package::VEK21_INTERLEAVED_MEMORY_BASE;
using vek_package::VEK21_INTERLEAVED_MEMORY_LIMIT;

std::string_view to_string(OfflinePackingStrategy strategy) {
    switch (strategy) {
        case OfflinePackingStrategy::ResidentLifetimeFirst:
            return "ResidentLifetimeFirst";
        case OfflinePackingStrategy::TransientSizeFirst:
            return "TransientSizeFirst";
        case OfflinePackingStrategy::ResidentSizeFirst:
            return "ResidentSizeFirst";
        case OfflinePackingStrategy::GlobalSizeFirst:
            return "GlobalSizeFirst";
        case OfflinePackingStrategy::GlobalBestFit:
            return "GlobalBestFit";
        case OfflinePackingStrategy::TransientLifetimeFirst:
            return "TransientLifetimeFirst";
        case OfflinePackingStrategy::TransientBestFit:
            return "TransientBestFit";
        case OfflinePackingStrategy::ResidentBestFit:
            return "ResidentBestFit";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

namespace {

// Rank 0 sorts before rank 1, so equal ranks mix residents and transients and leave the order to
// the later key fields.
struct StrategyRow {
    u8 resident_rank;
    u8 transient_rank;
    bool lifetime_keyed;
    bool best_fit_resident;
    bool best_fit_transient;
};

// For example, TransientSizeFirst gives residents rank 1 and transients rank 0. All transients
// therefore place first, and only residents use best fit.
StrategyRow row_of(OfflinePackingStrategy strategy) {
    using S = OfflinePackingStrategy;
    switch (strategy) {
        case S::ResidentLifetimeFirst:
            return {0, 1, true, false, false};
        case S::TransientSizeFirst:
            return {1, 0, false, true, false};
        case S::ResidentSizeFirst:
            return {0, 1, false, false, false};
        case S::GlobalSizeFirst:
            return {0, 0, false, false, false};
        case S::GlobalBestFit:
            return {0, 0, false, true, true};
        case S::TransientLifetimeFirst:
            return {1, 0, true, true, false};
        case S::TransientBestFit:
            return {1, 0, false, true, true};
        case S::ResidentBestFit:
            return {0, 1, false, true, true};
    }
    // Used for out-of-range values: one global order, first fit, no lifetime key.
    return {0, 0, false, false, false};
}

// The allocation must fit within a single arena; spanning two adjacent arenas does not count.
// saturating_end keeps an allocation that reaches the top of the address space from wrapping to a
// small end.
bool inside_one(const Allocation& allocation, std::span<const MemoryArena> arenas) {
    const u32 start = allocation.address;
    const u32 end = allocation.saturating_end();
    return std::any_of(arenas.begin(), arenas.end(), [&](const MemoryArena& arena) {
        return arena.base <= start && end <= arena.limit;
    });
}

}  // namespace

OfflinePackingSortKey sort_key(OfflinePackingStrategy strategy, const Allocation& allocation,
                               u32 access_extent, bool required_interleaved, bool constrained) {
    const StrategyRow row = row_of(strategy);
    const bool resident = allocation.live_forever();
    word lifetime = 0;
    // An unkeyed allocation gets 0, so it ties on this field and the later fields decide its
    // order.
    if (row.lifetime_keyed) {
        // The resident-first order keys only its transients by start; the other keys all.
        const bool keyed = strategy != OfflinePackingStrategy::ResidentLifetimeFirst || !resident;
        lifetime = keyed ? allocation.live_from : 0;
    }
    // false sorts before true, so required-interleaved and constrained allocations come first. The
    // tensor value breaks any remaining tie, which makes the order deterministic.
    return {resident ? row.resident_rank : row.transient_rank,
            !required_interleaved,
            lifetime,
            ReversedU32{access_extent},
            !constrained,
            allocation.live_from,
            allocation.live_until,
            allocation.tensor.value};
}

bool use_best_fit(OfflinePackingStrategy strategy, bool resident) {
    const StrategyRow row = row_of(strategy);
    return resident ? row.best_fit_resident : row.best_fit_transient;
}

std::expected<std::vector<MemoryArena>, RuntimeError> relocation_arenas_for_allocation(
    const Allocation& allocation, std::span<const MemoryArena> arenas, bool requires_interleaved) {
    std::vector<MemoryArena> pieces;
    // Clips one arena to [lo, hi) and drops empty results. With interleaved memory at 400..800, an
    // arena 300..900 yields 300..400, 400..800 and 800..900 (the first piece also clipped below at
    // TILE_MEMORY_BASE).
    const auto keep = [&](const MemoryArena& arena, u32 lo, u32 hi) {
        const u32 base = std::max(arena.base, lo);
        const u32 limit = std::min(arena.limit, hi);
        if (base < limit) {
            pieces.push_back({base, limit, arena.placement});
        }
    };
    for (const MemoryArena& arena : arenas) {
        if (requires_interleaved) {
            keep(arena, VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT);
            continue;
        }
        keep(arena, TILE_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_BASE);
        keep(arena, VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT);
        keep(arena, VEK21_INTERLEAVED_MEMORY_LIMIT, PLACEMENT_MEMORY_LIMIT);
    }
    // Happens when no arena overlaps the permitted range, for instance when interleaving is
    // required and no arena reaches interleaved memory.
    if (pieces.empty()) {
        return std::unexpected(RuntimeError(
            fmt::format("memory policy has no {} relocation arena for tensor {} on tile {}",
                        requires_interleaved ? "required interleaved" : "compatible",
                        allocation.tensor, allocation.tile)));
    }
    return pieces;
}

bool is_movable_resident_home(const Allocation& allocation, std::span<const MemoryArena> arenas) {
    return allocation.kind.is_home() && allocation.live_forever() && inside_one(allocation, arenas);
}

bool is_movable_transient_storage(const Allocation& allocation,
                                  std::span<const MemoryArena> arenas) {
    // A null alias marks real storage; aliases follow their target and are not moved themselves.
    return allocation.kind.alias() == nullptr && !allocation.live_forever() &&
           inside_one(allocation, arenas);
}

std::vector<MemoryArena> default_transient_arenas() {
    // Starts above the runtime's reserved low area and leaves out the interleaved window, matching
    // the ordinary pieces that relocation_arenas_for_allocation produces.
    return {MemoryArena::low(RUNTIME_MINIMUM_END, VEK21_INTERLEAVED_MEMORY_BASE),
            MemoryArena::low(VEK21_INTERLEAVED_MEMORY_LIMIT, PLACEMENT_MEMORY_LIMIT)};
}

}  // namespace vek_runtime
