/*
 * Moves a schedule's SRAM allocations to new addresses tile by tile, around per-tile reserved
 * ranges, then rewrites address references and revalidates. compact_allocations_around buckets
 * allocations per tile into movable transients, movable residents and fixed storage. It
 * precomputes self-separation forbidden starts into a read-only cache and runs one TilePass per
 * tile in parallel. A TilePass builds items and permanent ranges, keeps allocations in place when
 * the flags allow, then tries each packing strategy on a copy of that state until one places
 * everything. Only address changes reach the address plan.
 */
#include "vek/runtime/compaction.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vek/compiler/allocation_groups.hpp"
#include "vek/compiler/allocation_validation.hpp"
#include "vek/package/memory_element.hpp"
#include "vek/runtime/address_plan.hpp"
#include "vek/runtime/gap_search.hpp"
#include "vek/runtime/memory_failure.hpp"
#include "vek/runtime/relocation_constraints.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;

namespace {

// Every start search, diagnostic and self-separation walk below uses this alignment.
constexpr u32 ALIGNMENT = 32;
constexpr u32 U32_MAX = std::numeric_limits<u32>::max();
constexpr std::string_view TARGET = "vek_runtime";

// Footprint ends saturate instead of wrapping, so a span near the top of the address space still
// ends above its start.
u32 saturating_add(u32 a, u32 b) {
    return a > U32_MAX - b ? U32_MAX : a + b;
}

// Fails where the sum would wrap: 0xffffffe0 + 0x40 gives nullopt.
std::optional<u32> checked_add(u32 a, u32 b) {
    if (a > U32_MAX - b) {
        return std::nullopt;
    }
    return a + b;
}

// True only when a single arena contains all of [start, end); a span split over two adjacent
// arenas does not count.
bool arena_holds(std::span<const MemoryArena> arenas, u32 start, u32 end) {
    return std::any_of(arenas.begin(), arenas.end(), [&](const MemoryArena& arena) {
        return arena.base <= start && end <= arena.limit;
    });
}

bool overlaps_any(std::span<const AddressRange> ranges, u32 start, u32 end) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) {
        return ranges_overlap(start, end, r.first, r.second);
    });
}

// The forbidden range (sorted, coalesced) holding `start`.
std::optional<AddressRange> range_holding(std::span<const AddressRange> ranges, u32 start) {
    // upper_bound finds the first range starting after `start`; the one before it is the last
    // starting at or before it and holds `start` only if start is below its end. For [(0, 32),
    // (64, 96)], start 70 gives (64, 96), start 40 gives nullopt. Needs sorted, non-overlapping
    // ranges.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), start,
                               [](u32 value, const AddressRange& r) { return value < r.first; });
    if (it == ranges.begin() || start >= std::prev(it)->second) {
        return std::nullopt;
    }
    return *std::prev(it);
}

// Debug forms of the failure message.
std::string debug_range(const std::optional<AddressRange>& range) {
    return range ? fmt::format("Some(({}, {}))", range->first, range->second) : "None";
}

std::string debug_ranges(std::span<const AddressRange> ranges) {
    std::string out = "[";
    for (word i = 0; i < ranges.size(); ++i) {
        out += fmt::format("{}({}, {})", i == 0 ? "" : ", ", ranges[i].first, ranges[i].second);
    }
    return out + "]";
}

// (separations, access extent, resident, required interleaved)
using SelfSeparationKey = std::tuple<std::vector<MemoryElementSelfSeparation>, u32, bool, bool>;
using ForbiddenStartCache = std::map<SelfSeparationKey, std::vector<AddressRange>>;

// Read-only inputs shared by every tile.
struct CompactionInputs {
    std::span<const Allocation> allocations;
    // References into compact_allocations_around's locals; the inputs must not outlive that call.
    const RelocationMemoryConstraints& constraints;
    // Set only when resolved kernel constraints were passed; otherwise `constraints` is
    // default-constructed.
    bool constraints_given = false;
    // Empty unless residents may move and the graph has a memory policy.
    std::span<const MemoryArena> resident_arenas;
    std::span<const MemoryArena> transient_arenas;
    const ForbiddenStartCache& forbidden_cache;
    word schedule_phases = 0;
    std::string_view reason;
    bool move_resident = false;
    bool repack_stable_transients = false;

    // With resolved constraints they decide; without, what lies in interleaved memory stays.
    bool required_interleaved(word index) const {
        return constraints_given ? constraints.required_interleaved.contains(index)
                                 : allocation_requires_interleaved(allocations[index]);
    }
    std::span<const MemoryArena> arena_list(const Allocation& a) const {
        // live_forever allocations search the resident arenas, all others the transient ones.
        return a.live_forever() ? resident_arenas : transient_arenas;
    }
};

