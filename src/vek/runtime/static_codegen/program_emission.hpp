#pragma once

#include <expected>
#include <span>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/generated_code.hpp"
#include "vek/runtime/static_codegen/host_code.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/runtime/static_codegen/template_plan.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_runtime::static_codegen {

// Invocation frame on the stack when a graph runs more than once: slot 0 counts down.
inline constexpr i32 INVOCATION_FRAME_BYTES = 8;

// Special registers set up before the first exchange of a tile that takes part in exchanges.
inline constexpr u8 EXCHANGE_SPECIAL_A = 167;
inline constexpr u8 EXCHANGE_SPECIAL_B = 164;
inline constexpr u8 EXCHANGE_SPECIAL_ENABLE = 166;

// The static code of one tile: the main program running `program` `invocations` times, the
// template exchange routine and the template bodies. `program` is the uncompacted lowered
// program; `plan_addresses` holds one plan address per exchange step in step order (steps inside
// templates and compact runs included); runs and templates are in step order. Every address of
// the code's own words comes from `map`.
std::expected<GeneratedProgram, RuntimeError> emit(const vek_compiler::LoweredTileProgram& program,
                                                   const RuntimeSymbols& symbols,
                                                   std::span<const u32> plan_addresses,
                                                   std::span<const ExchangeComputeRun> compute_runs,
                                                   std::span<const StaticTemplatePlan> templates,
                                                   const HostCode& host, const ProfileCode* profile,
                                                   const GeneratedAddressMap& map, u32 invocations);

}  // namespace vek_runtime::static_codegen
