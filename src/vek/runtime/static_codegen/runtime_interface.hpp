#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/tile_code.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime::static_codegen {

// The separately linked static runtime and kernels that generated code calls. Every routine
// returns through its link register and leaves STACK_POINTER_REGISTER and its callers' frames
// unchanged. Symbol names are spelled here and nowhere else.
struct RuntimeRoutine {
    std::string_view symbol;
    u8 link_register;
};

// Barrier with the tile's workers; preserves PLAN_ADDRESS_REGISTER and ROUTINE_LINK_REGISTER.
inline constexpr RuntimeRoutine WORKER_BARRIER{"vek_stack_static_worker_barrier",
                                               BARRIER_LINK_REGISTER};

// Ends the static program; reached by a jump, never returns.
inline constexpr std::string_view COMPLETE_SYMBOL = "vek_stack_static_complete";

// COUNT_REGISTER iterations over the run table at TABLE_REGISTER: per entry the worker barrier
// when bit 0 is set, the plan at the entry with bit 0 cleared, then the kernel at
// RUN_KERNEL_REGISTER with RUN_OUTPUT_REGISTER and the two run input registers moved to the
// kernel's registers 2, 3 and 4. Takes no cycle samples.
inline constexpr RuntimeRoutine EXCHANGE_COMPUTE_RUN{"vek_stack_static_exchange_compute_run",
                                                     ROUTINE_LINK_REGISTER};

// Applies the serialised patch at PATCH_POINTER_REGISTER to the record segment chosen by
// PATCH_SEGMENT_REGISTER (0 primary, 1 secondary) of the template call frame at
// STACK_POINTER_REGISTER; PATCH_POINTER_REGISTER then points just past the consumed words.
inline constexpr RuntimeRoutine TEMPLATE_PATCH{"vek_stack_static_template_patch",
                                               ROUTINE_LINK_REGISTER};

// The tile's part in COUNT_REGISTER consecutive inactive host phases, the first at the address
// in TABLE_REGISTER.
inline constexpr RuntimeRoutine REPEAT_CALL{"vek_stack_static_repeat_call", ROUTINE_LINK_REGISTER};

// COUNT_REGISTER consecutive active host phases with the descriptor table at TABLE_REGISTER and
// the address at HOST_RUN_ADDRESS_REGISTER.
inline constexpr RuntimeRoutine HOST_RUN{"vek_stack_static_host_run", ROUTINE_LINK_REGISTER};

// First cycle sample of a sequence, at the address in SAMPLE_ADDRESS_REGISTER.
inline constexpr RuntimeRoutine SAMPLE_CYCLE{"vek_stack_static_sample_cycle", KERNEL_LINK_REGISTER};

// Next sample of the running sequence; no inputs.
inline constexpr RuntimeRoutine SAMPLE_CYCLE_NEXT{"vek_stack_static_sample_cycle_next",
                                                  KERNEL_LINK_REGISTER};

// Every static runtime symbol, for callers that build a symbol map.
inline constexpr std::array<std::string_view, 8> STATIC_RUNTIME_SYMBOLS{
    WORKER_BARRIER.symbol, COMPLETE_SYMBOL, EXCHANGE_COMPUTE_RUN.symbol, TEMPLATE_PATCH.symbol,
    REPEAT_CALL.symbol,    HOST_RUN.symbol, SAMPLE_CYCLE.symbol,         SAMPLE_CYCLE_NEXT.symbol,
};

// Kernels are "vek_stack_" + operation; output in KERNEL_OUTPUT_REGISTER, then inputs and
// immediate arguments from KERNEL_INPUT_REGISTER, returning through KERNEL_LINK_REGISTER.
inline constexpr std::string_view KERNEL_SYMBOL_PREFIX = "vek_stack_";
std::string kernel_symbol(std::string_view operation);

// Exchange plan programs are entered with the return address in this register.
inline constexpr u8 PLAN_LINK_REGISTER = KERNEL_LINK_REGISTER;

// The caller's map from runtime symbol name to tile address.
using RuntimeSymbols = std::map<std::string, u32, std::less<>>;

// Every kernel symbol the programs call, in name order; tiles are read on at most `threads`
// threads (0: all cores).
std::vector<std::string> kernel_symbols(std::span<const vek_compiler::LoweredTileProgram> programs,
                                        std::size_t threads = 1);

// A symbol map laid out from `base`, `stride` bytes apart: the static runtime routines, then
// `kernels` in the order given.
RuntimeSymbols runtime_symbol_map(u32 base, u32 stride, std::span<const std::string> kernels);

// "static runtime has no {name} symbol" when absent.
std::expected<u32, RuntimeError> symbol(const RuntimeSymbols& symbols, std::string_view name);

// Looks up `routine` and calls it through its link register.
std::expected<void, RuntimeError> call_routine(TileCode& code, const RuntimeSymbols& symbols,
                                               const RuntimeRoutine& routine);

}  // namespace vek_runtime::static_codegen