// An allocation in its tile's class, with the footprint of a fixed one.
struct Classified {
    // Only FIXED entries carry a footprint, [address, address + access extent) saturated; the
    // others hold 0, 0.
    word index;
    u32 start;
    u32 end;
};

// One tile's share of the buckets, built inside that tile's task, each list in allocation order.
struct TileWork {
    std::vector<word> transients;
    std::vector<word> residents;
    std::vector<AddressRange> fixed;
    // The allocations of `fixed`, in the same order.
    std::vector<word> fixed_indices;
};

using Placement = std::pair<word, u32>;

// One tile's compaction: stable placement, then the strategies in order.
class TilePass {
  public:
    // Keeps references to `in`, `work` and the reservations, which must outlive the pass; run is
    // the only entry point.
    TilePass(const CompactionInputs& in, u16 tile, const TileWork& work,
             std::span<const AddressRange> reservations)
        : in_(in), tile_(tile), work_(work), reservations_(reservations) {}

    std::expected<std::vector<Placement>, RuntimeError> run();

  private:
    // A Waiting item has no address in the attempt yet; forbidden_for skips relations to it.
    enum class Status : u8 { Waiting, Placed };

    // What the placement needs of one movable allocation, computed once.
    struct Item {
        // Position in the schedule's allocation list, not in items_.
        word index = 0;
        // The static access span from the constraints, which can exceed the allocation's size;
        // footprints and searches use it.
        u32 extent = 0;
        bool required = false;
        bool constrained = false;
        bool resident = false;
        std::vector<MemoryArena> arenas;
        // Lifetime phases clamped to phase_count_; two items conflict only when these half-open
        // ranges intersect.
        word slot_from = 0;
        word slot_until = 0;
        // Point into the constraints and the forbidden cache, which outlive the pass; null when
        // the allocation has none.
        const std::vector<MemoryElementRelation>* relations = nullptr;
        const std::vector<AddressRange>* self_forbidden = nullptr;
        word separation_count = 0;
    };

    // A footprint in the occupancy; it blocks the phase slots [slot_from, slot_until).
    struct Footprint {
        // Index into items_, used to find the slots the footprint blocks.
        word item = 0;
        u32 start = 0;
        u32 end = 0;
    };

    // The working state of one strategy attempt; every attempt starts from a copy of the stable
    // one.
    struct Attempt {
        std::vector<Placement> result;
        std::vector<Footprint> occupancy;  // parallel to `result`
        std::vector<Status> status;        // per item
        std::vector<u32> address;          // per item, valid while placed
        std::vector<word> priority;        // per item; ALL_ONES for kept ones
    };

    std::expected<void, RuntimeError> prepare();
    std::expected<void, RuntimeError> stable_placement();
    // failed_before only feeds the log line on success.
    std::expected<std::vector<Placement>, RuntimeError> attempt(OfflinePackingStrategy strategy,
                                                                word failed_before);
    std::vector<AddressRange> occupied_for(const Attempt& at, const Item& item) const;
    std::vector<AddressRange> forbidden_for(const Attempt& at, const Item& item) const;
    RuntimeError placement_failure(const Attempt& at, const Item& item,
                                   std::span<const AddressRange> occupied,
                                   std::span<const AddressRange> forbidden) const;
    MemoryFailure memory_failure(const Attempt& at, const Item& item) const;

    // Half-open intersection: [2, 5) and [4, 7) share slot 4; [2, 4) and [4, 7) share none.
    bool share_slots(const Item& a, const Item& b) const {
        return std::max(a.slot_from, b.slot_from) < std::min(a.slot_until, b.slot_until);
    }

    const CompactionInputs& in_;
    u16 tile_;
    const TileWork& work_;
    std::span<const AddressRange> reservations_;

    // Reservations plus fixed footprints, merged; they count as occupied for every item in every
    // slot.
    std::vector<AddressRange> permanent_;
    word phase_count_ = 0;
    std::vector<Item> items_;
    // Allocation index to item id; an allocation missing here is not movable on this tile.
    std::unordered_map<word, word> item_of_;
    // The state after stable placement; each attempt copies it, so strategies never see each
    // other's moves.
    Attempt stable_;
    // Item ids left for the strategies, in item order: residents first, then transients.
    std::vector<word> to_place_;
};

