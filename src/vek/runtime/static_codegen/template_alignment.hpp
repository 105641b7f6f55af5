#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime::static_codegen {

using namespace vek;

// A half-open index range [start, end): of program steps or of global phases.
struct IndexRange {
    word start = 0;
    word end = 0;

    word size() const { return end > start ? end - start : 0; }
    bool empty() const { return end <= start; }
    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};
using StepRange = IndexRange;
using PhaseRange = IndexRange;

// The identity of a call slot; addresses and argument values are per-instance operands.
struct ComputeShape {
    // Views the name held by the command's specialisation key.
    std::string_view operation;
    word phase_tile_command_index = 0;
    word input_count = 0;
    word argument_count = 0;
    vek_compiler::KernelAbi abi;
    friend bool operator==(const ComputeShape&, const ComputeShape&) = default;
};

word step_phase(const vek_compiler::LoweredTileStep& step);

// The contiguous run of steps carrying exactly the phases of `phases`.
std::expected<StepRange, RuntimeError> phase_range_to_step_range(
    const vek_compiler::LoweredTileProgram& program, PhaseRange phases);

// One sub-range of `steps` per phase of `phases`, in order; empty for a phase without steps.
std::expected<std::vector<StepRange>, RuntimeError> phase_step_ranges(
    const vek_compiler::LoweredTileProgram& program, StepRange steps, PhaseRange phases);

ComputeShape compute_shape(const vek_compiler::LoweredComputeCommand& command);

// Shortest common supersequence; on ties the left element comes first.
std::vector<ComputeShape> merge_compute_shapes(std::span<const ComputeShape> left,
                                               std::span<const ComputeShape> right);

// An aligned call slot of one instance: the command filling it, or null.
using AlignedCommand = const vek_compiler::LoweredComputeCommand*;

// `commands` holds, per instance, its compute commands of one relative phase in step order. The
// result holds per instance one entry per merged call slot.
std::vector<std::vector<AlignedCommand>> align_template_commands(
    std::span<const std::vector<AlignedCommand>> commands);

// Same kernel name, output, inputs and arguments: one call can stand for the other.
bool same_compute_abi(const vek_compiler::LoweredComputeCommand& left,
                      const vek_compiler::LoweredComputeCommand& right);

}  // namespace vek_runtime::static_codegen
