#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/compiler/lowered_program.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/executable_placement.hpp"
#include "vek/runtime/host_phases.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/profile_buffers.hpp"
#include "vek/runtime/profile_layout.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/generated_code.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_plan.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_runtime {

// Bytes kept at the end of every static area for the frames of generated code (register 11).
inline constexpr u32 STATIC_STACK_BYTES = 512;
// Spacing of runtime symbols inside the support-code interval.
inline constexpr u32 SUPPORT_SYMBOL_STRIDE = 16;

struct PlacementRoadOptions {
    // Repeated regions folded into templates, as phase ranges per instance.
    std::vector<static_codegen::StaticTemplateRegion> template_regions;
    // Templates restore instance 0's records after the last instance; always so when
    // `invocations` > 1.
    bool cyclic_templates = true;
    bool compact_runs = true;
    // The separately linked runtime routines and kernels; must fit one executable region.
    u32 support_code_size = 8 * 1024;
    u32 invocations = 1;
    // Lowering and compaction threads (0: all cores).
    std::size_t threads = 0;
    // Rounds of measure / place / relocate before giving up.
    word max_rounds = 6;
    // Host phases from the graph's bindings: weights once, inputs and outputs every invocation.
    bool host_phases = false;
    // `Graph` takes no samples. A sampled build keeps idle steps, folds no compact runs (a run
    // takes no samples) and gives every tile with steps a sample buffer before normalisation.
    vek_package::ProfileGranularity profile = vek_package::ProfileGranularity::Graph;
};

// One tile's static area as laid out for the final program.
struct PlacedStaticArea {
    std::vector<static_codegen::StaticAreaPlanProgram> plan_programs;
    std::vector<u32> plan_addresses;
    // Template data lies at the addresses recorded in each plan.
    std::vector<static_codegen::StaticTemplatePlan> templates;
    std::vector<static_codegen::ExchangeComputeRun> runs;
    // Descriptor tables of the tile's host phases, at `host_table_address`.
    u32 host_table_address = 0;
    std::vector<u32> host_table;
    // [stack_base, end) is the stack of generated code.
    u32 stack_base = 0;
    u32 end = 0;
};

struct PlacedTile {
    u16 tile = 0;
    // Emitted with the segmented layout of `placement.generated`.
    static_codegen::GeneratedProgram code;
    ExecutablePlacement placement;
    PlacedStaticArea static_area;
    // Addresses inside `placement.support`.
    static_codegen::RuntimeSymbols symbols;
    // The calls of the tile's host phases and its sampling points, as emitted.
    static_codegen::HostCode host;
    std::optional<static_codegen::ProfileCode> profile;
};

struct PlacementRoadTimings {
    double normalization_ms = 0;
    double lowering_ms = 0;
    double static_layout_ms = 0;
    double emission_ms = 0;
    double compaction_ms = 0;
    double packing_ms = 0;
    double relocation_ms = 0;
    double checks_ms = 0;
};

struct PlacedProgram {
    std::vector<PlacedTile> tiles;
    // The lowering the final code was emitted from, and its kernel constraints. Its commands are
    // the graph's: the graph must outlive them.
    std::vector<vek_compiler::LoweredTileProgram> programs;
    vek_compiler::ResolvedKernelMemoryConstraints constraints;
    // Common to all tiles: [0x58000, runtime_end) holds only static areas.
    u32 runtime_end = 0;
    word rounds = 0;
    // Moved by normalisation of an invalid provisional layout.
    word normalized_allocations = 0;
    // Moved by compaction around the static areas and by relocation out of code, all rounds.
    word moved_allocations = 0;
    PlacementRoadTimings timings;
    // The host phases the code steps through, when requested.
    std::optional<HostPhasePlan> host_phases;
    // The sample buffers of a sampled build; `profile_layout` (or a tile at a time,
    // `profile_tile_layout`) with `programs` says which step each sample belongs to.
    std::optional<ProfileSampleBuffers> samples;
};

// Takes `graph` from a provisional layout to per-tile placed code: normalises an invalid layout,
// then measures, places and relocates in rounds until code sizes and the static areas settle,
// emits the placed code and checks the final memory picture. `graph` is rewritten in place.
std::expected<PlacedProgram, RuntimeError> place_and_emit(ExecutableGraph& graph,
                                                          const vek_exchange::Topology& topology,
                                                          const PlacementRoadOptions& options);

// The final checks of the road on a placed graph: allocation footprints (access tails included)
// clear of the static areas and of code and support elements, kernel accesses clear of static
// data and code, kernel element rules of `placed.constraints`, and allocation validation.
std::expected<void, RuntimeError> check_placed_program(const ExecutableGraph& graph,
                                                       const PlacedProgram& placed,
                                                       std::size_t threads = 1);

}  // namespace vek_runtime
