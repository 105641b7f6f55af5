#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "vek/compiler/kernel.hpp"

namespace vek_compiler {

// One per input of a kernel command; inline for the usual few inputs.
using InputAddresses = absl::InlinedVector<u32, 4>;

// One kernel command of a tile with its addresses resolved. Millions of these live at once, so
// the command is pointed to, not shared: it belongs to the schedule's compute phase, and the
// schedule outlives the programs lowered from it.
struct LoweredComputeCommand {
    OpId op;
    u32 phase = 0;
    // Position among this tile's commands of this phase.
    u32 phase_tile_command_index = 0;
    u32 output_address = 0;
    const KernelCommand* command = nullptr;
    // One per entry of the command's inputs, in the same order.
    InputAddresses input_addresses;

    // The lowered command reads as its kernel command.
    const KernelCommand& kernel() const { return *command; }
    u16 tile() const { return command->tile; }
    const CommandInputs& inputs() const { return command->inputs; }
    const CommandArguments& arguments() const { return command->arguments; }
    const SpecializationKey& specialization() const { return *command->specialization; }
    TensorId output() const { return command->output; }
};

// Shared immutable exchange program words.
using ExchangeRow = std::shared_ptr<const std::vector<u32>>;

struct LoweredExchangeStep {
    word phase = 0;
    word epoch = 0;
    // The tile's whole exchange program for the epoch, or the shared inactive row.
    ExchangeRow row;
};

// A compute phase in which the tile has nothing to do; emitted only on request.
struct LoweredIdleComputeStep {
    OpId op;
    word phase = 0;
};

using LoweredTileStep =
    std::variant<LoweredComputeCommand, LoweredExchangeStep, LoweredIdleComputeStep>;

struct LoweredTileProgram {
    u16 tile = 0;
    // In phase order; within a compute phase, in the tile's command order.
    std::vector<LoweredTileStep> steps;
};

}  // namespace vek_compiler
