/*
 * Finds addresses for an allocation within a tile's memory arenas, and reports how much free space
 * they hold. walk_gaps walks the sorted permanent ranges and the active ranges together to list
 * each arena's free gaps: ascending for Low arenas, descending otherwise.
 * allocate_from_sorted_ranges picks the lowest or highest aligned start in a gap whose start
 * avoids the forbidden ranges. It takes either the first such start in arena order or the one with
 * the least waste. select_eviction_window scores candidate windows by how much placed,
 * lifetime-overlapping storage they would displace. placement_diagnostics totals capacity, free
 * bytes and the largest gap.
 */
#include "vek/runtime/gap_search.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;
using vek_compiler::MemoryPlacement;

namespace {

constexpr u32 U32_MAX = std::numeric_limits<u32>::max();

// Clamps at the 32-bit bounds, so sums near 2^32 and differences below zero do not wrap.
u32 saturating_add(u32 a, u32 b) {
    return a > U32_MAX - b ? U32_MAX : a + b;
}
u32 saturating_sub(u32 a, u32 b) {
    return a > b ? a - b : 0;
}

// The forbidden range containing `start`; the list is sorted and coalesced.
const AddressRange* forbidden_range_of(std::span<const AddressRange> forbidden, u32 start) {
    // upper_bound finds the first range starting after `start`. Since the list is sorted and
    // coalesced, only the range just before it can hold `start`. With {0x100, 0x200}, start 0x180
    // is blocked but 0x200 is not, since ranges are half-open.
    auto it = std::upper_bound(forbidden.begin(), forbidden.end(), start,
                               [](u32 value, const AddressRange& r) { return value < r.first; });
    if (it == forbidden.begin()) {
        return nullptr;
    }
    --it;
    return start < it->second ? &*it : nullptr;
}

// Forbidden ranges limit only where the allocation starts, not the bytes it spans. Alignment is
// rounded with a bit mask, so it must be a nonzero power of two. Sums are kept in 64 bits so the
// rounding and candidate + size cannot wrap.
std::optional<u32> lowest_candidate(u32 gap_start, u32 gap_end, u32 size, u32 alignment,
                                    std::span<const AddressRange> forbidden) {
    u64 start = gap_start;
    while (true) {
        const u64 candidate = (start + alignment - 1) & ~u64{alignment - 1};
        if (candidate + size > gap_end) {
            return std::nullopt;
        }
        const AddressRange* blocked = forbidden_range_of(forbidden, static_cast<u32>(candidate));
        if (blocked == nullptr) {
            return static_cast<u32>(candidate);
        }
        // Blocked: retry from the forbidden range's end. For example, gap 0x100..0x400, size 0x80,
        // alignment 0x10 and forbidden 0x100..0x120 give 0x120.
        start = blocked->second;
    }
}

std::optional<u32> highest_candidate(u32 gap_start, u32 gap_end, u32 size, u32 alignment,
                                     std::span<const AddressRange> forbidden) {
    // A size larger than the gap end leaves no start at all, and subtracting would wrap.
    if (gap_end < size) {
        return std::nullopt;
    }
    u32 candidate = align_down(gap_end - size, alignment);
    while (true) {
        if (candidate < gap_start) {
            return std::nullopt;
        }
        const AddressRange* blocked = forbidden_range_of(forbidden, candidate);
        if (blocked == nullptr) {
            return candidate;
        }
        if (blocked->first == 0) {
            return std::nullopt;
        }
        // Steps to the highest aligned address below the blocking range. For example, with gap end
        // 0x400, size 0x80 and forbidden 0x300..0x390, the first try 0x380 is blocked and the next
        // is align_down(0x2FF) = 0x2F0. A block starting at 0 leaves nothing lower.
        candidate = align_down(blocked->first - 1, alignment);
    }
}

// (waste, arena position, address)
using FitScore = std::tuple<u32, word, u32>;

// Walks the gaps of one arena, handing each to `visit(gap_start, gap_end)`; stops when `visit`
// returns true.
template <class Visit>
void walk_gaps(std::span<const AddressRange> permanent, const ActiveRanges& active,
               const MemoryArena& arena, u32 alignment, Visit&& visit) {
    // Low arenas are walked upward, merging the two sorted sequences by start. cursor is the
    // aligned start of the next possible gap.
    if (arena.placement == MemoryPlacement::Low) {
        u32 cursor = placement::align_up(arena.base, alignment);
        auto p = permanent.begin();
        auto a = active.begin();
        while (p != permanent.end() || a != active.end()) {
            AddressRange occupied;
            if (a == active.end() || (p != permanent.end() && p->first <= a->first.first)) {
                occupied = *p++;
            } else {
                occupied = {a->first.first, a->second};
                ++a;
            }
            const auto [s, e] = occupied;
            // Skips ranges that end at or before the cursor, and ranges starting at or beyond the
            // arena limit.
            if (cursor >= e || s >= arena.limit) {
                continue;
            }
            if (visit(cursor, s)) {
                return;
            }
            // Rounded up so every later gap begins on an aligned address.
            cursor = placement::align_up(std::max(cursor, e), alignment);
            if (cursor >= arena.limit) {
                break;
            }
        }
        // The tail gap up to the limit is always offered once the loop ends, even when it is
        // empty.
        visit(cursor, arena.limit);
        return;
    }
    // High arenas are walked downward from the limit. top stays unaligned, because the
    // highest-candidate search aligns its own starts.
    u32 top = arena.limit;
    auto p = permanent.rbegin();
    auto a = active.rbegin();
    while (p != permanent.rend() || a != active.rend()) {
        AddressRange occupied;
        if (a == active.rend() || (p != permanent.rend() && p->first >= a->first.first)) {
            occupied = *p++;
        } else {
            occupied = {a->first.first, a->second};
            ++a;
        }
        const auto [s, e] = occupied;
        // Skips ranges that start at or above the current top, and ranges wholly below the arena
        // base.
        if (s >= top || e <= arena.base) {
            continue;
        }
        if (visit(e, top)) {
            return;
        }
        top = std::min(top, s);
        if (arena.base >= top) {
            break;
        }
    }
    // The last gap runs from the arena base to the lowest occupied start seen.
    visit(arena.base, top);
}

}  // namespace

