#pragma once

#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/package/profile_step.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/profile_layout.hpp"
#include "vek/runtime/profile_steps.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_runtime {

// Name of the host output that carries every profiled tile's samples.
inline constexpr std::string_view PROFILE_SAMPLES_BINDING = "profile_samples";

// The sample buffers of a profiled build: per profiled tile one live-forever `Home` allocation of
// one tensor, holding one invocation's samples as little-endian u32 words: the initial sample, one
// per set boundary flag (one per profile step), then the aggregate end. They are bound, in tile
// order, as the host output PROFILE_SAMPLES_BINDING, so each tile's samples lie at its slice's
// file offset in the host result.
struct ProfileSampleBuffers {
    vek_package::ProfileGranularity granularity = vek_package::ProfileGranularity::Graph;
    vek_compiler::TensorId tensor;
    // Per logical tile: the allocation index of its buffer, or ALL_ONES when it takes no samples.
    std::vector<word> allocations;
};

// Adds the buffers to `graph` for `programs` (lowered with idle steps), each in the highest gap of
// a resident arena that no allocation of its tile ever touches (access tails included), and the
// tensor's layout and host output binding. A tile without steps takes no samples.
std::expected<ProfileSampleBuffers, RuntimeError> add_profile_sample_buffers(
    ExecutableGraph& graph, const vek_exchange::Topology& topology,
    std::span<const vek_compiler::LoweredTileProgram> programs,
    vek_package::ProfileGranularity granularity);

// The sampling points of `program` with its buffer where it lies now; nullopt for an unsampled
// tile.
std::optional<static_codegen::ProfileCode> profile_code(
    const ProfileSampleBuffers& buffers, const ExecutableGraph& graph,
    const vek_compiler::LoweredTileProgram& program);

// The positions in `programs` of the tiles that take samples: the layout's tiles, in order.
std::vector<word> sampled_programs(const ProfileSampleBuffers& buffers,
                                   std::span<const vek_compiler::LoweredTileProgram> programs);

// The `index`th tile of the layout (see `sampled_programs`): its steps, with their metadata,
// and where its samples lie. `steps_index`, when given, is built over the graph's schedule.
ProfileTileLayout profile_tile_layout(const ProfileSampleBuffers& buffers,
                                      const ExecutableGraph& graph,
                                      const vek_exchange::Topology& topology,
                                      const vek_compiler::LoweredTileProgram& program, word index,
                                      const ProfileScheduleIndex* steps_index = nullptr);

// Which step each sample belongs to, for decoding a run's host result.
// Steps are built per tile on at most `threads` threads (0: all cores).
ProfileLayout profile_layout(const ProfileSampleBuffers& buffers, const ExecutableGraph& graph,
                             const vek_exchange::Topology& topology,
                             std::span<const vek_compiler::LoweredTileProgram> programs,
                             std::size_t threads);

}  // namespace vek_runtime
