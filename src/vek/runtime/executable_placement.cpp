/*
 * Keeps each tile's code placement usable across repeated layouts of one graph, and measures the
 * tile memory that allocations already hold. ExecutablePlacementState records the bytes each
 * generated object needs. It raises these element-wise while every tile keeps its object count,
 * and drops kept placements when a count changes. validate_pinned_executable_placement then checks
 * a kept placement against the current sizes and the free regions.
 * relocate_transient_allocations_for_executables rounds the measured code ranges out to whole
 * memory elements and passes them to compaction. allocation_footprints_by_tile builds sorted,
 * merged per-tile ranges of owned storage with a counting sort, then merges each tile in parallel.
 */
#include "vek/runtime/executable_placement.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/package/memory_map.hpp"
#include "vek/runtime/compaction.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/prefetch.hpp"

namespace vek_runtime {

// Concatenates without sorting or merging, so generated intervals come first and support intervals
// follow, each list in its stored order. The test pins this order, and the validator sorts its own
// copy.
std::vector<AddressRange> ExecutablePlacement::ranges() const {
    std::vector<AddressRange> out;
    out.reserve(generated.size() + support.size());
    out.insert(out.end(), generated.begin(), generated.end());
    out.insert(out.end(), support.begin(), support.end());
    return out;
}

// Worked example: stored {{32,64,16},{48,24}} and new {{40,56,20},{32,28}} give
// {{40,64,20},{48,28}}. Every tile keeps its object count, so each entry takes the larger value.
std::expected<std::vector<std::vector<u32>>, RuntimeError>
ExecutablePlacementState::update_generated_requirements(
    std::span<const std::vector<u32>> requirements) {
    // Nothing recorded yet: the given requirements are adopted as they stand, and any kept
    // placements are left alone.
    if (generated_requirements.empty()) {
        generated_requirements.assign(requirements.begin(), requirements.end());
        return generated_requirements;
    }
    // Fails before anything is written, so both the requirements and the kept placements stay
    // exactly as they were.
    if (generated_requirements.size() != requirements.size()) {
        return std::unexpected(RuntimeError("generated tile count changed across graph relayout"));
    }
    // Every tile's object count is checked before any maximum is taken. A change on a late tile
    // therefore never leaves earlier tiles already merged.
    for (word tile = 0; tile < requirements.size(); ++tile) {
        if (generated_requirements[tile].size() != requirements[tile].size()) {
            VEK_INFO("vek_runtime",
                     "invalidating executable placement after generated object topology changed");
            // The new requirements replace the old ones wholesale, even where they are smaller.
            // Kept placements are dropped because their interval counts no longer match the
            // objects.
            generated_requirements.assign(requirements.begin(), requirements.end());
            placements.reset();
            return generated_requirements;
        }
    }
    // Element-wise maximum, so a placement sized for an earlier layout still holds every object.
    // For example, recorded 64 against a new 56 keeps 64.
    for (word tile = 0; tile < requirements.size(); ++tile) {
        for (word i = 0; i < requirements[tile].size(); ++i) {
            u32& recorded = generated_requirements[tile][i];
            recorded = std::max(recorded, requirements[tile][i]);
        }
    }
    return generated_requirements;
}

namespace {

// A range whose end is not above its start counts as zero bytes rather than wrapping to a huge
// length. An inverted interval therefore cannot pass the size check.
u32 length(AddressRange range) {
    return range.second > range.first ? range.second - range.first : 0;
}

}  // namespace

// Checks run in a fixed order: size first, then containment in a free region, then overlap. A
// placement that is too small is reported as such even when nothing is free.
std::expected<ExecutablePlacement, RuntimeError> validate_pinned_executable_placement(
    u16 tile, std::span<const u32> generated_sizes, u32 support_size,
    const ExecutablePlacement& pinned, std::span<const AddressRange> free_regions) {
    // One length per pinned generated interval, compared position by position with the object
    // sizes below.
    std::vector<u32> pinned_generated;
    pinned_generated.reserve(pinned.generated.size());
    for (const AddressRange& range : pinned.generated) {
        pinned_generated.push_back(length(range));
    }
    // Summed wide: many large support intervals must not wrap into a small total.
    u64 pinned_support = 0;
    for (const AddressRange& range : pinned.support) {
        pinned_support += length(range);
    }
    // Needs the same number of generated intervals as objects, each interval at least its object's
    // size, and the support intervals' total at least support_size. For example, support of 0x4000
    // + 0x4000 = 0x8000 covers 0x4001 but not 0x8001.
    const bool large_enough =
        pinned_generated.size() == generated_sizes.size() &&
        std::ranges::equal(pinned_generated, generated_sizes, std::ranges::greater_equal{}) &&
        pinned_support >= support_size;
    if (!large_enough) {
        return std::unexpected(RuntimeError(fmt::format(
            "pinned executable placement on tile {} is too small: generated {}/{} bytes, support "
            "{}/{} bytes",
            tile, pinned_generated, generated_sizes, pinned_support, support_size)));
    }

    // Each interval must be non-empty and lie wholly inside a single free region. An interval that
    // straddles two regions fails even when both regions are free.
    std::vector<AddressRange> ranges = pinned.ranges();
    for (const auto& [start, end] : ranges) {
        const bool inside =
            start < end && std::ranges::any_of(free_regions, [&](const AddressRange& region) {
                return start >= region.first && end <= region.second;
            });
        if (!inside) {
            return std::unexpected(RuntimeError(fmt::format(
                "tensor relocation did not preserve pinned executable interval 0x{:x}..0x{:x} on "
                "tile {}",
                start, end, tile)));
        }
    }
    // Every range is non-empty here, so sorted neighbours are enough.
    std::ranges::sort(ranges);
    // Half-open intervals: one that starts exactly where the previous one ends is accepted. Only a
    // start below the previous end counts as an overlap.
    for (word i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return std::unexpected(
                RuntimeError(fmt::format("pinned executable intervals overlap on tile {}", tile)));
        }
    }
    // The accepted placement is returned unchanged, as a copy of `pinned`.
    return pinned;
}

