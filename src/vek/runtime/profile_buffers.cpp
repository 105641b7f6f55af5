/*
 * Places one profile sample buffer per sampled tile and records it in the graph as a home
 * allocation of a new tensor, a replicated layout and a host output binding. Later calls read that
 * result back: `profile_code` turns a tile's buffer into the addresses its code writes samples to,
 * and `profile_layout` / `profile_tile_layout` match each binding slice to its tile's steps. Those
 * readers assume `add_profile_sample_buffers` has already run on the same graph and programs.
 */
#include "vek/runtime/profile_buffers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vek/package/memory_map.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/profile_steps.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/parallel_map.hpp"

namespace vek_runtime {
namespace {

using vek_compiler::Allocation;
using vek_compiler::AllocationKind;
using vek_compiler::MemoryArena;

// Used both for each buffer's start and as the alignment recorded in the buffer tensor's layout.
constexpr u32 BUFFER_ALIGNMENT = 16;

// Two samples beyond the steps: the initial one and the aggregate end.
u64 buffer_bytes(word steps) {
    // Each sample is 4 bytes, so 10 steps give 4 × 12 = 48 bytes; the sum is done in u64.
    return 4 * (u64{steps} + 2);
}

// The highest aligned start in `arenas` for `bytes` clear of `taken` (sorted, merged).
std::optional<u32> highest_gap(std::span<const MemoryArena> arenas,
                               std::span<const AddressRange> taken, u64 bytes) {
    // Each arena is searched from its limit downward, and the best start across all arenas is
    // kept.
    std::optional<u32> best;
    for (const MemoryArena& arena : arenas) {
        u32 top = arena.limit;
        // The walk takes ranges highest first. Each pass tests the gap from `top` down to the end
        // of the next lower range, or down to the arena base once no ranges are left.
        for (auto it = taken.rbegin();; ++it) {
            const u32 floor =
                it == taken.rend() ? arena.base : std::max(arena.base, std::min(it->second, top));
            if (top > floor && top - floor >= bytes) {
                const u32 start =
                    static_cast<u32>((top - bytes) / BUFFER_ALIGNMENT * BUFFER_ALIGNMENT);
                if (start >= floor) {
                    // The first fitting gap is the arena's highest one, so the search stops there.
                    best = std::max(best.value_or(0), start);
                    break;
                }
            }
            if (it == taken.rend()) {
                break;
            }
            // The next gap ends at the start of this range. A range above the arena limit gives a
            // zero-width gap and only lowers `top`.
            top = std::min(top, it->first);
            if (top <= arena.base) {
                break;
            }
        }
    }
    return best;
}

}  // namespace

std::expected<ProfileSampleBuffers, RuntimeError> add_profile_sample_buffers(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const vek_compiler::LoweredTileProgram> programs,
    vek_package::ProfileGranularity granularity) {
    auto& schedule = graph.schedule;
    // `allocations` is indexed by tile; ALL_ONES marks a tile without a buffer.
    ProfileSampleBuffers buffers{granularity, {}, std::vector<word>(programs.size(), ALL_ONES)};
    // The new tensor id is one past the highest id used by any layout or allocation, so it
    // collides with neither.
    u64 next_tensor = 0;
    for (const auto& layout : schedule.layouts) {
        next_tensor = std::max(next_tensor, u64{layout.tensor.value} + 1);
    }
    for (const Allocation& a : schedule.allocations.values()) {
        next_tensor = std::max(next_tensor, u64{a.tensor.value} + 1);
    }
    buffers.tensor = vek_compiler::TensorId{next_tensor};

    std::vector<std::vector<AddressRange>> taken(programs.size());
    for (const Allocation& a : schedule.allocations.values()) {
        // Aliases are skipped, and so are allocations whose tile lies beyond the program count.
        if (a.tile < taken.size() && a.kind.alias() == nullptr) {
            // Kernels may read a little past a region's end.
            const u64 end = u64{a.saturating_end()} + vek_compiler::PACE_F16_LEFT_ACCESS_TAIL_BYTES;
            // An end that would pass the 32-bit address range is clamped to its top.
            taken[a.tile].emplace_back(a.address, static_cast<u32>(std::min<u64>(end, ~u32{0})));
        }
    }
    const std::vector<MemoryArena> arenas =
        graph.memory_policy && !graph.memory_policy->resident.empty()
            ? graph.memory_policy->resident
            : std::vector<MemoryArena>{MemoryArena::low(vek_package::VEK21_INTERLEAVED_MEMORY_LIMIT,
                                                        PLACEMENT_MEMORY_LIMIT)};

    // All or nothing: the graph changes only once every tile has its place.
    std::vector<Allocation> added;
    vek_package::Binding binding{std::string(PROFILE_SAMPLES_BINDING), "u32", {0}, {}};
    vek_compiler::Layout layout{
        buffers.tensor, {}, vek_compiler::Sharding::Replicated, BUFFER_ALIGNMENT};
    u64 offset = 0;
    for (const auto& program : programs) {
        // A program with no steps gets no buffer and no binding slice, and its tile stays at
        // ALL_ONES.
        const word steps = profile_step_count(profile_boundaries(program, granularity));
        if (steps == 0) {
            continue;
        }
        const u64 bytes = buffer_bytes(steps);
        auto& ranges = taken[program.tile];
        // The ranges are merged again before every search, because `highest_gap` relies on sorted,
        // merged ranges.
        ranges = merge_address_ranges(std::move(ranges));
        const auto start = highest_gap(arenas, ranges, bytes);
        // Sizes must also fit an allocation's u32 size. Returning here leaves the graph untouched.
        if (!start || bytes > ~u32{0}) {
            return std::unexpected(RuntimeError(fmt::format(
                "tile {} has no room for its {}-byte profile sample buffer", program.tile, bytes)));
        }
        auto physical = topology.physical(program.tile);
        if (!physical) {
            return std::unexpected(RuntimeError(physical.error().to_string()));
        }
        // This is the index the allocation will have once `added` is appended in order below.
        buffers.allocations[program.tile] = schedule.allocations.size() + added.size();
        added.push_back({buffers.tensor, program.tile, *start, static_cast<u32>(bytes), 0, ALL_ONES,
                         AllocationKind::home()});
        // Slices lie end to end in the output file, in program order, each at the running
        // `offset`.
        binding.slices.push_back({*physical, *start, offset, bytes});
        layout.tiles.push_back(program.tile);
        offset += bytes;
    }
    if (added.empty()) {
        return buffers;
    }
    // The shape is counted in u32 samples over all slices together.
    binding.shape = {static_cast<u32>(offset / 4)};
    for (Allocation& a : added) {
        schedule.allocations.push(std::move(a));
    }
    schedule.layouts.push_back(std::move(layout));
    graph.host_outputs.push_back(std::move(binding));
    return buffers;
}

std::optional<static_codegen::ProfileCode> profile_code(
    const ProfileSampleBuffers& buffers, const ExecutableGraph& graph,
    const vek_compiler::LoweredTileProgram& program) {
    if (program.tile >= buffers.allocations.size() ||
        buffers.allocations[program.tile] == ALL_ONES) {
        return std::nullopt;
    }
    const Allocation& buffer =
        graph.schedule.allocations.values()[buffers.allocations[program.tile]];
    const auto boundaries = profile_boundaries(program, buffers.granularity);
    static_codegen::ProfileCode code;
    code.allocation = buffers.tensor;
    code.initial = buffer.address;
    // Slot 0 holds the initial sample, slots 1..steps hold the steps, and the slot after them is
    // the aggregate end. With 10 steps, that is address + 44.
    code.aggregate_end = buffer.address + 4 * static_cast<u32>(profile_step_count(boundaries) + 1);
    code.after_sync.reserve(boundaries.size());
    code.after_step.reserve(boundaries.size());
    for (const auto& boundary : boundaries) {
        code.after_sync.push_back(boundary.after_sync);
        code.after_step.push_back(boundary.after_step);
    }
    return code;
}

std::vector<word> sampled_programs(const ProfileSampleBuffers& buffers,
                                   std::span<const vek_compiler::LoweredTileProgram> programs) {
    std::vector<word> sampled;
    for (word p = 0; p < programs.size(); ++p) {
        const u16 tile = programs[p].tile;
        if (tile < buffers.allocations.size() && buffers.allocations[tile] != ALL_ONES) {
            // The order of `sampled` matches the order in which slices were pushed. Position i
            // here is therefore slice i of the binding.
            sampled.push_back(p);
        }
    }
    return sampled;
}

ProfileTileLayout profile_tile_layout(const ProfileSampleBuffers& buffers,
                                      const ExecutableGraph& graph,
                                      const vek_exchange::Topology& topology,
                                      const vek_compiler::LoweredTileProgram& program, word index,
                                      const ProfileScheduleIndex* steps_index) {
    const auto binding =
        std::ranges::find(graph.host_outputs, PROFILE_SAMPLES_BINDING, &vek_package::Binding::name);
    // `index` is the program's position among sampled programs, not its tile number.
    VEK_INVARIANT(binding != graph.host_outputs.end() && index < binding->slices.size(),
                  "profile sample buffers are bound as a host output");
    return ProfileTileLayout{
        profile_steps(graph.schedule, program, buffers.granularity, steps_index).first,
        binding->slices[index].file_offset, topology.logical_to_physical.at(program.tile), true};
}

ProfileLayout profile_layout(const ProfileSampleBuffers& buffers, const ExecutableGraph& graph,
                             const vek_exchange::Topology& topology,
                             std::span<const vek_compiler::LoweredTileProgram> programs,
                             std::size_t threads) {
    const auto sampled = sampled_programs(buffers, programs);
    const ProfileScheduleIndex steps_index(graph.schedule);
    // Steps carry their metadata; building them is the costly part, one task per tile.
    auto tiles = vek::parallel_map(
        sampled.size(), threads, [&](word i) -> std::expected<ProfileTileLayout, RuntimeError> {
            return profile_tile_layout(buffers, graph, topology, programs[sampled[i]], i,
                                       &steps_index);
        });
    VEK_INVARIANT(tiles.has_value(), "profile steps cannot fail");
    return ProfileLayout{std::move(*tiles), 0};
}

}  // namespace vek_runtime