// Uses first fit when best_fit is false: arenas are tried in order, and the first gap holding a
// candidate wins. Best fit visits every gap of every arena, and waste is the gap's length minus
// the size. For a size of 0x80, a gap of 0x90 (waste 0x10) beats one of 0x100 (waste 0x80).
std::optional<u32> allocate_from_sorted_ranges(std::span<const AddressRange> permanent,
                                               const ActiveRanges& active,
                                               std::span<const AddressRange> forbidden_starts,
                                               u32 size, std::span<const MemoryArena> arenas,
                                               u32 alignment, bool best_fit) {
    std::optional<FitScore> best;
    for (word position = 0; position < arenas.size(); ++position) {
        const MemoryArena& arena = arenas[position];
        const bool low = arena.placement == MemoryPlacement::Low;
        std::optional<u32> first;
        walk_gaps(permanent, active, arena, alignment, [&](u32 gap_start, u32 gap_end) {
            const std::optional<u32> candidate =
                low ? lowest_candidate(gap_start, gap_end, size, alignment, forbidden_starts)
                    : highest_candidate(gap_start, gap_end, size, alignment, forbidden_starts);
            if (!candidate) {
                return false;
            }
            if (!best_fit) {
                first = candidate;
                return true;
            }
            const u32 waste = saturating_sub(saturating_sub(gap_end, gap_start), size);
            // Every real score is no greater than the starting value, so the first candidate
            // always becomes the best.
            best = std::min(best.value_or(FitScore{U32_MAX, ALL_ONES, U32_MAX}),
                            FitScore{waste, position, *candidate});
            return false;
        });
        if (first) {
            return first;
        }
    }
    if (best) {
        return std::get<2>(*best);
    }
    return std::nullopt;
}

