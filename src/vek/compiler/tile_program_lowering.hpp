#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/compile_error.hpp"
#include "vek/compiler/exchange_lowering.hpp"
#include "vek/compiler/lowered_program.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/topology.hpp"

namespace vek_compiler {

struct TileCommandEntry {
    u32 phase = 0;
    u32 phase_tile_command_index = 0;
    const KernelCommand* command = nullptr;
};

struct DirectStagingEntry {
    word phase = 0;
    TensorId tensor;
    u32 address = 0;
};

// Everything the per-tile lowering tasks share, read-only. Borrows the
// schedule.
struct TileProgramLowering {
    const Schedule* schedule = nullptr;
    AllocationIndex allocation_index;
    std::vector<LoweredExchangePhase> exchanges;
    std::vector<std::optional<word>> exchange_by_phase;
    std::vector<std::vector<TileCommandEntry>> commands_by_tile;
    std::vector<std::vector<DirectStagingEntry>> direct_staging_by_tile;
    // The row of a tile that takes no part in an exchange epoch, shared by all of
    // them.
    ExchangeRow inactive_row;
    // Steps every tile has: one per exchange epoch; and the compute phases, where a tile may idle.
    word exchange_steps = 0;
    word compute_phases = 0;

    std::expected<LoweredTileProgram, CompileError> lower(u16 tile,
                                                          bool include_idle_compute) const;
};

// The row [0x40C00000, 0x41800001, 0x43A00000, 0 × 6].
ExchangeRow make_inactive_row();

// Exchange phases are lowered on at most `threads` threads (0: all cores). `allocation_index`,
// when given, indexes this schedule's allocation list, perhaps taken from an earlier preparation:
// moving storage changes only addresses, which the preparation reads into the index again.
std::expected<TileProgramLowering, CompileError> prepare_tile_program_lowering(
    const Schedule& schedule, const vek_exchange::Topology& topology, std::size_t threads = 1,
    std::optional<AllocationIndex> allocation_index = std::nullopt);

// Lowers every tile, in parallel on at most `threads` threads (0: all cores);
// programs in tile order. The first failing tile (lowest index) fails the call.
std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs_impl(
    const Schedule& schedule, const vek_exchange::Topology& topology, bool include_idle_compute,
    std::size_t threads = 0);

// The entry point for code generation: no idle steps.
std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs_for_codegen(
    const Schedule& schedule, const vek_exchange::Topology& topology, std::size_t threads = 0);

}  // namespace vek_compiler