std::expected<void, RuntimeError> TilePass::prepare() {
    std::vector<AddressRange> permanent(reservations_.begin(), reservations_.end());
    permanent.insert(permanent.end(), work_.fixed.begin(), work_.fixed.end());
    permanent_ = merge_address_ranges(std::move(permanent));

    // Covers the last transient phase and at least one phase past the schedule: with 4 schedule
    // phases and transients ending by phase 3, it is 5.
    word last_until = 0;
    for (const word i : work_.transients) {
        last_until = std::max(last_until, in_.allocations[i].live_until);
    }
    phase_count_ = std::max(last_until, in_.schedule_phases + 1);

    // Residents first, then transients: the order of stable placement.
    std::vector<word> order = work_.residents;
    order.insert(order.end(), work_.transients.begin(), work_.transients.end());
    items_.reserve(order.size());
    for (const word i : order) {
        const Allocation& a = in_.allocations[i];
        Item item;
        item.index = i;
        item.extent = in_.constraints.access_extent(i, a.size);
        item.required = in_.required_interleaved(i);
        item.resident = a.live_forever();
        // Any error choosing the arenas ends the pass.
        VEK_TRY_ASSIGN(item.arenas,
                       relocation_arenas_for_allocation(a, in_.arena_list(a), item.required));
        item.slot_from = std::min(a.live_from, phase_count_);
        item.slot_until = std::min(a.live_until, phase_count_);
        if (auto it = in_.constraints.relations.find(i); it != in_.constraints.relations.end()) {
            item.relations = &it->second;
        }
        if (auto it = in_.constraints.self_separations.find(i);
            it != in_.constraints.self_separations.end()) {
            item.separation_count = it->second.size();
            // The key is rebuilt from the same four values compact_allocations_around used, so
            // every separated item must be one that loop did not skip.
            const auto cached = in_.forbidden_cache.find(
                SelfSeparationKey{it->second, item.extent, item.resident, item.required});
            VEK_INVARIANT(cached != in_.forbidden_cache.end(),
                          "self-separation forbidden starts were not precomputed");
            item.self_forbidden = &cached->second;
        }
        // Constrained items have a non-empty relation list or any self-separation; attempt first
        // tries to leave them where they are.
        item.constrained =
            (item.relations != nullptr && !item.relations->empty()) || item.separation_count > 0;
        item_of_.emplace(i, items_.size());
        items_.push_back(std::move(item));
    }
    // Every item starts Waiting with priority ALL_ONES; stable placement marks the kept ones, and
    // attempt assigns priorities to the rest.
    stable_.status.assign(items_.size(), Status::Waiting);
    stable_.address.assign(items_.size(), 0);
    stable_.priority.assign(items_.size(), ALL_ONES);
    return {};
}

std::expected<void, RuntimeError> TilePass::stable_placement() {
    // An allocation may stay only when neither flag is set; otherwise every item goes to the
    // strategies, where a constrained one can still land on its old address.
    const bool keep_stable = !in_.move_resident && !in_.repack_stable_transients;
    for (word id = 0; id < items_.size(); ++id) {
        const Item& item = items_[id];
        const Allocation& a = in_.allocations[item.index];
        // A span passing U32_MAX is an error here rather than a saturated range.
        const std::optional<u32> end = checked_add(a.address, item.extent);
        if (!end) {
            return std::unexpected(
                RuntimeError("allocation access span overflow during stable placement"));
        }
        // Staying requires the whole span inside one of the item's arenas and clear of the
        // permanent ranges and reservations.
        const bool stable = arena_holds(item.arenas, a.address, *end) &&
                            !overlaps_any(permanent_, a.address, *end) &&
                            !overlaps_any(reservations_, a.address, *end);
        if (keep_stable && stable) {
            stable_.result.emplace_back(item.index, a.address);
            stable_.occupancy.push_back({id, a.address, *end});
            stable_.status[id] = Status::Placed;
            stable_.address[id] = a.address;
        } else {
            to_place_.push_back(id);
        }
    }
    return {};
}

std::vector<AddressRange> TilePass::occupied_for(const Attempt& at, const Item& item) const {
    // Only footprints of placed items whose slots meet this item's are added, so items alive in
    // disjoint phases can share addresses.
    std::vector<AddressRange> occupied = permanent_;
    for (const Footprint& f : at.occupancy) {
        if (share_slots(items_[f.item], item)) {
            occupied.emplace_back(f.start, f.end);
        }
    }
    return merge_address_ranges(std::move(occupied));
}