std::optional<EvictionWindow> select_eviction_window(
    word allocation_index, const Allocation& allocation,
    std::span<const std::pair<word, u32>> placed, std::span<const Allocation> allocations,
    const RelocationMemoryConstraints& memory_constraints, std::span<const AddressRange> permanent,
    std::span<const AddressRange> forbidden_starts, std::span<const MemoryArena> arenas,
    u32 alignment, const std::unordered_set<word>& protected_indices) {
    // The window is as wide as the allocation's access extent, which can exceed its size.
    const u32 extent = memory_constraints.access_extent(allocation_index, allocation.size);

    struct Footprint {
        word index;
        u32 start;
        u32 end;
        u32 extent;
    };
    std::vector<Footprint> footprints;
    footprints.reserve(placed.size());
    for (const auto& [index, address] : placed) {
        const u32 other_extent = memory_constraints.access_extent(index, allocations[index].size);
        // A footprint's end saturates at the 32-bit maximum instead of wrapping below its start.
        footprints.push_back({index, address, saturating_add(address, other_extent), other_extent});
    }

    // (evicted bytes, evicted count, arena position, distance to the filling edge, address)
    using Score = std::tuple<u64, word, word, u32, u32>;
    std::optional<std::pair<Score, EvictionWindow>> best;
    for (word position = 0; position < arenas.size(); ++position) {
        const MemoryArena& arena = arenas[position];
        // Candidate starts are the arena's two edges, plus the aligned positions just after and
        // just before every permanent range and placed footprint. The set removes duplicates.
        std::set<u32> candidates{placement::align_up(arena.base, alignment)};
        // Guarded so that subtracting the extent cannot wrap below zero; the same guard applies in
        // add_around.
        if (arena.limit >= extent) {
            candidates.insert(align_down(arena.limit - extent, alignment));
        }
        const auto add_around = [&](u32 s, u32 e) {
            candidates.insert(placement::align_up(e, alignment));
            if (s >= extent) {
                candidates.insert(align_down(s - extent, alignment));
            }
        };
        for (const auto& [s, e] : permanent) {
            add_around(s, e);
        }
        for (const Footprint& f : footprints) {
            add_around(f.start, f.end);
        }

        for (const u32 c : candidates) {
            const u64 end64 = u64{c} + extent;
            // The whole window must fit in 32 bits and inside this arena.
            if (end64 > U32_MAX || c < arena.base || end64 > arena.limit) {
                continue;
            }
            const u32 end = static_cast<u32>(end64);
            if (std::any_of(permanent.begin(), permanent.end(), [&](const AddressRange& r) {
                    return ranges_overlap(c, end, r.first, r.second);
                })) {
                continue;
            }
            if (forbidden_range_of(forbidden_starts, c) != nullptr) {
                continue;
            }
            std::vector<word> evicted;
            u64 evicted_bytes = 0;
            bool acceptable = true;
            for (const Footprint& f : footprints) {
                const Allocation& other = allocations[f.index];
                // Lifetimes are half-open: [2,5) and [5,8) do not meet, so they can share
                // addresses.
                const bool lifetimes_meet = other.live_from < allocation.live_until &&
                                            allocation.live_from < other.live_until;
                if (!lifetimes_meet || !ranges_overlap(f.start, f.end, c, end)) {
                    continue;
                }
                // A window that would displace a protected allocation, or one whose access extent
                // is larger than this allocation's, is rejected as a whole.
                if (protected_indices.contains(f.index) || f.extent > extent) {
                    acceptable = false;
                    break;
                }
                evicted.push_back(f.index);
                // Evicted bytes count the displaced allocations' sizes, not their access extents.
                evicted_bytes += other.size;
            }
            // A window that evicts nothing is skipped.
            if (!acceptable || evicted.empty()) {
                continue;
            }
            // Measured from the edge the arena fills from: its base for Low, its limit otherwise.
            const u32 distance =
                arena.placement == MemoryPlacement::Low ? c - arena.base : arena.limit - end;
            // Fewer evicted bytes win first, then fewer evictions, an earlier arena, nearness to
            // the filling edge, and a lower address.
            const Score score{evicted_bytes, evicted.size(), position, distance, c};
            if (!best || score < best->first) {
                best = std::pair{score, EvictionWindow{c, std::move(evicted)}};
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return std::move(best->second);
}

// Capacity is the sum of the arena sizes. Free space counts only the gaps that begin after the
// aligned cursor. The sums saturate rather than wrap.
PlacementDiagnostics placement_diagnostics(std::span<const AddressRange> permanent,
                                           const ActiveRanges& active,
                                           std::span<const MemoryArena> arenas, u32 alignment) {
    PlacementDiagnostics result;
    const auto count_gap = [&](u32 gap) {
        result.free = saturating_add(result.free, gap);
        result.largest_gap = std::max(result.largest_gap, gap);
    };
    for (const MemoryArena& arena : arenas) {
        result.capacity = saturating_add(result.capacity, saturating_sub(arena.limit, arena.base));
        std::vector<AddressRange> clipped;
        // Clipping to the arena keeps ranges from other arenas out of this arena's gaps.
        const auto clip = [&](u32 s, u32 e) {
            const u32 start = std::max(s, arena.base);
            const u32 end = std::min(e, arena.limit);
            if (start < end) {
                clipped.emplace_back(start, end);
            }
        };
        for (const auto& [s, e] : permanent) {
            clip(s, e);
        }
        for (const auto& [key, e] : active) {
            clip(key.first, e);
        }
        u32 cursor = placement::align_up(arena.base, alignment);
        // For arena 0x0..0x1000 with alignment 0x100 and one range 0x100..0x180, the gaps are
        // 0x100 and 0xE00. The 0x80 bytes lost to alignment are not counted as free.
        for (const auto& [s, e] : merge_address_ranges(std::move(clipped))) {
            if (cursor < s) {
                count_gap(s - cursor);
            }
            cursor = placement::align_up(std::max(cursor, e), alignment);
        }
        if (cursor < arena.limit) {
            count_gap(arena.limit - cursor);
        }
    }
    return result;
}

}  // namespace vek_runtime
