#pragma once

#include <algorithm>
#include <compare>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// The other side of a relation: a span of another allocation, or a span that never moves.
struct MemoryElementNeighbor {
    struct Allocation {
        word index = 0;
        u32 offset = 0;
        u32 bytes = 0;
        friend auto operator<=>(const Allocation&, const Allocation&) = default;
    };
    struct Fixed {
        u32 address = 0;
        u32 bytes = 0;
        friend auto operator<=>(const Fixed&, const Fixed&) = default;
    };

    // Every Allocation orders before every Fixed.
    std::variant<Allocation, Fixed> value;
    friend auto operator<=>(const MemoryElementNeighbor&, const MemoryElementNeighbor&) = default;
};

// The own span (relative to the allocation's address) and the neighbour span share no element.
struct MemoryElementRelation {
    u32 own_offset = 0;
    u32 own_bytes = 0;
    MemoryElementNeighbor neighbor;
    friend auto operator<=>(const MemoryElementRelation&, const MemoryElementRelation&) = default;
};

// Two spans of one allocation that need distinct elements; (first_offset, first_bytes) is never
// greater than (second_offset, second_bytes).
struct MemoryElementSelfSeparation {
    u32 first_offset = 0;
    u32 first_bytes = 0;
    u32 second_offset = 0;
    u32 second_bytes = 0;
    friend auto operator<=>(const MemoryElementSelfSeparation&,
                            const MemoryElementSelfSeparation&) = default;
};

// Kernel memory constraints in a form that survives moving allocations; keyed by allocation
// index. Every list is sorted and free of duplicates. Only looked up, never iterated in an order
// that shows, so the tables are open-addressing ones: millions of operands go through them.
struct RelocationMemoryConstraints {
    absl::flat_hash_map<word, std::vector<MemoryElementRelation>> relations;
    absl::flat_hash_map<word, std::vector<MemoryElementSelfSeparation>> self_separations;
    absl::flat_hash_set<word> required_interleaved;
    // Per allocation index, the largest end offset any kernel operand reaches (0: none); may pass
    // the allocation's end. Dense, because every pass over the allocations reads it in order.
    std::vector<u32> access_extents;

    // The recorded extent, never less than `size`.
    u32 access_extent(word allocation_index, u32 size) const {
        return allocation_index < access_extents.size()
                   ? std::max(access_extents[allocation_index], size)
                   : size;
    }
    // Widens the recorded extent of `allocation_index` to at least `end`.
    void record_access_extent(word allocation_index, u32 end);

    friend bool operator==(const RelocationMemoryConstraints&,
                           const RelocationMemoryConstraints&) = default;
};

// Errors when a span is empty or leaves SRAM.
std::expected<bool, RuntimeError> memory_spans_share_effective_element(u32 first_address,
                                                                       u32 first_bytes,
                                                                       u32 second_address,
                                                                       u32 second_bytes);

// Every non-empty range widened to whole elements, merged.
std::expected<std::vector<AddressRange>, RuntimeError> effective_element_reservations(
    std::span<const AddressRange> ranges);

std::expected<void, RuntimeError> validate_data_element_separation(
    u16 tile, std::string_view description, std::span<const AddressRange> data_ranges,
    std::span<const AddressRange> executable_elements);

// `static_ranges` holds one list per tile.
std::expected<void, RuntimeError> validate_kernel_accesses_against_static_data(
    const vek_compiler::ResolvedKernelMemoryConstraints& constraints,
    std::span<const std::vector<AddressRange>> static_ranges);

bool allocation_requires_interleaved(const vek_compiler::Allocation& allocation);

// What `relocation_memory_constraints` keeps. Every check runs either way, so the same first
// error is met; a caller that only widens footprints need not hold millions of relations.
enum class RelocationRecord : u8 { All, AccessExtentsOnly };

std::expected<RelocationMemoryConstraints, RuntimeError> relocation_memory_constraints(
    const ExecutableGraph& graph, const vek_compiler::ResolvedKernelMemoryConstraints& resolved,
    RelocationRecord record = RelocationRecord::All);

// The start addresses (merged ranges) at which an allocation would break one of its
// self-separations, over every aligned start of every arena that leaves room for
// `access_extent` bytes. `alignment` is a power of two.
std::expected<std::vector<AddressRange>, RuntimeError> self_separation_forbidden_starts(
    std::span<const MemoryElementSelfSeparation> separations, u32 access_extent,
    std::span<const vek_compiler::MemoryArena> arenas, u32 alignment);

// The same answer by examining every aligned start one by one; the yardstick of the above.
std::expected<std::vector<AddressRange>, RuntimeError> self_separation_forbidden_starts_by_walk(
    std::span<const MemoryElementSelfSeparation> separations, u32 access_extent,
    std::span<const vek_compiler::MemoryArena> arenas, u32 alignment);

}  // namespace vek_runtime

template <>
struct std::hash<vek_runtime::MemoryElementSelfSeparation> {
    std::size_t operator()(const vek_runtime::MemoryElementSelfSeparation& s) const noexcept;
};
