/*
 * Derives, validates and searches the memory-element constraints that decide where a tile's
 * allocations may be moved. relocation_memory_constraints resolves each kernel operand against the
 * schedule's allocations. It records how far into each allocation kernels reach, which allocations
 * must stay in interleaved memory, which operand pairs across allocations or against fixed
 * addresses must stay on distinct memory elements, and which pairs inside one allocation must do
 * so. The self-separation searches turn one allocation's separations into ranges of aligned
 * starts, within given arenas, that would put a pair on one element. Standalone validators check
 * data ranges against executable elements and kernel operands against static runtime data.
 */
#include "vek/runtime/relocation_constraints.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vek/package/memory_element.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::MemoryArena;
using vek_compiler::ResolvedKernelMemoryConstraints;
using vek_compiler::ResolvedMemoryOperand;
using namespace vek_package;

namespace {

constexpr u32 U32_MAX = std::numeric_limits<u32>::max();

// Clamps at U32_MAX instead of wrapping, so an oversized sum stays at the top of the address
// space.
u32 saturating_add(u32 a, u32 b) {
    return a > U32_MAX - b ? U32_MAX : a + b;
}

// Returns nothing when a + b would wrap; the test a > U32_MAX - b cannot itself overflow.
std::optional<u32> checked_add(u32 a, u32 b) {
    if (a > U32_MAX - b) {
        return std::nullopt;
    }
    return a + b;
}

// An operand after resolution: an allocation and an offset into it, or a fixed address.
struct Endpoint {
    // When set, this holds the allocation index and offset_or_address is an offset into that
    // allocation; when empty, offset_or_address is an absolute address.
    std::optional<word> allocation;
    u32 offset_or_address = 0;
    u32 bytes = 0;
};

// Checks an allocation operand in order: valid index, same tile as the allocation, base at or
// above the allocation, non-empty with its base inside the allocation, and an end that does not
// wrap. Example: an allocation at 0x1000 of size 0x100 and an operand at 0x1040 of 0x20 bytes give
// offset 0x40 and an extent of 0x60. Every successful call raises the allocation's access extent,
// whichever constraint asked for it.
std::expected<Endpoint, RuntimeError> resolve_endpoint(std::span<const Allocation> allocations,
                                                       const ResolvedMemoryOperand& operand,
                                                       RelocationMemoryConstraints& constraints) {
    // Fixed operands pass through unchecked here; the callers judge them against memory elements
    // or the interleaved window.
    if (!operand.allocation) {
        return Endpoint{std::nullopt, operand.address, operand.bytes};
    }
    const word index = *operand.allocation;
    if (index >= allocations.size()) {
        return std::unexpected(
            RuntimeError("resolved kernel memory constraint has an invalid allocation index"));
    }
    const Allocation& allocation = allocations[index];
    if (operand.tile != allocation.tile) {
        return std::unexpected(RuntimeError("resolved kernel memory constraint changes tiles"));
    }
    if (operand.address < allocation.address) {
        return std::unexpected(
            RuntimeError("resolved kernel operand precedes its owning allocation"));
    }
    const u32 offset = operand.address - allocation.address;
    if (operand.bytes == 0 || offset >= allocation.size) {
        return std::unexpected(
            RuntimeError("resolved kernel operand base lies outside its owning allocation"));
    }
    const std::optional<u32> access_end = checked_add(offset, operand.bytes);
    if (!access_end) {
        return std::unexpected(RuntimeError("resolved kernel operand access span overflows"));
    }
    constraints.record_access_extent(index, *access_end);
    return Endpoint{index, offset, operand.bytes};
}

// An allocation operand must begin exactly at its allocation and, at the allocation's current
// address, lie wholly inside the interleaved window; when `keep` is set, the allocation is then
// recorded as requiring interleaved memory. A fixed operand needs its base below the limit and its
// end at or below it, and adds no constraint. Validation runs whether or not `keep` is set.
std::expected<void, RuntimeError> add_class_constraint(std::span<const Allocation> allocations,
                                                       const ResolvedMemoryOperand& operand,
                                                       RelocationMemoryConstraints& constraints,
                                                       bool keep) {
    VEK_TRY_ASSIGN(const Endpoint endpoint, resolve_endpoint(allocations, operand, constraints));
    if (endpoint.allocation) {
        if (endpoint.offset_or_address != 0) {
            return std::unexpected(
                RuntimeError("interleaved kernel operand is not allocation-aligned"));
        }
        // The absolute address is checked, so the allocation's present placement must already
        // satisfy the class.
        const std::optional<u32> end = checked_add(operand.address, operand.bytes);
        if (!end) {
            return std::unexpected(RuntimeError("interleaved kernel allocation address overflow"));
        }
        if (operand.address >= VEK21_INTERLEAVED_MEMORY_BASE &&
            *end <= VEK21_INTERLEAVED_MEMORY_LIMIT) {
            if (keep) {
                constraints.required_interleaved.insert(*endpoint.allocation);
            }
            return {};
        }
        return std::unexpected(
            RuntimeError("kernel allocation is outside required interleaved memory"));
    }
    const std::optional<u32> end = checked_add(operand.address, operand.bytes);
    if (!end) {
        return std::unexpected(RuntimeError("fixed interleaved operand span overflow"));
    }
    if (operand.address >= VEK21_INTERLEAVED_MEMORY_BASE &&
        operand.address < VEK21_INTERLEAVED_MEMORY_LIMIT &&
        *end <= VEK21_INTERLEAVED_MEMORY_LIMIT) {
        return {};
    }
    return std::unexpected(RuntimeError("fixed kernel operand is outside interleaved memory"));
}

// Records that two same-tile operands must occupy distinct memory elements, in a form that matches
// how each can move. Two allocations get mirrored relations, one allocation gets a
// self-separation, and an allocation against a fixed address gets a fixed neighbour. Two fixed
// operands are only checked at once.
std::expected<void, RuntimeError> add_separation(std::span<const Allocation> allocations,
                                                 const ResolvedMemoryOperand& first_operand,
                                                 const ResolvedMemoryOperand& second_operand,
                                                 RelocationMemoryConstraints& constraints,
                                                 bool keep) {
    if (first_operand.tile != second_operand.tile) {
        return std::unexpected(
            RuntimeError("one kernel memory-element constraint spans multiple tiles"));
    }
    VEK_TRY_ASSIGN(const Endpoint first, resolve_endpoint(allocations, first_operand, constraints));
    VEK_TRY_ASSIGN(const Endpoint second,
                   resolve_endpoint(allocations, second_operand, constraints));
    using Neighbor = MemoryElementNeighbor;

    if (first.allocation && second.allocation) {
        const word a = *first.allocation;
        const word b = *second.allocation;
        // Distinct allocations: each gets a relation naming the other's index, offset and size, so
        // either side can be checked when it moves alone.
        if (a != b) {
            if (!keep) {
                return {};
            }
            constraints.relations[a].push_back(
                {first.offset_or_address, first.bytes,
                 Neighbor{Neighbor::Allocation{b, second.offset_or_address, second.bytes}}});
            constraints.relations[b].push_back(
                {second.offset_or_address, second.bytes,
                 Neighbor{Neighbor::Allocation{a, first.offset_or_address, first.bytes}}});
            return {};
        }
        // Same allocation: the pair moves together, so it must already be apart at the current
        // base. The sum saturates rather than wrapping to a low address.
        const u32 base = allocations[a].address;
        VEK_TRY_ASSIGN(const bool shared,
                       memory_spans_share_effective_element(
                           saturating_add(base, first.offset_or_address), first.bytes,
                           saturating_add(base, second.offset_or_address), second.bytes));
        if (shared) {
            return std::unexpected(
                RuntimeError("two operands in one allocation require distinct memory elements"));
        }
        MemoryElementSelfSeparation separation{first.offset_or_address, first.bytes,
                                               second.offset_or_address, second.bytes};
        // Puts the smaller (offset, bytes) pair first, so the same two operands given in either
        // order produce equal entries that sort_unique then merges.
        if (std::pair{separation.second_offset, separation.second_bytes} <
            std::pair{separation.first_offset, separation.first_bytes}) {
            separation = {separation.second_offset, separation.second_bytes,
                          separation.first_offset, separation.first_bytes};
        }
        if (keep) {
            constraints.self_separations[a].push_back(separation);
        }
        return {};
    }
    // One side is fixed: only the allocation side can move, so the constraint is kept on that
    // allocation with the fixed address and size as its neighbour.
    if (first.allocation || second.allocation) {
        const Endpoint& own = first.allocation ? first : second;
        const Endpoint& fixed = first.allocation ? second : first;
        if (!keep) {
            return {};
        }
        constraints.relations[*own.allocation].push_back(
            {own.offset_or_address, own.bytes,
             Neighbor{Neighbor::Fixed{fixed.offset_or_address, fixed.bytes}}});
        return {};
    }
    // Two fixed operands never move, so they are checked once and leave no constraint.
    VEK_TRY_ASSIGN(const bool shared,
                   memory_spans_share_effective_element(first.offset_or_address, first.bytes,
                                                        second.offset_or_address, second.bytes));
    if (shared) {
        return std::unexpected(
            RuntimeError("fixed kernel operands require distinct memory elements"));
    }
    return {};
}

// Leaves each list ordered and free of duplicates, whatever order the constraints arrived in.
template <class T>
void sort_unique(std::vector<T>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Zero is excluded explicitly because 0 & (0 - 1) is 0.
bool is_power_of_two(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// How one aligned start fares against the separations, examined in order.
enum class StartVerdict { Allowed, Forbidden };

// The verdict at `start`, and the number of bytes above `start` over which it cannot change:
// every operand span keeps its first and last element until one of them crosses a boundary.
std::expected<std::pair<StartVerdict, u64>, RuntimeError> judge_start(
    std::span<const MemoryElementSelfSeparation> separations, u32 start) {
    // Stays at max only when no span was examined, that is, with no separations, so the verdict
    // then holds for every start.
    u64 stable = std::numeric_limits<u64>::max();
    const auto steady_for = [&](u32 address, u32 bytes) {
        const u32 last = address + bytes - 1;  // the span lies in SRAM here
        // This is the distance from the address to the end of its element; moving start by less
        // keeps that byte in the same element. Example: an element ending at 0x2000 and a byte at
        // 0x1f00 allow 0x100 bytes.
        stable = std::min<u64>(stable, vek21_effective_memory_element(address)->end - address);
        stable = std::min<u64>(stable, vek21_effective_memory_element(last)->end - last);
    };
    // Stops at the first pair that shares an element. That pair alone keeps the start forbidden,
    // so `stable` only needs to cover the spans examined up to it.
    for (const MemoryElementSelfSeparation& s : separations) {
        const std::optional<u32> first = checked_add(start, s.first_offset);
        if (!first) {
            return std::unexpected(RuntimeError("self-separation first operand address overflow"));
        }
        const std::optional<u32> second = checked_add(start, s.second_offset);
        if (!second) {
            return std::unexpected(RuntimeError("self-separation second operand address overflow"));
        }
        VEK_TRY_ASSIGN(const bool shared, memory_spans_share_effective_element(
                                              *first, s.first_bytes, *second, s.second_bytes));
        // Runs only after the element check has succeeded, which the element lookups in steady_for
        // rely on.
        steady_for(*first, s.first_bytes);
        steady_for(*second, s.second_bytes);
        if (shared) {
            return std::pair{StartVerdict::Forbidden, stable};
        }
    }
    return std::pair{StartVerdict::Allowed, stable};
}

// The aligned starts of `arena` that leave room for `access_extent` bytes: [first, last], both
// aligned.
std::optional<std::pair<u64, u64>> arena_starts(const MemoryArena& arena, u32 access_extent,
                                                u32 alignment) {
    // Guards the subtraction below from wrapping when the arena's limit is below the extent.
    if (arena.limit < access_extent) {
        return std::nullopt;
    }
    // The highest aligned start that still leaves access_extent bytes below the limit. Example:
    // limit 0x2000, extent 0x100 and alignment 0x40 give 0x1f00, and a base of 0x1003 gives a
    // first start of 0x1040.
    const u64 last = align_down(arena.limit - access_extent, alignment);
    // Rounded up in 64 bits so that a base near U32_MAX cannot wrap to a small start.
    const u64 first = (u64{arena.base} + alignment - 1) & ~u64{alignment - 1};
    // The arena is too small to hold even one aligned start.
    if (first > last) {
        return std::nullopt;
    }
    return std::pair{first, last};
}

}  // namespace

// Grows the vector with zero extents for indices not seen before and keeps the largest end offset
// recorded for each allocation.
void RelocationMemoryConstraints::record_access_extent(word allocation_index, u32 end) {
    if (allocation_index >= access_extents.size()) {
        access_extents.resize(allocation_index + 1, 0);
    }
    access_extents[allocation_index] = std::max(access_extents[allocation_index], end);
}

// Converts each span to its range of effective element indices and tests the two ranges for
// overlap. Example: elements 2..3 and 3..5 share element 3, while 2..3 and 4..5 do not. A span
// outside tile SRAM is an error rather than false.
std::expected<bool, RuntimeError> memory_spans_share_effective_element(u32 first_address,
                                                                       u32 first_bytes,
                                                                       u32 second_address,
                                                                       u32 second_bytes) {
    const auto first = vek21_effective_memory_element_indices(first_address, first_bytes);
    if (!first) {
        return std::unexpected(RuntimeError("first kernel operand span is outside tile SRAM"));
    }
    const auto second = vek21_effective_memory_element_indices(second_address, second_bytes);
    if (!second) {
        return std::unexpected(RuntimeError("second kernel operand span is outside tile SRAM"));
    }
    return first->first <= second->second && second->first <= first->second;
}

// Widens each non-empty range outward to the boundaries of the elements it touches, then merges
// the results. Empty or inverted ranges are skipped.
std::expected<std::vector<AddressRange>, RuntimeError> effective_element_reservations(
    std::span<const AddressRange> ranges) {
    std::vector<AddressRange> widened;
    for (const auto& [start, end] : ranges) {
        if (start >= end) {
            continue;
        }
        const auto elements = vek21_effective_memory_elements(start, end - start);
        if (!elements) {
            return std::unexpected(RuntimeError(fmt::format(
                "executable memory range 0x{:x}..0x{:x} is outside tile SRAM", start, end)));
        }
        widened.emplace_back(elements->front().start, elements->back().end);
    }
    return merge_address_ranges(std::move(widened));
}

// Fails on the first data range that overlaps any executable element and names both ranges; every
// data range is compared with every element.
std::expected<void, RuntimeError> validate_data_element_separation(
    u16 tile, std::string_view description, std::span<const AddressRange> data_ranges,
    std::span<const AddressRange> executable_elements) {
    for (const auto& [start, end] : data_ranges) {
        for (const auto& [element_start, element_end] : executable_elements) {
            if (ranges_overlap(start, end, element_start, element_end)) {
                return std::unexpected(RuntimeError(
                    fmt::format("{} on tile {} at 0x{:x}..0x{:x} shares executable memory element "
                                "0x{:x}..0x{:x}",
                                description, tile, start, end, element_start, element_end)));
            }
        }
    }
    return {};
}

// Computes each operand's end without wrapping and compares the operand only with the static
// ranges of its own tile. A tile beyond the layout is an error, not a pass.
std::expected<void, RuntimeError> validate_kernel_accesses_against_static_data(
    const ResolvedKernelMemoryConstraints& constraints,
    std::span<const std::vector<AddressRange>> static_ranges) {
    for (const ResolvedMemoryOperand& access : constraints.accesses) {
        const std::optional<u32> end = checked_add(access.address, access.bytes);
        if (!end) {
            return std::unexpected(
                RuntimeError("kernel operand span overflows tile address space"));
        }
        if (access.tile >= static_ranges.size()) {
            return std::unexpected(
                RuntimeError("kernel operand references a tile outside the static layout"));
        }
        for (const auto& [start, stop] : static_ranges[access.tile]) {
            if (ranges_overlap(access.address, *end, start, stop)) {
                return std::unexpected(RuntimeError(fmt::format(
                    "kernel operand on tile {} at 0x{:x}..0x{:x} overlaps static runtime data at "
                    "0x{:x}..0x{:x}",
                    access.tile, access.address, *end, start, stop)));
            }
        }
    }
    return {};
}

// True when the allocation lies wholly in the interleaved window at its current address. The end
// saturates, so an oversized allocation compares as ending at U32_MAX.
bool allocation_requires_interleaved(const Allocation& allocation) {
    return allocation.address >= VEK21_INTERLEAVED_MEMORY_BASE &&
           saturating_add(allocation.address, allocation.size) <= VEK21_INTERLEAVED_MEMORY_LIMIT;
}

// Resolves every access first, so the access extents cover operands that appear in no class or
// separation, then adds the class and separation constraints. With a record other than All, the
// same checks run and extents are filled, but required_interleaved, relations and self_separations
// stay empty. The lists are sorted and deduplicated at the end, so the result does not depend on
// constraint order.
std::expected<RelocationMemoryConstraints, RuntimeError> relocation_memory_constraints(
    const ExecutableGraph& graph, const ResolvedKernelMemoryConstraints& resolved,
    RelocationRecord record) {
    const bool keep = record == RelocationRecord::All;
    const std::span<const Allocation> allocations = graph.schedule.allocations.values();
    RelocationMemoryConstraints constraints;
    // Gives every allocation a zero extent, so allocations no operand touches still report 0.
    constraints.access_extents.assign(allocations.size(), 0);
    for (const ResolvedMemoryOperand& access : resolved.accesses) {
        VEK_TRY(resolve_endpoint(allocations, access, constraints));
    }
    for (const auto& class_constraint : resolved.classes) {
        VEK_TRY(add_class_constraint(allocations, class_constraint.operand, constraints, keep));
    }
    for (const auto& separation : resolved.separations) {
        VEK_TRY(
            add_separation(allocations, separation.first, separation.second, constraints, keep));
    }
    for (auto& [index, relations] : constraints.relations) {
        sort_unique(relations);
    }
    for (auto& [index, separations] : constraints.self_separations) {
        sort_unique(separations);
    }
    return constraints;
}

// Examines every aligned start in each arena and forbids [start, start + alignment) at the first
// separation whose pair shares an element, then merges the ranges. The cost grows with arena size
// divided by alignment, which self_separation_forbidden_starts avoids by jumping over runs.
std::expected<std::vector<AddressRange>, RuntimeError> self_separation_forbidden_starts_by_walk(
    std::span<const MemoryElementSelfSeparation> separations, u32 access_extent,
    std::span<const MemoryArena> arenas, u32 alignment) {
    VEK_INVARIANT(is_power_of_two(alignment), "start alignment must be a power of two");
    std::vector<AddressRange> forbidden;
    for (const MemoryArena& arena : arenas) {
        const auto starts = arena_starts(arena, access_extent, alignment);
        if (!starts) {
            continue;
        }
        // The 64-bit counter lets the loop end even when the last start lies near U32_MAX.
        for (u64 start = starts->first; start <= starts->second; start += alignment) {
            const u32 candidate = static_cast<u32>(start);
            for (const MemoryElementSelfSeparation& s : separations) {
                const std::optional<u32> first = checked_add(candidate, s.first_offset);
                if (!first) {
                    return std::unexpected(
                        RuntimeError("self-separation first operand address overflow"));
                }
                const std::optional<u32> second = checked_add(candidate, s.second_offset);
                if (!second) {
                    return std::unexpected(
                        RuntimeError("self-separation second operand address overflow"));
                }
                VEK_TRY_ASSIGN(const bool shared,
                               memory_spans_share_effective_element(*first, s.first_bytes, *second,
                                                                    s.second_bytes));
                if (shared) {
                    forbidden.emplace_back(candidate, saturating_add(candidate, alignment));
                    break;
                }
            }
        }
    }
    return merge_address_ranges(std::move(forbidden));
}

// Returns merged ranges of aligned starts that would put some self-separated pair on one element.
// It judges only one start for each run of starts in which no examined span crosses an element
// boundary.
std::expected<std::vector<AddressRange>, RuntimeError> self_separation_forbidden_starts(
    std::span<const MemoryElementSelfSeparation> separations, u32 access_extent,
    std::span<const MemoryArena> arenas, u32 alignment) {
    VEK_INVARIANT(is_power_of_two(alignment), "start alignment must be a power of two");
    std::vector<AddressRange> forbidden;
    for (const MemoryArena& arena : arenas) {
        const auto starts = arena_starts(arena, access_extent, alignment);
        if (!starts) {
            continue;
        }
        const auto [first_start, last_start] = *starts;
        // Jump from one element crossing to the next: between crossings every aligned start
        // gets the same verdict, so one examination stands for the whole run.
        for (u64 start = first_start; start <= last_start;) {
            VEK_TRY_ASSIGN(const auto judged, judge_start(separations, static_cast<u32>(start)));
            const auto [verdict, stable] = judged;
            // `change` is the first address at which some examined span may cross an element
            // boundary; with no spans, the verdict holds to the end of the arena.
            const u64 change =
                stable == std::numeric_limits<u64>::max() ? last_start + 1 : start + stable;
            // Rounds up to the next aligned start. Example: alignment 0x40, start 0x1000 and
            // stable 0x90 give change 0x1090 and next 0x10c0, so starts 0x1000, 0x1040 and 0x1080
            // share one verdict.
            const u64 next = (change + alignment - 1) & ~u64{alignment - 1};
            if (verdict == StartVerdict::Forbidden) {
                // A forbidden run covers [start, run_last + alignment), capped at last_start and
                // at U32_MAX so that the exclusive end fits in u32.
                const u64 run_last = std::min(next - alignment, last_start);
                forbidden.emplace_back(
                    static_cast<u32>(start),
                    static_cast<u32>(std::min<u64>(run_last + alignment, U32_MAX)));
            }
            start = next;
        }
    }
    return merge_address_ranges(std::move(forbidden));
}

}  // namespace vek_runtime

// Packs each (offset, bytes) pair into one word with the offset in the high 32 bits, and
// multiplies the second word's hash before the XOR so the two pairs do not combine symmetrically.
std::size_t std::hash<vek_runtime::MemoryElementSelfSeparation>::operator()(
    const vek_runtime::MemoryElementSelfSeparation& s) const noexcept {
    const std::size_t first = (std::size_t{s.first_offset} << 32) | s.first_bytes;
    const std::size_t second = (std::size_t{s.second_offset} << 32) | s.second_bytes;
    return std::hash<std::size_t>{}(first) ^
           (std::hash<std::size_t>{}(second)*0x9E3779B97F4A7C15ull);
}
