#pragma once

#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/template_alignment.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime::static_codegen {

using namespace vek;

// Bit 0 of a run table entry: the exchange is active and needs the worker barrier.
inline constexpr u32 RUN_ENTRY_ACTIVE_BIT = 1;

// A stretch of steps [start_step, start_step + 2 * iterations) alternating an exchange with the
// same argument-free two-input kernel call, run by one call of the runtime's run routine.
struct ExchangeComputeRun {
    word start_step = 0;
    // At least 2.
    word iterations = 0;
    // Word aligned.
    u32 table_address = 0;
    // Per iteration: its exchange's plan address, OR RUN_ENTRY_ACTIVE_BIT when active.
    std::vector<u32> table_entries;

    friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

struct ExchangeComputeRuns {
    // In step order.
    std::vector<ExchangeComputeRun> runs;
    // Just past the last table.
    u32 cursor = 0;

    friend bool operator==(const ExchangeComputeRuns&, const ExchangeComputeRuns&) = default;
};

// Finds the runs of `program` outside `excluded_phases` and lays their tables out from `cursor`.
// `plan_addresses` holds one plan address per exchange step, in step order. When `enabled` is
// false nothing is planned and the cursor comes back unchanged.
std::expected<ExchangeComputeRuns, RuntimeError> plan_exchange_compute_runs(
    const vek_compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses,
    u32 cursor, bool enabled, std::span<const PhaseRange> excluded_phases);

// The run table as it lies in tile memory: the entries as little-endian words.
std::vector<u8> run_table_bytes(const ExchangeComputeRun& run);

}  // namespace vek_runtime::static_codegen
