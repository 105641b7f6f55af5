// The road from a provisional layout to placed code. Choices the passes leave open, made here:
// - Memory from 0x58000 upward holds the static area, then the tile's code objects in a run of
//   whole elements, then the support-code interval at the start of the next free executable
//   region. The run begins at the first free element at or above `runtime_end`; elements held by
//   storage that cannot move are skipped, not evicted.
// - Code is measured with a contiguous map based where the run begins, so a tile's first object
//   keeps its address when the placement is kept.
// - Host phases (when asked for) are planned from the graph's bindings at every measurement,
//   because bindings follow moved storage; each tile's descriptor tables follow its run tables.
// - A sampled build keeps idle steps and folds no compact runs; its sample buffers are added
//   before normalisation so that every placement step sees them, and are re-read at every
//   measurement.
// - Runtime symbols are spaced SUPPORT_SYMBOL_STRIDE bytes apart from the start of a tile's
//   support interval: the static runtime first, then every kernel of the graph by name.
#include "vek/runtime/placement_road.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/runtime/compaction.hpp"
#include "vek/runtime/compaction_strategy.hpp"
#include "vek/runtime/memory_failure.hpp"
#include "vek/runtime/normalization.hpp"
#include "vek/runtime/object_packing.hpp"
#include "vek/runtime/relocation_constraints.hpp"
#include "vek/runtime/static_codegen/program_emission.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {
namespace {

namespace sc = static_codegen;
using vek_compiler::LoweredTileProgram;
using vek_compiler::ResolvedKernelMemoryConstraints;
using vek_package::TILE_MEMORY_BASE;
using vek_package::TILE_MEMORY_ELEMENT_SIZE;
using vek_package::VEK21_INTERLEAVED_MEMORY_BASE;

template <class To, class From>
std::expected<To, RuntimeError> narrow(From value) {
    const auto narrowed = vek::checked_cast<To>(value);
    if (!narrowed) {
        return std::unexpected(RuntimeError(std::string(narrowed.error().message())));
    }
    return *narrowed;
}

class StageClock {
  public:
    explicit StageClock(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~StageClock() {
        total_ +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                .count();
    }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

  private:
    double& total_;
    std::chrono::steady_clock::time_point start_;
};

// One tile's static area; `plans` holds views into the lowered program it was laid out for.
struct TileStatic {
    sc::StaticAreaPlans plans;
    std::vector<sc::StaticTemplatePlan> templates;
    sc::ExchangeComputeRuns runs;
    TileHostPhases host;
    std::optional<sc::ProfileCode> profile;
    u32 stack_base = 0;
    u32 end = 0;
};

// One lowering of the graph, its static areas and its code emitted contiguously.
struct Measurement {
    std::vector<LoweredTileProgram> programs;
    ResolvedKernelMemoryConstraints constraints;
    std::vector<TileStatic> statics;
    std::vector<sc::GeneratedProgram> code;
    std::vector<std::string> kernel_symbols;
    std::optional<HostPhasePlan> host_phases;
    u32 static_end = sc::STATIC_AREA_BASE;
};

// Frees a measurement's per-tile programs, static areas and code: millions of heap blocks, freed a
// tile at a time on the task pool rather than one after another.
void drop_tile_results(Measurement& m, std::size_t threads) {
    vek::parallel_release(m.programs, threads);
    vek::parallel_release(m.statics, threads);
    vek::parallel_release(m.code, threads);
}

bool sampled(const PlacementRoadOptions& options) {
    return options.profile != vek_package::ProfileGranularity::Graph;
}

// What every tile's static area needs from the graph as it is now.
struct GraphContext {
    const ExecutableGraph& graph;
    const vek_exchange::Topology& topology;
    const std::optional<HostPhasePlan>& host_phases;
    const std::optional<ProfileSampleBuffers>& samples;
};

std::expected<TileStatic, RuntimeError> layout_static_area(const LoweredTileProgram& program,
                                                           const PlacementRoadOptions& options,
                                                           const GraphContext& context) {
    TileStatic area;
    if (context.samples) {
        area.profile = profile_code(*context.samples, context.graph, program);
    }
    VEK_TRY_ASSIGN(area.plans, sc::layout_static_plan_programs(program, options.template_regions));
    // A program that runs more than once needs the wrap-around patch: without it the next
    // invocation would start from the last instance's records and plan words.
    VEK_TRY_ASSIGN(
        auto planned,
        sc::plan_static_templates(program, area.plans.plan_addresses, area.plans.plan_rows,
                                  area.plans.plan_patches, options.template_regions,
                                  area.profile ? &*area.profile : nullptr, area.plans.data_cursor,
                                  options.cyclic_templates || options.invocations > 1));
    // The rows and patches were read by planning only; a tile keeps thousands until emission.
    area.plans.plan_rows = {};
    area.plans.plan_patches = {};
    // Planning leaves the shared tables to the caller: each follows the patch tables.
    u32 cursor = align_up(planned.cursor, 4);
    for (auto& plan : planned.plans) {
        plan.shared_address = cursor;
        VEK_TRY_ASSIGN(const u32 shared_words, narrow<u32>(plan.shared.size()));
        cursor += 4 * shared_words;
    }
    area.templates = std::move(planned.plans);
    // Template instances run their own code; runs are only sought outside them.
    std::vector<sc::PhaseRange> excluded;
    for (const auto& region : options.template_regions) {
        excluded.insert(excluded.end(), region.phase_instances.begin(),
                        region.phase_instances.end());
    }
    VEK_TRY_ASSIGN(area.runs, sc::plan_exchange_compute_runs(
                                  program, area.plans.plan_addresses, cursor,
                                  options.compact_runs && !sampled(options), excluded));
    cursor = align_up(area.runs.cursor, 4);
    if (context.host_phases) {
        const auto physical = context.topology.physical(program.tile);
        if (!physical) {
            return std::unexpected(RuntimeError(physical.error().to_string()));
        }
        VEK_TRY_ASSIGN(area.host, tile_host_phases(*context.host_phases, *physical, cursor));
        VEK_TRY_ASSIGN(const u32 table_words, narrow<u32>(area.host.table_words.size()));
        cursor += 4 * table_words;
    }
    area.stack_base = align_up(cursor, 8);
    area.end = area.stack_base + STATIC_STACK_BYTES;
    return area;
}

std::expected<sc::RuntimeSymbols, RuntimeError> symbols_at(
    AddressRange support, std::span<const std::string> kernel_symbols) {
    const u64 count = sc::STATIC_RUNTIME_SYMBOLS.size() + kernel_symbols.size();
    if (support.first + count * SUPPORT_SYMBOL_STRIDE > support.second) {
        return std::unexpected(RuntimeError(
            fmt::format("support code interval 0x{:x}..0x{:x} cannot hold {} runtime symbols",
                        support.first, support.second, count)));
    }
    return sc::runtime_symbol_map(support.first, SUPPORT_SYMBOL_STRIDE, kernel_symbols);
}

// Where code and support are assumed to lie before a tile has a placement: directly above the
// static areas. Only sizes are read from such an emission.
AddressRange provisional_support(u32 runtime_end, u32 support_size) {
    return {runtime_end, runtime_end + support_size};
}

std::expected<Measurement, RuntimeError> measure(
    const ExecutableGraph& graph, const vek_exchange::Topology& topology,
    const PlacementRoadOptions& options, const std::optional<ProfileSampleBuffers>& samples,
    u32 runtime_end, const std::optional<std::vector<ExecutablePlacement>>& placements,
    std::optional<vek_compiler::AllocationIndex>& allocation_index, PlacementRoadTimings& timings) {
    Measurement m;
    {
        StageClock clock(timings.lowering_ms);
        VEK_TRY_ASSIGN(auto prepared, vek_compiler::prepare_tile_program_lowering(
                                          graph.schedule, topology, options.threads,
                                          std::exchange(allocation_index, std::nullopt)));
        VEK_TRY_ASSIGN(m.programs,
                       vek::parallel_map(graph.schedule.tile_count, options.threads, [&](word t) {
                           return prepared.lower(static_cast<u16>(t), sampled(options));
                       }));
        VEK_TRY_ASSIGN(m.constraints, vek_compiler::resolve_memory_constraints(
                                          prepared.allocation_index, m.programs, options.threads));
        // Storage moves change only addresses, so the next measurement indexes the same list. A
        // measurement of placed code is mostly the last, and its static areas and code need the
        // room more: a further round builds the index again.
        if (!placements) {
            allocation_index = std::move(prepared.allocation_index);
        }
    }
    m.kernel_symbols = sc::kernel_symbols(m.programs, options.threads);
    {
        StageClock clock(timings.static_layout_ms);
        if (options.host_phases) {
            VEK_TRY_ASSIGN(m.host_phases, plan_host_phases(graph));
        }
        const GraphContext context{graph, topology, m.host_phases, samples};
        VEK_TRY_ASSIGN(m.statics,
                       vek::parallel_map(m.programs.size(), options.threads, [&](word t) {
                           return layout_static_area(m.programs[t], options, context);
                       }));
        for (const auto& area : m.statics) {
            m.static_end = std::max(m.static_end, area.end);
        }
    }
    StageClock clock(timings.emission_ms);
    VEK_TRY_ASSIGN(
        m.code, vek::parallel_map(
                    m.programs.size(), options.threads,
                    [&](word t) -> std::expected<sc::GeneratedProgram, RuntimeError> {
                        const bool placed = placements && t < placements->size() &&
                                            !(*placements)[t].generated.empty() &&
                                            !(*placements)[t].support.empty();
                        const u32 base =
                            placed ? (*placements)[t].generated.front().first : runtime_end;
                        const AddressRange support =
                            placed ? (*placements)[t].support.front()
                                   : provisional_support(runtime_end, options.support_code_size);
                        VEK_TRY_ASSIGN(const auto symbols, symbols_at(support, m.kernel_symbols));
                        const auto& area = m.statics[t];
                        auto code = sc::emit(
                            m.programs[t], symbols, area.plans.plan_addresses, area.runs.runs,
                            area.templates, area.host.code, area.profile ? &*area.profile : nullptr,
                            sc::GeneratedAddressMap::contiguous(base), options.invocations);
                        if (!placements) {
                            // Only the sizes of a first emission are read: the tile's program and
                            // static area go as soon as its code exists, so the two never peak
                            // together with all the code.
                            m.programs[t] = {};
                            m.statics[t] = {};
                        }
                        return code;
                    }));
    return m;
}

std::expected<std::vector<std::vector<u32>>, RuntimeError> object_sizes(
    std::span<const sc::GeneratedProgram> code) {
    std::vector<std::vector<u32>> sizes;
    sizes.reserve(code.size());
    for (const auto& program : code) {
        auto& tile = sizes.emplace_back();
        for (const auto& object : program.objects) {
            VEK_TRY_ASSIGN(const u32 size, narrow<u32>(object.size()));
            tile.push_back(size);
        }
    }
    return sizes;
}

// Why the last measurement does not fit the placement, or empty when it does.
// Why a measurement does not settle, and the tile it is about when one is.
struct Unsettled {
    std::string reason;
    std::optional<u16> tile;
};

Unsettled unsettled_reason(const Measurement& m, u32 runtime_end,
                           std::span<const std::vector<u32>> requirements) {
    if (m.static_end > runtime_end) {
        std::optional<u16> widest;
        for (word t = 0; t < m.statics.size(); ++t) {
            if (!widest || m.statics[t].end > m.statics[*widest].end) {
                widest = static_cast<u16>(t);
            }
        }
        return {fmt::format("static area end 0x{:x} passed runtime end 0x{:x}", m.static_end,
                            runtime_end),
                widest};
    }
    const auto measured = object_sizes(m.code);
    if (!measured) {
        return {measured.error().message, std::nullopt};
    }
    const auto& sizes = *measured;
    for (word t = 0; t < sizes.size(); ++t) {
        const auto tile = static_cast<u16>(t);
        if (t >= requirements.size() || sizes[t].size() != requirements[t].size()) {
            return {fmt::format("code objects of tile {} changed in number", t), tile};
        }
        for (word i = 0; i < sizes[t].size(); ++i) {
            if (sizes[t][i] > requirements[t][i]) {
                return {fmt::format("code object {} of tile {} grew from {} to {} bytes", i, t,
                                    requirements[t][i], sizes[t][i]),
                        tile};
            }
        }
    }
    return {};
}

// `error` with a Placement failure of `tile` attached: `bytes` of code had to fit the executable
// memory above the static areas, where the storage that never moves stands in the way.
RuntimeError code_placement_failure(RuntimeError error, const ExecutableGraph& graph, u16 tile,
                                    u32 runtime_end, u64 bytes) {
    if (error.memory) {
        return error;
    }
    MemoryFailure failure;
    failure.kind = MemoryFailure::Kind::Placement;
    failure.tile = tile;
    failure.arena_name = "executable memory";
    failure.arenas = {{runtime_end, VEK21_INTERLEAVED_MEMORY_BASE}};
    failure.bytes = static_cast<u32>(std::min<u64>(bytes, 0xFFFFFFFF));
    failure.blockers = fixed_allocations_in(graph, tile, failure.arenas);
    error.memory = std::move(failure);
    return error;
}

u64 code_bytes(std::span<const u32> objects, u32 support_size) {
    u64 total = support_size;
    for (const u32 size : objects) {
        total += align_up(std::max<u32>(size, 1), 8);
    }
    return total;
}

// Per tile, the storage the road never moves, widened to kernel access extents: everything but
// aliases (which own nothing) and movable transient storage.
std::vector<std::vector<AddressRange>> fixed_storage(const ExecutableGraph& graph,
                                                     const RelocationMemoryConstraints& relocation,
                                                     u16 tile_count, std::size_t threads) {
    const auto transient_arenas =
        graph.memory_policy ? graph.memory_policy->transient : default_transient_arenas();
    std::vector<std::vector<AddressRange>> fixed(tile_count);
    const auto allocations = graph.schedule.allocations.values();
    for (word i = 0; i < allocations.size(); ++i) {
        const auto& a = allocations[i];
        if (a.tile >= tile_count || a.kind.alias() || a.size == 0 ||
            is_movable_transient_storage(a, transient_arenas)) {
            continue;
        }
        const u64 end = u64{a.address} + relocation.access_extent(i, a.size);
        fixed[a.tile].emplace_back(a.address, static_cast<u32>(std::min<u64>(end, 0xFFFFFFFF)));
    }
    vek::parallel_for(fixed.size(), threads,
                      [&](word t) { fixed[t] = merge_address_ranges(std::move(fixed[t])); });
    return fixed;
}

// A fresh placement: the objects, padded to their requirements, packed into the fewest free
// elements from `runtime_end` upward; the support interval in the next free region.
std::expected<ExecutablePlacement, RuntimeError> place_tile_code(
    u16 tile, std::span<const AddressRange> fixed, u32 runtime_end,
    std::span<const u32> requirements, u32 support_size,
    std::span<const AddressRange> executable_regions) {
    std::vector<AddressRange> objects;
    u32 offset = 0;
    for (const u32 size : requirements) {
        // Keys of the packer are object starts, so empty objects get one byte of their own.
        const u32 padded = align_up(std::max<u32>(size, 1), 8);
        objects.emplace_back(offset, offset + padded);
        offset += padded;
    }
    ExecutablePlacement placement;
    u32 run_end = runtime_end;
    if (!objects.empty()) {
        std::optional<PackedExecutableObjects> packed;
        std::optional<RuntimeError> last_error;
        for (run_end = align_up(runtime_end + 1, TILE_MEMORY_ELEMENT_SIZE);
             run_end <= VEK21_INTERLEAVED_MEMORY_BASE; run_end += TILE_MEMORY_ELEMENT_SIZE) {
            const std::vector<AddressRange> outside_run{{TILE_MEMORY_BASE, runtime_end},
                                                        {run_end, VEK21_INTERLEAVED_MEMORY_BASE}};
            auto attempt = pack_executable_objects_for_tile(fixed, tile, runtime_end, objects,
                                                            outside_run, {});
            if (attempt) {
                packed = std::move(*attempt);
                break;
            }
            last_error = std::move(attempt.error());
        }
        if (!packed) {
            return std::unexpected(last_error ? *last_error
                                              : RuntimeError("no room for generated code"));
        }
        for (word i = 0; i < objects.size(); ++i) {
            const u32 start = packed->relocations.at(objects[i].first);
            placement.generated.emplace_back(start, start + requirements[i]);
        }
        run_end = packed->elements.back().second;
    }
    for (const auto& [start, end] : executable_regions) {
        if (start >= run_end && end - start >= support_size) {
            placement.support.emplace_back(start, start + support_size);
            return placement;
        }
    }
    return std::unexpected(RuntimeError(
        fmt::format("no executable region of tile {} above 0x{:x} holds {} bytes of support code",
                    tile, run_end, support_size)));
}

AddressRange code_run(const ExecutablePlacement& placement, u32 runtime_end) {
    u32 end = runtime_end;
    for (const auto& [start, stop] : placement.generated) {
        end = std::max(end, stop);
    }
    return {sc::STATIC_AREA_BASE, end};
}

// The final checks but allocation validation.
std::expected<void, RuntimeError> check_placed_layout(const ExecutableGraph& graph,
                                                      const PlacedProgram& placed,
                                                      std::size_t threads) {
    VEK_TRY_ASSIGN(const u16 tile_count, narrow<u16>(placed.tiles.size()));
    // Only the access extents widen the footprints; the other checks run without being kept.
    VEK_TRY_ASSIGN(const auto relocation,
                   relocation_memory_constraints(graph, placed.constraints,
                                                 RelocationRecord::AccessExtentsOnly));
    VEK_TRY_ASSIGN(const auto footprints,
                   allocation_footprints_by_tile(graph, tile_count, &relocation, threads));

    std::vector<std::vector<AddressRange>> static_data(tile_count);
    for (u16 t = 0; t < tile_count; ++t) {
        const auto& tile = placed.tiles[t];
        VEK_TRY_ASSIGN(const auto code_elements,
                       effective_element_reservations(tile.placement.ranges()));
        const AddressRange static_areas{sc::STATIC_AREA_BASE, placed.runtime_end};
        for (const auto& [start, end] : footprints[t]) {
            if (ranges_overlap(start, end, static_areas.first, static_areas.second)) {
                return std::unexpected(RuntimeError(fmt::format(
                    "allocation footprint 0x{:x}..0x{:x} on tile {} overlaps the static areas "
                    "0x{:x}..0x{:x}",
                    start, end, t, static_areas.first, static_areas.second)));
            }
        }
        VEK_TRY(validate_data_element_separation(t, "allocation footprint", footprints[t],
                                                 code_elements));
        // The receive window below the static area holds the staging buffers kernels read.
        static_data[t].emplace_back(sc::STATIC_AREA_BASE, tile.static_area.end);
        static_data[t].insert(static_data[t].end(), code_elements.begin(), code_elements.end());
    }
    VEK_TRY(validate_kernel_accesses_against_static_data(placed.constraints, static_data));
    for (const auto& separation : placed.constraints.separations) {
        VEK_TRY_ASSIGN(const bool shared, memory_spans_share_effective_element(
                                              separation.first.address, separation.first.bytes,
                                              separation.second.address, separation.second.bytes));
        if (shared) {
            return std::unexpected(RuntimeError(fmt::format(
                "kernel operands 0x{:x} and 0x{:x} on tile {} share a memory element",
                separation.first.address, separation.second.address, separation.first.tile)));
        }
    }
    return {};
}

}  // namespace

std::expected<PlacedProgram, RuntimeError> place_and_emit(ExecutableGraph& graph,
                                                          const vek_exchange::Topology& topology,
                                                          const PlacementRoadOptions& options) {
    // Every per-tile table of the road is sized by the card and indexed by the schedule's tiles.
    if (graph.schedule.tile_count != topology.tile_count()) {
        return std::unexpected(
            RuntimeError(fmt::format("the schedule has {} tiles but the topology has {}",
                                     graph.schedule.tile_count, topology.tile_count())));
    }
    PlacedProgram placed;
    auto& timings = placed.timings;
    std::optional<ProfileSampleBuffers> samples;
    if (sampled(options)) {
        StageClock clock(timings.lowering_ms);
        VEK_TRY_ASSIGN(const auto programs, vek_compiler::lower_tile_programs_impl(
                                                graph.schedule, topology, true, options.threads));
        VEK_TRY_ASSIGN(samples,
                       add_profile_sample_buffers(graph, topology, programs, options.profile));
    }
    {
        StageClock clock(timings.normalization_ms);
        VEK_TRY_ASSIGN(placed.normalized_allocations,
                       normalize_provisional_memory_layout(graph, topology, options.threads));
    }
    VEK_TRY_ASSIGN(const u16 tile_count, narrow<u16>(topology.tile_count()));

    ExecutablePlacementState state;
    u32 runtime_end = align_up(sc::STATIC_AREA_BASE, TILE_MEMORY_ELEMENT_SIZE);
    std::optional<vek_compiler::AllocationIndex> allocation_index;
    VEK_TRY_ASSIGN(auto m, measure(graph, topology, options, samples, runtime_end, std::nullopt,
                                   allocation_index, timings));
    Unsettled unsettled;
    for (placed.rounds = 1;; ++placed.rounds) {
        runtime_end = std::max(runtime_end, align_up(m.static_end, TILE_MEMORY_ELEMENT_SIZE));
        VEK_TRY_ASSIGN(const auto sizes, object_sizes(m.code));
        VEK_TRY_ASSIGN(const auto requirements, state.update_generated_requirements(sizes));
        // From here on only the constraints of this measurement are read: its programs, static
        // areas and code would otherwise sit through compaction, the road's largest temporaries.
        drop_tile_results(m, options.threads);

        // Keyed by allocation, so it still holds once compaction has moved storage.
        VEK_TRY_ASSIGN(auto relocation, relocation_memory_constraints(graph, m.constraints));
        {
            StageClock clock(timings.compaction_ms);
            const std::vector<std::vector<AddressRange>> static_areas(
                tile_count, {{sc::STATIC_AREA_BASE, runtime_end}});
            VEK_TRY_ASSIGN(const word moved, compact_transient_allocations_around(
                                                 graph, topology, static_areas, &m.constraints,
                                                 "placement road static area", options.threads));
            placed.moved_allocations += moved;
        }

        std::vector<ExecutablePlacement> placements(tile_count);
        {
            StageClock clock(timings.packing_ms);
            const auto fixed_by_tile =
                fixed_storage(graph, relocation, tile_count, options.threads);
            for (u16 t = 0; t < tile_count; ++t) {
                const auto& fixed = fixed_by_tile[t];
                VEK_TRY_ASSIGN(const auto regions,
                               executable_regions_for_tile(fixed, runtime_end, {}));
                std::optional<ExecutablePlacement> kept;
                if (state.placements && t < state.placements->size()) {
                    auto pinned = validate_pinned_executable_placement(
                        t, requirements[t], options.support_code_size, (*state.placements)[t],
                        regions);
                    if (pinned) {
                        kept = std::move(*pinned);
                    }
                }
                if (!kept) {
                    auto fresh = place_tile_code(t, fixed, runtime_end, requirements[t],
                                                 options.support_code_size, regions);
                    if (!fresh) {
                        return std::unexpected(code_placement_failure(
                            std::move(fresh.error()), graph, t, runtime_end,
                            code_bytes(requirements[t], options.support_code_size)));
                    }
                    kept = std::move(*fresh);
                }
                placements[t] = std::move(*kept);
            }
            state.placements = placements;
        }
        // Spent once the code is placed; the next measurement is the road's peak.
        relocation = {};

        {
            StageClock clock(timings.relocation_ms);
            std::vector<std::pair<AddressRange, AddressRange>> reservations;
            reservations.reserve(tile_count);
            for (const auto& placement : placements) {
                reservations.emplace_back(code_run(placement, runtime_end),
                                          placement.support.front());
            }
            VEK_TRY_ASSIGN(const word moved, relocate_transient_allocations_for_executables(
                                                 graph, topology, reservations, options.threads));
            placed.moved_allocations += moved;
        }

        // The old measurement is spent; dropping it first halves the peak memory.
        m = Measurement{};
        VEK_TRY_ASSIGN(m, measure(graph, topology, options, samples, runtime_end, state.placements,
                                  allocation_index, timings));
        unsettled = unsettled_reason(m, runtime_end, requirements);
        if (unsettled.reason.empty()) {
            break;
        }
        if (placed.rounds >= options.max_rounds) {
            RuntimeError error(fmt::format("executable placement did not settle in {} rounds: {}",
                                           placed.rounds, unsettled.reason));
            if (!unsettled.tile) {
                return std::unexpected(std::move(error));
            }
            const u16 t = *unsettled.tile;
            const auto sizes = object_sizes(m.code);
            return std::unexpected(code_placement_failure(
                std::move(error), graph, t, runtime_end,
                code_bytes(sizes && t < sizes->size() ? std::span<const u32>((*sizes)[t])
                                                      : std::span<const u32>(),
                           options.support_code_size)));
        }
    }

    // The placed emission: the same words as the last contiguous one, only addresses differ.
    {
        StageClock clock(timings.emission_ms);
        VEK_TRY_ASSIGN(
            placed.tiles,
            vek::parallel_map(
                tile_count, options.threads,
                [&](word t) -> std::expected<PlacedTile, RuntimeError> {
                    const auto& placement = (*state.placements)[t];
                    VEK_TRY_ASSIGN(auto layout,
                                   sc::GeneratedCodeLayout::create(m.code[t], placement.generated));
                    VEK_TRY_ASSIGN(auto symbols,
                                   symbols_at(placement.support.front(), m.kernel_symbols));
                    auto& area = m.statics[t];
                    VEK_TRY_ASSIGN(auto code,
                                   sc::emit(m.programs[t], symbols, area.plans.plan_addresses,
                                            area.runs.runs, area.templates, area.host.code,
                                            area.profile ? &*area.profile : nullptr,
                                            sc::GeneratedAddressMap::segmented(std::move(layout)),
                                            options.invocations));
                    VEK_INVARIANT(code.objects == m.code[t].objects,
                                  "placed emission changed the size of a code object");
                    // Each tile's static area is read once more, here: it moves into the result.
                    return PlacedTile{
                        .tile = static_cast<u16>(t),
                        .code = std::move(code),
                        .placement = placement,
                        .static_area = {.plan_programs = std::move(area.plans.programs),
                                        .plan_addresses = std::move(area.plans.plan_addresses),
                                        .templates = std::move(area.templates),
                                        .runs = std::move(area.runs.runs),
                                        .host_table_address = area.host.table_address,
                                        .host_table = std::move(area.host.table_words),
                                        .stack_base = area.stack_base,
                                        .end = area.end},
                        .symbols = std::move(symbols),
                        .host = std::move(area.host.code),
                        .profile = std::move(area.profile)};
                }));
    }
    // The contiguous emission and the emptied static areas are spent before the final checks.
    m.code = {};
    m.statics = {};
    placed.samples = std::move(samples);
    placed.host_phases = std::move(m.host_phases);
    placed.programs = std::move(m.programs);
    placed.constraints = std::move(m.constraints);
    placed.runtime_end = runtime_end;

    {
        // Scoped so that the time is recorded before `placed` is handed back. The allocations
        // were validated by the last relocation, and nothing has moved them since.
        StageClock clock(timings.checks_ms);
        VEK_TRY(check_placed_layout(graph, placed, options.threads));
    }
    return placed;
}

std::expected<void, RuntimeError> check_placed_program(const ExecutableGraph& graph,
                                                       const PlacedProgram& placed,
                                                       std::size_t threads) {
    VEK_TRY(check_placed_layout(graph, placed, threads));
    if (auto valid = vek_compiler::validate_allocations(graph.schedule, threads); !valid) {
        return std::unexpected(allocation_validation_error(graph, valid.error(), threads));
    }
    return {};
}

}  // namespace vek_runtime