std::vector<AddressRange> TilePass::forbidden_for(const Attempt& at, const Item& item) const {
    // Ranges of start addresses this item must not take, not of occupied bytes.
    std::vector<AddressRange> forbidden;
    if (item.relations != nullptr) {
        for (const MemoryElementRelation& relation : *item.relations) {
            u32 start = 0;
            u32 bytes = 0;
            // A fixed neighbour sits at its own address; an allocation neighbour sits `offset`
            // bytes into that allocation.
            if (const auto* fixed =
                    std::get_if<MemoryElementNeighbor::Fixed>(&relation.neighbor.value)) {
                start = fixed->address;
                bytes = fixed->bytes;
            } else {
                const auto& other =
                    std::get<MemoryElementNeighbor::Allocation>(relation.neighbor.value);
                u32 base = in_.allocations[other.index].address;
                // A neighbour that is an item of this tile uses its address in this attempt and is
                // skipped while Waiting; any other neighbour keeps its current address.
                if (auto it = item_of_.find(other.index); it != item_of_.end()) {
                    if (at.status[it->second] == Status::Waiting) {
                        continue;
                    }
                    base = at.address[it->second];
                }
                // A neighbour whose position wraps past U32_MAX adds no forbidden starts.
                const std::optional<u32> sum = checked_add(base, other.offset);
                if (!sum) {
                    continue;
                }
                start = *sum;
                bytes = other.bytes;
            }
            // Without effective elements the relation adds nothing.
            const auto elements = vek_package::vek21_effective_memory_elements(start, bytes);
            if (!elements) {
                continue;
            }
            for (const auto& element : *elements) {
                // Start s is forbidden when [s + own_offset, s + own_offset + own_bytes) meets the
                // element. For element [100, 132), own_offset 8 and own_bytes 16, lo = 77 and hi =
                // 124. Start 77 covers [85, 101) and meets byte 100; start 76 covers [84, 100) and
                // does not. Negative bounds clamp to 0.
                const i64 lo = std::max<i64>(
                    i64{element.start} - relation.own_offset - relation.own_bytes + 1, 0);
                const i64 hi = std::max<i64>(i64{element.end} - relation.own_offset, 0);
                if (lo < hi) {
                    forbidden.emplace_back(static_cast<u32>(lo), static_cast<u32>(hi));
                }
            }
        }
    }
    // Start s is forbidden when [s, s + extent) meets a reservation, so starts from rs - (extent -
    // 1) up to re are excluded. Reservation [256, 512) with extent 64 forbids [193, 512); a zero
    // extent forbids just the reservation.
    const u32 reach = item.extent == 0 ? 0 : item.extent - 1;
    for (const auto& [rs, re] : reservations_) {
        const u32 lo = rs > reach ? rs - reach : 0;
        if (lo < re) {
            forbidden.emplace_back(lo, re);
        }
    }
    // Precomputed starts, shared by every item with the same key.
    if (item.self_forbidden != nullptr) {
        forbidden.insert(forbidden.end(), item.self_forbidden->begin(), item.self_forbidden->end());
    }
    return merge_address_ranges(std::move(forbidden));
}

RuntimeError TilePass::placement_failure(const Attempt& at, const Item& item,
                                         std::span<const AddressRange> occupied,
                                         std::span<const AddressRange> forbidden) const {
    // The message explains why the old address could not be kept. It names the first occupied
    // range meeting it and the placed footprints with overlapping lifetimes that cover it. It also
    // reports whether a forbidden range holds the old start.
    const Allocation& a = in_.allocations[item.index];
    const u32 old_start = a.address;
    const u32 old_end = a.saturating_end();
    const bool old_fits_arena = arena_holds(item.arenas, old_start, old_end);

    std::optional<AddressRange> conflict;
    for (const AddressRange& r : occupied) {
        if (ranges_overlap(old_start, old_end, r.first, r.second)) {
            conflict = r;
            break;
        }
    }

    // Size 1 means only the bracket is present, so the first entry gets no separator; kept
    // footprints show priority None.
    std::string blockers = "[";
    for (const Footprint& f : at.occupancy) {
        const Item& other = items_[f.item];
        const Allocation& b = in_.allocations[other.index];
        // Lifetimes are compared on the raw phases, not the clamped slots.
        const bool lifetimes_meet = b.live_from < a.live_until && a.live_from < b.live_until;
        if (!lifetimes_meet || !ranges_overlap(f.start, f.end, old_start, old_end)) {
            continue;
        }
        const word priority = at.priority[f.item];
        blockers += fmt::format(
            "{}({}, {}, {}, {}, {}, {}, {})", blockers.size() == 1 ? "" : ", ", b.tensor.debug(),
            f.start, f.end, b.live_from, b.live_until,
            priority == ALL_ONES ? std::string("None") : fmt::format("Some({})", priority),
            other.relations != nullptr && !other.relations->empty());
    }
    blockers += "]";

    // Each forbidden range is clipped to each arena before its bytes are added.
    u64 forbidden_bytes = 0;
    for (const MemoryArena& arena : item.arenas) {
        for (const auto& [s, e] : forbidden) {
            const u32 lo = std::max(s, arena.base);
            const u32 hi = std::min(e, arena.limit);
            forbidden_bytes += lo < hi ? hi - lo : 0;
        }
    }
    // Only permanent ranges touching one of the item's arenas are listed.
    std::vector<AddressRange> layout;
    for (const AddressRange& r : permanent_) {
        if (std::any_of(item.arenas.begin(), item.arenas.end(), [&](const MemoryArena& arena) {
                return ranges_overlap(r.first, r.second, arena.base, arena.limit);
            })) {
            layout.push_back(r);
        }
    }
    const PlacementDiagnostics diagnostics =
        placement_diagnostics(occupied, ActiveRanges{}, item.arenas, ALIGNMENT);
    const word relations =
        (item.relations != nullptr ? item.relations->size() : 0) + item.separation_count;
    RuntimeError error(fmt::format(
        "cannot compact tensor {} on tile {} for {}: no arena can hold a {}-byte SRAM allocation "
        "with a {}-byte static access span at lifetime {}..{} (old=0x{:x}..0x{:x}, "
        "old_fits_arena={}, old_storage_conflict={}, old_storage_blockers={}, old_forbidden={}, "
        "relations={}, priority={}, forbidden_start_ranges={}, forbidden_start_bytes={}, "
        "permanent_layout={}, {} bytes capacity, {} bytes free, {}-byte largest aligned gap)",
        a.tensor, tile_, in_.reason, a.size, item.extent, a.live_from, a.live_until, old_start,
        old_end, old_fits_arena, debug_range(conflict), blockers,
        debug_range(range_holding(forbidden, old_start)), relations,
        at.priority[item_of_.at(item.index)], forbidden.size(), forbidden_bytes,
        debug_ranges(layout), diagnostics.capacity, diagnostics.free, diagnostics.largest_gap));
    // The structured failure travels with the text, so run can pass on the first strategy's.
    error.memory = memory_failure(at, item);
    return error;
}

