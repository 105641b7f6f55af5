/*
 * Works out which parts of a tile's memory are free for static data or executable code, and picks
 * bases within them. An AddressSpace collects reserved ranges inside fixed bounds and sweeps them
 * into sorted free regions. The data and executable region functions reserve the launch header and
 * the runtime, plus the interleaved window and the caller's ranges where needed, and the base
 * pickers search the regions that remain. The helpers for aligning, overlap tests, merging and
 * subtracting all work on half-open [start, end) pairs of u32.
 */
#include "vek/runtime/placement/address_space.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vek/package/memory_map.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

using namespace vek_package;

namespace {

// The first memory element, which holds the launch header; executable placement gives it its own
// region below.
constexpr AddressRange LAUNCH_ELEMENT{TILE_MEMORY_BASE,
                                      TILE_MEMORY_BASE + TILE_MEMORY_ELEMENT_SIZE};

bool is_power_of_two(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Sum of the lengths and the longest one.
std::pair<u64, u32> capacity_of(std::span<const AddressRange> regions) {
    u64 total = 0;
    u32 largest = 0;
    for (const auto& [start, end] : regions) {
        // Lengths are taken as end - start. Regions built by free_regions always have start below
        // end.
        total += end - start;
        largest = std::max(largest, end - start);
    }
    return {total, largest};
}

}  // namespace

namespace placement {

void AddressSpace::reserve(AddressRange range) {
    // Empty and inverted ranges are dropped, so a reservation such as {RUNTIME_MINIMUM_END,
    // runtime_end} with a smaller runtime_end reserves nothing.
    if (range.first < range.second) {
        reserved_.push_back(range);
    }
}

std::vector<AddressRange> AddressSpace::free_regions(u32 granularity) const {
    VEK_INVARIANT(is_power_of_two(granularity), "free-region granularity must be a power of two");
    std::vector<AddressRange> widened;
    widened.reserve(reserved_.size());
    for (const auto& [start, end] : reserved_) {
        // Each reservation is widened outward to granularity boundaries, so a free region never
        // shares a granule with a reserved byte. Example with granularity 0x4000: 0x60080..0x60100
        // becomes 0x60000..0x64000.
        widened.emplace_back(vek_runtime::align_down(start, granularity),
                             align_up(end, granularity));
    }
    std::sort(widened.begin(), widened.end());

    std::vector<AddressRange> free;
    // The sweep starts at the lower bound rounded up, so every free region begins on a granule
    // boundary.
    u32 cursor = align_up(bounds_.first, granularity);
    for (const auto& [start, end] : widened) {
        // Skips reservations already behind the cursor and those starting at or past the upper
        // bound. Because the input is sorted, overlapping reservations only need the cursor moved
        // forward.
        if (cursor >= end || start >= bounds_.second) {
            continue;
        }
        if (cursor < start) {
            free.emplace_back(cursor, std::min(start, bounds_.second));
        }
        cursor = std::max(cursor, end);
    }
    // The tail runs up to the upper bound as given, so the last region can end off a granule
    // boundary.
    if (cursor < bounds_.second) {
        free.emplace_back(cursor, bounds_.second);
    }
    return free;
}

u32 align_up(u32 value, u32 alignment) {
    // Adds in 64 bits and clamps at the u32 maximum before masking, so a value near the top does
    // not wrap to 0. For example, 0xFFFFFFF1 with alignment 0x10 gives 0xFFFFFFF0.
    const u64 sum = std::min<u64>(u64{value} + (alignment - 1), std::numeric_limits<u32>::max());
    return static_cast<u32>(sum) & ~(alignment - 1);
}

}  // namespace placement

u32 align_up(u32 value, u32 alignment) {
    // The sum is a u32, so near the top it wraps modulo 2^32, unlike placement::align_up. The mask
    // needs a power-of-two alignment.
    return (value + (alignment - 1)) & ~(alignment - 1);
}

u32 align_down(u32 value, u32 alignment) {
    return value & ~(alignment - 1);
}

bool ranges_overlap(u32 left_start, u32 left_end, u32 right_start, u32 right_end) {
    // Ranges are half-open, so ranges that only touch, such as [0, 4) and [4, 8), do not overlap.
    return left_start < right_end && right_start < left_end;
}

std::expected<AddressRange, RuntimeError> allocation_range(
    const vek_compiler::Allocation& allocation) {
    // Summed in 64 bits so that an end beyond the u32 range is reported instead of wrapping; an
    // end of exactly the u32 maximum is accepted.
    const u64 end = u64{allocation.address} + allocation.size;
    if (end > std::numeric_limits<u32>::max()) {
        return std::unexpected(RuntimeError("allocation address overflow"));
    }
    return AddressRange{allocation.address, static_cast<u32>(end)};
}

std::vector<AddressRange> merge_address_ranges(std::vector<AddressRange> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<AddressRange> merged;
    merged.reserve(ranges.size());
    for (const AddressRange& range : ranges) {
        // After sorting, each range only needs comparing with the last merged one. Empty and
        // inverted ranges are dropped.
        if (range.first >= range.second) {
            continue;
        }
        // Using >= merges touching ranges as well: [0, 4) and [4, 8) become [0, 8).
        if (!merged.empty() && merged.back().second >= range.first) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::vector<AddressRange> subtract_address_range(std::span<const AddressRange> regions,
                                                 AddressRange reserved) {
    const auto [rs, re] = reserved;
    std::vector<AddressRange> out;
    for (const auto& [a, b] : regions) {
        // Regions that miss the reserved range are kept whole; the others keep their parts below
        // and above it. Example: [0, 10) minus [3, 6) gives [0, 3) and [6, 10).
        if (!ranges_overlap(a, b, rs, re)) {
            out.emplace_back(a, b);
            continue;
        }
        if (a < rs) {
            out.emplace_back(a, std::min(rs, b));
        }
        if (re < b) {
            out.emplace_back(std::max(re, a), b);
        }
    }
    return out;
}

std::vector<AddressRange> static_placement_ranges(std::span<const AddressRange> reserved,
                                                  std::span<const AddressRange> graph_allocations) {
    std::vector<AddressRange> ranges(reserved.begin(), reserved.end());
    for (const auto& [start, end] : graph_allocations) {
        // Only allocations that intersect the interleaved window join the reserved ranges in the
        // merged result.
        if (start < VEK21_INTERLEAVED_MEMORY_LIMIT && end > VEK21_INTERLEAVED_MEMORY_BASE) {
            ranges.emplace_back(start, end);
        }
    }
    return merge_address_ranges(std::move(ranges));
}

std::expected<std::vector<AddressRange>, RuntimeError> data_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, u32 runtime_end, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
    // Data may go anywhere between the tile memory base and the placement limit that is not
    // reserved.
    placement::AddressSpace space({TILE_MEMORY_BASE, PLACEMENT_MEMORY_LIMIT});
    space.reserve({TILE_MEMORY_BASE, LAUNCH_HEADER_END});
    space.reserve({RUNTIME_BASE, RUNTIME_MINIMUM_END});
    space.reserve({RUNTIME_MINIMUM_END, runtime_end});
    if (!allow_interleaved) {
        space.reserve({VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT});
    }
    space.reserve_all(allocation_ranges);
    space.reserve_all(additional_reserved);
    // Granularity 1 keeps data regions byte-exact.
    return space.free_regions(1);
}

std::expected<std::vector<AddressRange>, RuntimeError> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, u32 runtime_end,
    std::span<const AddressRange> additional_reserved) {
    placement::AddressSpace space({LAUNCH_HEADER_END, VEK21_INTERLEAVED_MEMORY_BASE});
    space.reserve({TILE_MEMORY_BASE, LAUNCH_HEADER_END});
    space.reserve({RUNTIME_BASE, RUNTIME_MINIMUM_END});
    space.reserve({VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT});
    space.reserve({RUNTIME_MINIMUM_END, runtime_end});
    space.reserve_all(allocation_ranges);
    space.reserve_all(additional_reserved);

    std::vector<AddressRange> regions;
    // With element granularity, every reservation blocks its whole element. Each free element
    // becomes its own region ending VEK21_SUPERVISOR_FETCH_LOOKAHEAD bytes short of the element's
    // end, so no object spans two elements or uses an element's last bytes.
    for (const auto& [start, end] : space.free_regions(TILE_MEMORY_ELEMENT_SIZE)) {
        for (u32 element = start; element < end; element += TILE_MEMORY_ELEMENT_SIZE) {
            regions.emplace_back(
                element, element + TILE_MEMORY_ELEMENT_SIZE - VEK21_SUPERVISOR_FETCH_LOOKAHEAD);
        }
    }

    // Code may share the launch element with the header, but not with data.
    const auto touches_launch_element = [](std::span<const AddressRange> ranges) {
        return std::any_of(ranges.begin(), ranges.end(), [](const AddressRange& r) {
            return r.first < r.second &&
                   ranges_overlap(r.first, r.second, LAUNCH_ELEMENT.first, LAUNCH_ELEMENT.second);
        });
    };
    // The part of the launch element after the header is offered as its own region, ending the
    // same lookahead short, but only when no allocation or extra reservation touches that element.
    if (!touches_launch_element(allocation_ranges) &&
        !touches_launch_element(additional_reserved)) {
        regions.emplace_back(LAUNCH_HEADER_END,
                             LAUNCH_ELEMENT.second - VEK21_SUPERVISOR_FETCH_LOOKAHEAD);
    }
    // Sorted by start because the launch region was appended last; the first-fit search in
    // executable_region_base_for_tile then picks the lowest fitting address.
    std::sort(regions.begin(), regions.end());
    return regions;
}

std::expected<u32, RuntimeError> data_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end, u32 required_size,
    u32 alignment, std::span<const AddressRange> additional_reserved) {
    if (required_size == 0 || !is_power_of_two(alignment)) {
        return std::unexpected(
            RuntimeError("data region size must be nonzero and alignment must be a power of two"));
    }
    // allow_interleaved is true here, so the interleaved window is not reserved for this search.
    VEK_TRY_ASSIGN(const auto regions, data_regions_for_tile(allocation_ranges, runtime_end, true,
                                                             additional_reserved));
    std::optional<std::pair<u64, u32>> best;  // (slack, base)
    for (const auto& [start, end] : regions) {
        const u64 base = (u64{start} + alignment - 1) & ~u64{alignment - 1};
        const u64 used_end = base + required_size;
        if (used_end > end) {
            continue;
        }
        const u64 slack = end - used_end;
        // Best fit by slack, where strict less-than keeps the lowest region among equals. Example:
        // 0x100 bytes aligned to 0x10, in regions [0x1008, 0x1200) and [0x2000, 0x2100), gives
        // slack 0xF0 at base 0x1010 and 0 at 0x2000, so 0x2000 wins.
        if (!best || slack < best->first) {
            best = std::pair{slack, static_cast<u32>(base)};
        }
    }
    if (!best) {
        const auto [free, largest] = capacity_of(regions);
        return std::unexpected(RuntimeError(fmt::format(
            "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
            "{}-byte largest gap",
            required_size, tile, free, largest)));
    }
    return best->second;
}

