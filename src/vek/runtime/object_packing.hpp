#pragma once

#include <expected>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// Objects keyed by their current start, mapped to their placed start, and the coalesced placed
// ranges.
struct PackedObjects {
    std::map<u32, u32> relocations;
    std::vector<AddressRange> used;
    friend bool operator==(const PackedObjects&, const PackedObjects&) = default;
};

struct PackedExecutableObjects {
    std::map<u32, u32> relocations;
    std::vector<AddressRange> used;
    // The used ranges widened to whole 16 KiB elements; data must stay out of them.
    std::vector<AddressRange> elements;
    friend bool operator==(const PackedExecutableObjects&,
                           const PackedExecutableObjects&) = default;
};

// Largest object first, each into the gap it leaves the least of, 8-byte aligned.
std::expected<PackedObjects, RuntimeError> pack_objects_in_gaps(
    u16 tile, std::span<const AddressRange> objects, std::vector<AddressRange> gaps,
    std::string_view description);

// One placed range per size, in the order of `sizes`; sizes are rounded up to `alignment`.
std::expected<std::vector<AddressRange>, RuntimeError> pack_sized_objects_in_gaps(
    u16 tile, std::span<const u32> sizes, std::vector<AddressRange> gaps, u32 alignment,
    std::string_view description);

std::expected<PackedObjects, RuntimeError> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved);

// `additional_available` ranges are offered as extra gaps as they are, after the computed ones.
std::expected<PackedExecutableObjects, RuntimeError> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available);

}  // namespace vek_runtime