MemoryFailure TilePass::memory_failure(const Attempt& at, const Item& item) const {
    const Allocation& a = in_.allocations[item.index];
    MemoryFailure failure;
    failure.tile = tile_;
    failure.arena_name = item.resident ? "resident arena" : "transient arena";
    for (const MemoryArena& arena : item.arenas) {
        failure.arenas.emplace_back(arena.base, arena.limit);
    }
    failure.allocation = item.index;
    failure.bytes = item.extent;
    // Overlap, not containment: a blocker reaching partly into an arena counts.
    const auto in_arenas = [&](u32 start, u32 end) {
        return std::ranges::any_of(item.arenas, [&](const MemoryArena& arena) {
            return ranges_overlap(start, end, arena.base, arena.limit);
        });
    };
    // A blocker is another allocation whose lifetime meets this one's, either placed in this
    // attempt or fixed on the tile.
    const auto meets = [&](word index) {
        const Allocation& b = in_.allocations[index];
        return index != item.index && b.live_from < a.live_until && a.live_from < b.live_until;
    };
    for (const Footprint& f : at.occupancy) {
        const word index = items_[f.item].index;
        if (meets(index) && in_arenas(f.start, f.end)) {
            failure.blockers.push_back(index);
        }
    }
    for (word k = 0; k < work_.fixed.size(); ++k) {
        const word index = work_.fixed_indices[k];
        if (meets(index) && in_arenas(work_.fixed[k].first, work_.fixed[k].second)) {
            failure.blockers.push_back(index);
        }
    }
    // Sorted by allocation index, so the list does not depend on placement order.
    std::ranges::sort(failure.blockers);
    // Each reservation is clipped to every arena of the item, and the pieces are merged.
    for (const AddressRange& r : reservations_) {
        for (const MemoryArena& arena : item.arenas) {
            const u32 lo = std::max(r.first, arena.base);
            const u32 hi = std::min(r.second, arena.limit);
            if (lo < hi) {
                failure.reserved.emplace_back(lo, hi);
            }
        }
    }
    failure.reserved = merge_address_ranges(std::move(failure.reserved));
    return failure;
}