// Reservation i becomes widened[i], so tile positions follow the order of the span. Each tile gets
// up to two rounded ranges.
std::expected<word, RuntimeError> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const std::pair<AddressRange, AddressRange>> reservations, std::size_t threads) {
    using vek_package::TILE_MEMORY_ELEMENT_SIZE;
    std::vector<std::vector<AddressRange>> widened;
    widened.reserve(reservations.size());
    for (const auto& [first, second] : reservations) {
        std::vector<AddressRange>& tile = widened.emplace_back();
        // Each non-empty range is rounded out to element boundaries, so storage that shares an
        // element with code moves even if it never touches the code bytes. In the tests, code at
        // 0x5E100..0x5E200 clears 0x5C000..0x60000.
        for (const AddressRange& range : {first, second}) {
            // An empty range holds no code and claims no element.
            if (range.first < range.second) {
                tile.emplace_back(align_down(range.first, TILE_MEMORY_ELEMENT_SIZE),
                                  placement::align_up(range.second, TILE_MEMORY_ELEMENT_SIZE));
            }
        }
    }
    auto moved = compact_transient_allocations_around(graph, topology, widened, nullptr,
                                                      "measured executable placement", threads);
    // A Compaction failure is re-tagged as Relocation. Other errors and the moved count pass
    // through unchanged.
    if (!moved && moved.error().memory &&
        moved.error().memory->kind == MemoryFailure::Kind::Compaction) {
        moved.error().memory->kind = MemoryFailure::Kind::Relocation;
    }
    return moved;
}

