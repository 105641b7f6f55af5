#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime {

using namespace vek;

// A half-open byte range [first, second); empty when first >= second.
using AddressRange = std::pair<u32, u32>;

// The launch header [0x4C000, 0x4C018) is never placed into.
inline constexpr u32 LAUNCH_HEADER_END = 0x4C018;
inline constexpr u32 RUNTIME_BASE = 0x50000;
inline constexpr u32 RUNTIME_MINIMUM_END = 0x58000;
// The last 0x450 bytes of SRAM are never placed into.
inline constexpr u32 PLACEMENT_MEMORY_LIMIT = 0xE7BB0;

namespace placement {

// Collects reservations inside `bounds` and answers the free intervals between them.
class AddressSpace {
  public:
    explicit AddressSpace(AddressRange bounds) : bounds_(bounds) {}

    // Empty ranges are ignored.
    void reserve(AddressRange range);

    template <class Ranges>
    void reserve_all(const Ranges& ranges) {
        for (const auto& [start, end] : ranges) {
            reserve(AddressRange{start, end});
        }
    }

    // Ascending, disjoint free intervals; reservations are widened outward to `granularity` (a
    // power of two) and clipped to the bounds.
    std::vector<AddressRange> free_regions(u32 granularity) const;

    AddressRange bounds() const { return bounds_; }
    const std::vector<AddressRange>& reserved() const { return reserved_; }

  private:
    AddressRange bounds_;
    std::vector<AddressRange> reserved_;
};

// Rounds up to a power of two, clamping at the largest representable multiple instead of
// wrapping.
u32 align_up(u32 value, u32 alignment);

}  // namespace placement

// `alignment` is a nonzero power of two and the result fits in 32 bits.
u32 align_up(u32 value, u32 alignment);
u32 align_down(u32 value, u32 alignment);

// Touching ranges do not overlap.
bool ranges_overlap(u32 left_start, u32 left_end, u32 right_start, u32 right_end);

std::expected<AddressRange, RuntimeError> allocation_range(
    const vek_compiler::Allocation& allocation);

// Sorted and coalesced (touching ranges join); empty ranges are dropped.
std::vector<AddressRange> merge_address_ranges(std::vector<AddressRange> ranges);

std::vector<AddressRange> subtract_address_range(std::span<const AddressRange> regions,
                                                 AddressRange reserved);

// The reservations plus the allocations touching interleaved memory, which placement treats as
// fixed.
std::vector<AddressRange> static_placement_ranges(std::span<const AddressRange> reserved,
                                                  std::span<const AddressRange> graph_allocations);

std::expected<std::vector<AddressRange>, RuntimeError> data_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, u32 runtime_end, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved);

// Each region lies in one 16 KiB element and stops short of the element's fetch guard.
std::expected<std::vector<AddressRange>, RuntimeError> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, u32 runtime_end,
    std::span<const AddressRange> additional_reserved);

// Best fit over the data regions (interleaved memory allowed).
std::expected<u32, RuntimeError> data_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end, u32 required_size,
    u32 alignment, std::span<const AddressRange> additional_reserved);

// First fit over the executable regions; `tile` only names the tile in the error.
std::expected<u32, RuntimeError> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::optional<u16> tile, u32 runtime_end,
    u32 required_size, std::span<const AddressRange> additional_reserved);

// A code base free on every tile of the graph.
std::expected<u32, RuntimeError> executable_region_base(const ExecutableGraph& graph,
                                                        u32 runtime_end, u32 required_size);

}  // namespace vek_runtime