std::expected<std::vector<Placement>, RuntimeError> TilePass::attempt(
    OfflinePackingStrategy strategy, word failed_before) {
    Attempt at = stable_;

    // Waiting items are keyed by the strategy. stable_sort keeps item order among equal keys, and
    // the sorted position becomes the priority shown in failure messages.
    std::vector<std::pair<OfflinePackingSortKey, word>> keyed;
    keyed.reserve(to_place_.size());
    for (const word id : to_place_) {
        const Item& item = items_[id];
        keyed.emplace_back(sort_key(strategy, in_.allocations[item.index], item.extent,
                                    item.required, item.constrained),
                           id);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    std::deque<word> queue;
    for (word position = 0; position < keyed.size(); ++position) {
        at.priority[keyed[position].second] = position;
        queue.push_back(keyed[position].second);
    }

    std::unordered_set<word> protected_indices;
    // Items are placed in queue order; evicted ones rejoin at the back and are placed again later.
    while (!queue.empty()) {
        const word id = queue.front();
        queue.pop_front();
        const Item& item = items_[id];
        const Allocation& a = in_.allocations[item.index];

        const std::vector<AddressRange> occupied = occupied_for(at, item);
        const std::vector<AddressRange> forbidden = forbidden_for(at, item);

        std::optional<u32> candidate;
        // A constrained item keeps its current address when the span fits an arena, meets nothing
        // occupied and does not start in a forbidden range, which leaves its relations as they
        // were.
        if (item.constrained) {
            const std::optional<u32> end = checked_add(a.address, item.extent);
            if (end && arena_holds(item.arenas, a.address, *end) &&
                !overlaps_any(occupied, a.address, *end) && !range_holding(forbidden, a.address)) {
                candidate = a.address;
            }
        }
        if (!candidate) {
            // Best fit is requested only when residents may move and use_best_fit agrees for this
            // strategy and residency.
            const bool best_fit = in_.move_resident && use_best_fit(strategy, item.resident);
            candidate = allocate_from_sorted_ranges(occupied, ActiveRanges{}, forbidden,
                                                    item.extent, item.arenas, ALIGNMENT, best_fit);
        }
        // With no gap and residents allowed to move, placed allocations in a window may be
        // evicted. The current item joins protected_indices, which every later window search in
        // this attempt receives.
        if (!candidate && in_.move_resident) {
            std::optional<EvictionWindow> window = select_eviction_window(
                item.index, a, at.result, in_.allocations, in_.constraints, permanent_, forbidden,
                item.arenas, ALIGNMENT, protected_indices);
            if (window) {
                u64 evicted_bytes = 0;
                // Evicted items return to Waiting and the queue's back. Their entries leave result
                // and occupancy, compacted in place so the two vectors stay parallel.
                const std::unordered_set<word> evicted(window->evicted.begin(),
                                                       window->evicted.end());
                for (const word index : window->evicted) {
                    const word other = item_of_.at(index);
                    evicted_bytes += in_.allocations[index].size;
                    at.status[other] = Status::Waiting;
                    queue.push_back(other);
                }
                word kept = 0;
                for (word k = 0; k < at.result.size(); ++k) {
                    if (!evicted.contains(at.result[k].first)) {
                        at.result[kept] = at.result[k];
                        at.occupancy[kept] = at.occupancy[k];
                        ++kept;
                    }
                }
                at.result.resize(kept);
                at.occupancy.resize(kept);
                protected_indices.insert(item.index);
                VEK_DEBUG(TARGET, "defragmented tile allocation window",
                          vek::log::field("tile", tile_), vek::log::field("tensor", a.tensor),
                          vek::log::field("address", fmt::format("0x{:x}", window->address)),
                          vek::log::field("evicted", window->evicted.size()),
                          vek::log::field("evicted_bytes", evicted_bytes),
                          vek::log::field("protected", protected_indices.size()));
                candidate = window->address;
            }
        }
        if (!candidate) {
            return std::unexpected(placement_failure(at, item, occupied, forbidden));
        }
        // The end saturates, so a span reaching the top of the address space occupies up to
        // U32_MAX.
        at.occupancy.push_back({id, *candidate, saturating_add(*candidate, item.extent)});
        at.result.emplace_back(item.index, *candidate);
        at.status[id] = Status::Placed;
        at.address[id] = *candidate;
    }

    // Success with any strategy other than ResidentLifetimeFirst is logged with the count of
    // strategies that failed before it.
    if (strategy != OfflinePackingStrategy::ResidentLifetimeFirst) {
        VEK_DEBUG(TARGET, "selected alternate offline SRAM coloring",
                  vek::log::field("tile", tile_), vek::log::field("strategy", to_string(strategy)),
                  vek::log::field("failed_strategies", failed_before));
    }
    return std::move(at.result);
}

std::expected<std::vector<Placement>, RuntimeError> TilePass::run() {
    VEK_TRY(prepare());
    VEK_TRY(stable_placement());
    std::vector<std::pair<OfflinePackingStrategy, std::string>> failures;
    // The first strategy's failure stands for all: it is the order the layout prefers.
    std::optional<MemoryFailure> memory;
    for (const OfflinePackingStrategy strategy : OFFLINE_PACKING_STRATEGIES) {
        auto placed = attempt(strategy, failures.size());
        // The first strategy placing every item wins; later ones are not tried.
        if (placed) {
            return placed;
        }
        if (!memory) {
            memory = std::move(placed.error().memory);
        }
        // The message is moved out after the memory failure was taken from the same error.
        failures.emplace_back(strategy, std::move(placed).error().message);
    }
    // Reached only with an empty strategy list, since every failed attempt adds an entry.
    if (failures.empty()) {
        return std::unexpected(RuntimeError("offline SRAM coloring had no strategies"));
    }
    std::string joined;
    for (const auto& [strategy, message] : failures) {
        // One line per strategy, in the order tried.
        joined += fmt::format("{}{}: {}", joined.empty() ? "" : "\n", to_string(strategy), message);
    }
    RuntimeError error(fmt::format("all {} offline SRAM coloring strategies failed:\n{}",
                                   failures.size(), joined));
    error.memory = std::move(memory);
    return std::unexpected(std::move(error));
}

}  // namespace

