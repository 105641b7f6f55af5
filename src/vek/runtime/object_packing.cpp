/*
 * Places objects into free ranges of tile memory using best-fit decreasing. The largest object
 * goes first, each into the gap that leaves the fewest bytes after it, and that gap is then shrunk
 * from its front. Gaps come from the caller or, for data and executable objects, from the
 * address-space region functions. Each failure is a RuntimeError naming the tile, the object size
 * and the free space left. Results are keyed by each object's current start, and the executable
 * variant also reports the whole memory elements its code covers.
 */
#include "vek/runtime/object_packing.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "vek/package/memory_map.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

namespace {

bool is_power_of_two(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Positions ordered largest first; ties keep their input order.
std::vector<std::size_t> largest_first(std::span<const u32> sizes) {
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

struct GapChoice {
    std::size_t gap;
    u32 base;
};

// The gap that leaves the least behind, the lowest index among equals.
std::optional<GapChoice> tightest_gap(std::span<const AddressRange> gaps, u32 size, u32 alignment) {
    std::optional<std::pair<u64, GapChoice>> best;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const auto [start, end] = gaps[i];
        // The start is rounded up in 64 bits so it cannot wrap, and the mask needs a power-of-two
        // alignment. Example: start 0x1010 with alignment 0x20 gives base 0x1020.
        const u64 base = (u64{start} + alignment - 1) & ~u64{alignment - 1};
        // A gap whose aligned base already lies past its end is also rejected here, because base +
        // size then exceeds end.
        if (base + size > end) {
            continue;
        }
        const u64 leftover = end - (base + size);
        if (!best || leftover < best->first) {
            best = std::pair{leftover, GapChoice{i, static_cast<u32>(base)}};
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return best->second;
}

RuntimeError no_gap_error(u16 tile, u64 size, std::string_view description,
                          std::span<const AddressRange> gaps) {
    u64 free = 0;
    u32 largest = 0;
    for (const auto& [start, end] : gaps) {
        // A gap whose start is past its end counts as zero bytes instead of wrapping.
        const u32 length = end > start ? end - start : 0;
        free += length;
        largest = std::max(largest, length);
    }
    return RuntimeError(fmt::format(
        "no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, {}-byte "
        "largest gap",
        size, description, tile, free, largest));
}

}  // namespace

std::expected<PackedObjects, RuntimeError> pack_objects_in_gaps(
    u16 tile, std::span<const AddressRange> objects, std::vector<AddressRange> gaps,
    std::string_view description) {
    std::vector<u32> sizes;
    sizes.reserve(objects.size());
    for (const auto& [start, end] : objects) {
        // The difference is taken in i64, so an object whose end precedes its start fails the cast
        // instead of wrapping to a huge size.
        const auto size = checked_cast<u32>(i64{end} - i64{start});
        if (!size) {
            return std::unexpected(RuntimeError(std::string(size.error().message())));
        }
        sizes.push_back(*size);
    }
    PackedObjects packed;
    std::vector<AddressRange> placed;
    for (const std::size_t position : largest_first(sizes)) {
        const u32 size = sizes[position];
        const std::optional<GapChoice> choice = tightest_gap(gaps, size, 8);
        if (!choice) {
            // The error describes the gaps as the larger, already placed objects left them, not
            // the gaps passed in.
            return std::unexpected(no_gap_error(tile, size, description, gaps));
        }
        // Shrinks the chosen gap from the front, so any padding skipped before base for alignment
        // is not offered again.
        gaps[choice->gap].first = choice->base + size;
        // Keyed by the object's current start, so two objects with the same start leave one entry:
        // the one placed later.
        packed.relocations[objects[position].first] = choice->base;
        placed.emplace_back(choice->base, choice->base + size);
    }
    packed.used = merge_address_ranges(std::move(placed));
    return packed;
}

std::expected<std::vector<AddressRange>, RuntimeError> pack_sized_objects_in_gaps(
    u16 tile, std::span<const u32> sizes, std::vector<AddressRange> gaps, u32 alignment,
    std::string_view description) {
    // Checked before any gap is looked at. The masks below need a power-of-two alignment, and a
    // zero size is refused.
    if (!is_power_of_two(alignment) || std::find(sizes.begin(), sizes.end(), 0u) != sizes.end()) {
        return std::unexpected(
            RuntimeError(fmt::format("invalid {} placement request", description)));
    }
    std::vector<AddressRange> placements(sizes.size());
    for (const std::size_t position : largest_first(sizes)) {
        // Rounded in 64 bits; for example, 0x41 with alignment 0x20 becomes 0x60. A result beyond
        // the u32 range can fit no gap and goes straight to the error.
        const u64 rounded = (u64{sizes[position]} + alignment - 1) & ~u64{alignment - 1};
        const std::optional<GapChoice> choice =
            rounded > std::numeric_limits<u32>::max()
                ? std::nullopt
                : tightest_gap(gaps, static_cast<u32>(rounded), alignment);
        if (!choice) {
            return std::unexpected(no_gap_error(tile, rounded, description, gaps));
        }
        const u64 end = choice->base + rounded;
        if (end > std::numeric_limits<u32>::max()) {
            return std::unexpected(RuntimeError(fmt::format("{} placement overflow", description)));
        }
        // Placements are stored by input position, so the result follows the order of sizes even
        // though placement went largest first.
        gaps[choice->gap].first = static_cast<u32>(end);
        placements[position] = {choice->base, static_cast<u32>(end)};
    }
    return placements;
}

std::expected<PackedObjects, RuntimeError> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
    VEK_TRY_ASSIGN(auto regions, data_regions_for_tile(allocation_ranges, runtime_end,
                                                       allow_interleaved, additional_reserved));
    return pack_objects_in_gaps(tile, objects, std::move(regions), "static data");
}

std::expected<PackedExecutableObjects, RuntimeError> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available) {
    VEK_TRY_ASSIGN(auto regions, executable_regions_for_tile(allocation_ranges, runtime_end,
                                                             additional_reserved));
    // Caller-offered gaps are appended unchanged after the computed ones, so when leftovers are
    // equal a computed gap wins.
    regions.insert(regions.end(), additional_available.begin(), additional_available.end());
    VEK_TRY_ASSIGN(PackedObjects packed,
                   pack_objects_in_gaps(tile, objects, std::move(regions), "static executable"));
    constexpr u32 ELEMENT = vek_package::TILE_MEMORY_ELEMENT_SIZE;
    std::vector<AddressRange> elements;
    elements.reserve(packed.used.size());
    for (const auto& [start, end] : packed.used) {
        // Widens each used range to element boundaries; with 16 KiB elements, 0x4C018..0x4C118
        // becomes 0x4C000..0x50000. placement::align_up clamps at the u32 maximum before masking,
        // so an end near the top does not wrap.
        elements.emplace_back(align_down(start, ELEMENT), placement::align_up(end, ELEMENT));
    }
    return PackedExecutableObjects{std::move(packed.relocations), std::move(packed.used),
                                   merge_address_ranges(std::move(elements))};
}

}  // namespace vek_runtime