std::expected<u32, RuntimeError> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::optional<u16> tile, u32 runtime_end,
    u32 required_size, std::span<const AddressRange> additional_reserved) {
    VEK_TRY_ASSIGN(const auto regions, executable_regions_for_tile(allocation_ranges, runtime_end,
                                                                   additional_reserved));
    // Rounded up to a multiple of 8 in 64 bits; for example, 13 becomes 16.
    const u64 rounded = (u64{required_size} + 7) & ~u64{7};
    for (const auto& [start, end] : regions) {
        // This is first fit, not best fit: it returns the start of the lowest region long enough,
        // without aligning that start.
        if (end - start >= rounded) {
            return start;
        }
    }
    const auto [free, largest] = capacity_of(regions);
    // Without a tile the message says "common"; executable_region_base always passes no tile.
    const std::string where = tile ? fmt::format("tile {} ", *tile) : std::string("common ");
    return std::unexpected(RuntimeError(
        fmt::format("no {}tile-memory interval can hold {} bytes of executable code: {} executable "
                    "bytes free, {}-byte largest gap",
                    where, rounded, free, largest)));
}

std::expected<u32, RuntimeError> executable_region_base(const ExecutableGraph& graph,
                                                        u32 runtime_end, u32 required_size) {
    std::vector<AddressRange> ranges;
    ranges.reserve(graph.schedule.allocations.size());
    // Every allocation in the schedule is reserved together, whatever its tile, so the returned
    // base is free against all of them. An allocation whose end overflows u32 ends the search with
    // its error.
    for (const vek_compiler::Allocation& allocation : graph.schedule.allocations.values()) {
        VEK_TRY_ASSIGN(const AddressRange range, allocation_range(allocation));
        ranges.push_back(range);
    }
    return executable_region_base_for_tile(ranges, std::nullopt, runtime_end, required_size, {});
}

}  // namespace vek_runtime