// Returns how many allocations changed address. move_resident lets live_forever allocations move
// and enables eviction and best fit. repack_stable_transients sends even well-placed items to the
// strategies. `reservations` needs one list per tile; `resolved` may be null.
std::expected<word, RuntimeError> compact_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    bool move_resident, bool repack_stable_transients, std::size_t threads) {
    const word tile_count = topology.tile_count();
    if (reservations.size() != tile_count) {
        return std::unexpected(RuntimeError("invalid transient repacking reservations"));
    }

    // Without resolved constraints this stays default-constructed, and required_interleaved asks
    // each allocation instead.
    RelocationMemoryConstraints constraints;
    if (resolved != nullptr) {
        VEK_TRY_ASSIGN(constraints, relocation_memory_constraints(graph, *resolved));
    }

    // Tiles are passed to the passes and failures as u16, so the count must fit.
    const auto tiles16 = vek::checked_cast<u16>(tile_count);
    if (!tiles16) {
        return std::unexpected(RuntimeError(std::string(tiles16.error().message())));
    }
    // Maps each physical tile back to its logical index for rewriting references.
    PhysicalToLogicalTiles physical_to_logical;
    for (u16 logical = 0; logical < *tiles16; ++logical) {
        const auto physical = topology.physical(logical);
        if (!physical) {
            return std::unexpected(RuntimeError(physical.error().to_string()));
        }
        physical_to_logical[*physical] = logical;
    }

    const std::vector<MemoryArena> transient_arenas =
        graph.memory_policy ? graph.memory_policy->transient : default_transient_arenas();
    if (transient_arenas.empty()) {
        return std::unexpected(RuntimeError("transient allocation policy has no arenas"));
    }
    // Residents have arenas to move into only with move_resident and a memory policy.
    const std::vector<MemoryArena> resident_arenas = move_resident && graph.memory_policy
                                                         ? graph.memory_policy->resident
                                                         : std::vector<MemoryArena>{};

    // The movable and fixed storage of every tile, each list in allocation order. Storage on a
    // tile outside the topology cannot be placed; validation reports it.
    const std::span<const Allocation> allocations = graph.schedule.allocations.values();
    enum Class : word { TRANSIENT, RESIDENT, FIXED, CLASSES };
    // Buckets are tile * CLASSES + class: a resident on tile 5 lands in bucket 16. ALL_ONES leaves
    // an allocation out: tiles outside the topology, and aliases that are not movable. The
    // transient test runs before the resident one.
    const auto classes = vek_compiler::group_allocations(
        allocations, tile_count * CLASSES, threads,
        [&](word, const Allocation& a) -> word {
            if (a.tile >= tile_count) {
                return ALL_ONES;
            }
            if (is_movable_transient_storage(a, transient_arenas)) {
                return a.tile * CLASSES + TRANSIENT;
            }
            if (is_movable_resident_home(a, resident_arenas)) {
                return a.tile * CLASSES + RESIDENT;
            }
            // Any other non-alias allocation is fixed: it never moves but blocks placement.
            return a.kind.alias() == nullptr ? a.tile * CLASSES + FIXED : ALL_ONES;
        },
        [&](word i, const Allocation& a, word bucket) {
            // A fixed allocation is wanted for its footprint only, and is read here anyway.
            if (bucket % CLASSES != FIXED) {
                return Classified{i, 0, 0};
            }
            return Classified{i, a.address,
                              saturating_add(a.address, constraints.access_extent(i, a.size))};
        });

    // The expensive walk over every aligned start, once per distinct key and before the tiles
    // run, so that the tiles only read the cache.
    ForbiddenStartCache forbidden_cache;
    {
        // Sorting makes the walk order, and so which error surfaces first, independent of the
        // iteration order of self_separations.
        std::vector<word> separated;
        for (const auto& [index, separations] : constraints.self_separations) {
            if (!separations.empty()) {
                separated.push_back(index);
            }
        }
        std::sort(separated.begin(), separated.end());
        for (const word i : separated) {
            const Allocation& a = allocations[i];
            const bool resident = a.live_forever();
            // Residents get no cached starts unless they may move.
            if (resident && !move_resident) {
                continue;
            }
            SelfSeparationKey key{constraints.self_separations.at(i),
                                  constraints.access_extent(i, a.size), resident,
                                  constraints.required_interleaved.contains(i)};
            // Later allocations with an equal key reuse the first result.
            if (forbidden_cache.contains(key)) {
                continue;
            }
            // Arenas come from the same list the tile pass picks by residency, with the key's
            // interleaving flag.
            VEK_TRY_ASSIGN(const std::vector<MemoryArena> arenas,
                           relocation_arenas_for_allocation(
                               a, resident ? resident_arenas : transient_arenas, std::get<3>(key)));
            VEK_TRY_ASSIGN(std::vector<AddressRange> starts,
                           self_separation_forbidden_starts(std::get<0>(key), std::get<1>(key),
                                                            arenas, ALIGNMENT));
            forbidden_cache.emplace(std::move(key), std::move(starts));
        }
    }

    // Shared by reference with every tile task, which only reads it.
    const CompactionInputs inputs{allocations,
                                  constraints,
                                  resolved != nullptr,
                                  resident_arenas,
                                  transient_arenas,
                                  forbidden_cache,
                                  graph.schedule.phases.size(),
                                  reason,
                                  move_resident,
                                  repack_stable_transients};
    // One TilePass per tile, spread over `threads`; an error from a tile is returned before any
    // address changes.
    VEK_TRY_ASSIGN(
        const auto per_tile,
        vek::parallel_map(
            tile_count, threads,
            [&](std::size_t tile) -> std::expected<std::vector<Placement>, RuntimeError> {
                TileWork work;
                // Each tile reads its three buckets, each already in allocation order.
                const auto run = [&](Class c) { return classes.of(tile * CLASSES + c); };
                for (const Classified& c : run(TRANSIENT)) {
                    work.transients.push_back(c.index);
                }
                for (const Classified& c : run(RESIDENT)) {
                    work.residents.push_back(c.index);
                }
                for (const Classified& c : run(FIXED)) {
                    work.fixed.emplace_back(c.start, c.end);
                    work.fixed_indices.push_back(c.index);
                }
                return TilePass(inputs, static_cast<u16>(tile), work, reservations[tile]).run();
            }));

    // Only the moves: a placement at the current address changes nothing.
    std::vector<Placement> placements;
    for (const auto& tile_placements : per_tile) {
        for (const Placement& p : tile_placements) {
            if (allocations[p.first].address != p.second) {
                placements.push_back(p);
            }
        }
    }
    const word moved = placements.size();

    // The reference index must cover every tile that the topology, the schedule or any allocation
    // names.
    const word index_tiles = std::max<word>(
        {tile_count, graph.schedule.tile_count,
         allocations.empty() ? 0
                             : vek_compiler::highest_allocation_tile(allocations, threads) + 1});
    const auto index = AllocationReferenceIndex::build(allocations, index_tiles, threads);
    // The plan maps moved allocations to new addresses; references are captured against it with
    // the physical-to-logical map, then written back into the graph.
    VEK_TRY_ASSIGN(const AllocationAddressPlan plan,
                   AllocationAddressPlan::build(graph, placements, index, threads));
    VEK_TRY_ASSIGN(GraphAddressReferences references,
                   GraphAddressReferences::capture(graph, index, plan, physical_to_logical));
    VEK_TRY(std::move(references).apply(graph, plan, threads));

    // The moved schedule is validated as a whole; a failure becomes an error carrying the graph's
    // context.
    if (auto valid = vek_compiler::validate_allocations(graph.schedule, threads); !valid) {
        return std::unexpected(allocation_validation_error(graph, valid.error(), threads));
    }
    return moved;
}

std::expected<word, RuntimeError> compact_all_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    std::size_t threads) {
    // Residents may move and every transient is repacked.
    return compact_allocations_around(graph, topology, reservations, resolved, reason, true, true,
                                      threads);
}

std::expected<word, RuntimeError> repack_transient_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    std::size_t threads) {
    // Residents stay; every transient is repacked, even one that fits where it is.
    return compact_allocations_around(graph, topology, reservations, resolved, reason, false, true,
                                      threads);
}

std::expected<word, RuntimeError> compact_transient_allocations_around(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::vector<AddressRange>> reservations,
    const vek_compiler::ResolvedKernelMemoryConstraints* resolved, std::string_view reason,
    std::size_t threads) {
    // Only transients move, and those already fitting where they are stay.
    return compact_allocations_around(graph, topology, reservations, resolved, reason, false, false,
                                      threads);
}

}  // namespace vek_runtime