// Allocation indices are grouped by tile with a counting sort, then each tile's ranges are sorted
// and merged on its own.
std::expected<std::vector<std::vector<AddressRange>>, RuntimeError> allocation_footprints_by_tile(
    const ExecutableGraph& graph, u16 tile_count,
    const RelocationMemoryConstraints* memory_constraints, std::size_t threads) {
    const auto allocations = graph.schedule.allocations.values();
    // Summed in 64 bits so that address plus extent cannot wrap. With constraints, the access
    // extent for allocation index i replaces the size; in the test, a 0x80-byte tensor at 0x61000
    // covers 0x61000..0x61200.
    const auto extent_end = [&](word i) {
        const vek_compiler::Allocation& a = allocations[i];
        const u32 extent =
            memory_constraints != nullptr ? memory_constraints->access_extent(i, a.size) : a.size;
        return u64{a.address} + extent;
    };
    // Millions of allocations merge into a few ranges per tile: they are grouped by tile as
    // 32-bit indices first, so that no list of all their ranges is ever held.
    if (allocations.size() > std::numeric_limits<u32>::max()) {
        return std::unexpected(RuntimeError(
            fmt::format("{} allocations are more than footprints can index", allocations.size())));
    }
    // offsets[t + 1] first counts tile t's owned allocations. The prefix sum below turns these
    // counts into start positions: counts {0,5,1} become {0,5,6}.
    std::vector<u32> offsets(word{tile_count} + 1, 0);
    for (word i = 0; i < allocations.size(); ++i) {
        const vek_compiler::Allocation& a = allocations[i];
        // Aliases own no storage, so they are left out of both the count and the fill.
        if (a.kind.alias() != nullptr) {
            continue;
        }
        // Checked before offsets is indexed, so a stray tile reports an error instead of writing
        // past the array.
        if (a.tile >= tile_count) {
            return std::unexpected(
                RuntimeError(fmt::format("allocation of tensor {} on tile {} is outside {} tiles",
                                         a.tensor, a.tile, tile_count)));
        }
        // Ranges hold 32-bit ends, so an end at or beyond 2^32 is rejected. The test's 0xFFFFFFC0
        // + 0x40 ends exactly at 2^32 and fails.
        if (extent_end(i) > u64{std::numeric_limits<u32>::max()}) {
            return std::unexpected(RuntimeError("allocation address overflow"));
        }
        ++offsets[a.tile + 1];
    }
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    std::vector<u32> by_tile(offsets.back());
    {
        // next starts as a copy of the tile start positions and advances as each index is placed.
        // Each tile's slice therefore lists its allocations in ascending index order.
        std::vector<u32> next(offsets.begin(), offsets.end() - 1);
        for (word i = 0; i < allocations.size(); ++i) {
            if (allocations[i].kind.alias() == nullptr) {
                by_tile[next[allocations[i].tile]++] = static_cast<u32>(i);
            }
        }
    }
    std::vector<std::vector<AddressRange>> footprints(tile_count);
    // Each iteration writes only its own footprints[t], and the shared inputs are only read.
    vek::parallel_for(tile_count, threads, [&](word t) {
        std::vector<AddressRange> ranges;
        ranges.reserve(offsets[t + 1] - offsets[t]);
        const std::span<const u32> positions(by_tile.data() + offsets[t],
                                             by_tile.data() + offsets[t + 1]);
        for (word k = 0; k < positions.size(); ++k) {
            vek::prefetch_ahead(allocations, positions, k);
            // The cast cannot truncate, because ends above the 32-bit maximum were rejected
            // before.
            ranges.emplace_back(allocations[positions[k]].address,
                                static_cast<u32>(extent_end(positions[k])));
        }
        // After sorting, a range that overlaps or merely touches the last merged range extends it.
        // For example, 0x60000..0x60100 and 0x60100..0x60200 become 0x60000..0x60200.
        std::ranges::sort(ranges);
        std::vector<AddressRange>& merged = footprints[t];
        for (const AddressRange& range : ranges) {
            if (!merged.empty() && range.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, range.second);
            } else {
                merged.push_back(range);
            }
        }
    });
    return footprints;
}

}  // namespace vek_runtime
