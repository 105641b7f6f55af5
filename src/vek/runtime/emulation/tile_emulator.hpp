#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/generated_code.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/runtime/static_codegen/template_plan.hpp"

namespace vek_runtime::emulation {

using namespace vek;
using static_codegen::RuntimeSymbols;

// What a run did, in order. Runtime routines and kernels are not executed: each call is
// recorded here and acts by its contract.
// A kernel reads as many operand registers as it has inputs and arguments, which only the
// program knows: the emulator records all of them and `step_events` cuts them to the reference.
struct EmulatedKernelCall {
    std::string symbol;
    u32 output = 0;
    // Inputs, then arguments.
    std::vector<u32> operands;
    friend bool operator==(const EmulatedKernelCall&, const EmulatedKernelCall&) = default;
};
struct EmulatedPlanCall {
    u32 address = 0;
    // A worker barrier came since the previous plan call.
    bool active = false;
    // The plan program at `address` up to and including its return word, as it was when called.
    std::vector<u32> words;
    friend bool operator==(const EmulatedPlanCall&, const EmulatedPlanCall&) = default;
};
struct EmulatedBarrier {
    friend bool operator==(const EmulatedBarrier&, const EmulatedBarrier&) = default;
};
struct EmulatedSample {
    // Present for the first sample of a sequence.
    std::optional<u32> address;
    friend bool operator==(const EmulatedSample&, const EmulatedSample&) = default;
};
struct EmulatedHostCall {
    std::string symbol;
    u32 count = 0;
    // The first phase's address of a repeat call; the descriptor table of a host run.
    u32 table = 0;
    // The address of a host run; 0 for a repeat call.
    u32 address = 0;
    friend bool operator==(const EmulatedHostCall&, const EmulatedHostCall&) = default;
};

using EmulatedEvent = std::variant<EmulatedKernelCall, EmulatedPlanCall, EmulatedBarrier,
                                   EmulatedSample, EmulatedHostCall>;

std::string to_string(const EmulatedEvent& event);

// "equal", or the first position where the two traces differ and what each holds there.
std::string first_difference(std::span<const EmulatedEvent> actual,
                             std::span<const EmulatedEvent> expected);

struct EmulatedRun {
    std::vector<EmulatedEvent> events;
    word instructions = 0;
};

// Runs one tile's static code over its word memory. Reads of words never written fail, so
// a stale or clobbered base register shows up as an error rather than as a zero.
class TileEmulator {
  public:
    static constexpr u32 INITIAL_STACK_POINTER = 0xE0000;
    static constexpr word DEFAULT_INSTRUCTION_LIMIT = 50'000'000;

    // `symbols` holds the runtime routines and kernels.
    explicit TileEmulator(RuntimeSymbols symbols);

    void write_word(u32 address, u32 value);
    void write_words(u32 address, std::span<const u32> values);
    void write_bytes(u32 address, std::span<const u8> bytes);
    std::expected<u32, RuntimeError> read_word(u32 address) const;

    // Lays `words` at `address` and makes calls to it plan calls.
    void add_plan(u32 address, std::span<const u32> words);
    // Records of instance 0, serialised patches, the patch table and the shared table.
    std::expected<void, RuntimeError> add_template_data(
        const static_codegen::StaticTemplatePlan& plan);
    void add_run_table(const static_codegen::ExchangeComputeRun& run);
    // Lays the program's words at the addresses `map` gives them; returns its entry address.
    std::expected<u32, RuntimeError> load_program(const static_codegen::GeneratedProgram& program,
                                                  const static_codegen::GeneratedAddressMap& map);

    // Runs from `entry` until the complete routine is reached. A failure names the address of the
    // instruction or routine it happened in.
    std::expected<EmulatedRun, RuntimeError> run(u32 entry, word limit = DEFAULT_INSTRUCTION_LIMIT);
    // As `run`, keeping in `result` the events that came before a failure.
    std::expected<void, RuntimeError> run_into(u32 entry, EmulatedRun& result,
                                               word limit = DEFAULT_INSTRUCTION_LIMIT);

    u32 special(u8 number) const;

  private:
    std::expected<void, RuntimeError> plan_call(u32 address, EmulatedRun& run);
    std::expected<void, RuntimeError> execute(u32& pc);
    // Acts as the routine or kernel at `target`; returns false when `target` is ordinary code.
    std::expected<bool, RuntimeError> intercept(u32 target, u32& pc, EmulatedRun& run);
    std::expected<void, RuntimeError> template_patch();
    std::expected<void, RuntimeError> compact_run(EmulatedRun& run);
    void clobber(std::initializer_list<u8> preserved);

    // The written word at `address`, or null.
    const u32* find_word(u32 address) const;
    // Plan or routine entries may lie at `address`.
    bool may_intercept(u32 address) const;

    RuntimeSymbols symbols_;
    std::map<u32, std::string> routines_;
    std::set<u32> plans_;
    // Tile SRAM as flat words, with per word WRITTEN and ENTRY flags; other addresses sparse.
    std::vector<u32> sram_;
    std::vector<u8> sram_flags_;
    std::unordered_map<u32, u32> outside_;
    std::map<u8, u32> specials_;
    u32 registers_[16] = {};
    bool barrier_pending_ = false;
};

// The calls the lowered program performs when its steps run in order: per exchange step the
// barrier when active and its plan with the step's row up to its return word, per compute step its
// kernel. Idle steps and samples do not appear. `steps`, when given, receives the step index of
// every event.
std::vector<EmulatedEvent> lowered_trace(const vek_compiler::LoweredTileProgram& program,
                                         std::span<const u32> plan_addresses,
                                         std::vector<word>* steps = nullptr);

// `events` with each kernel call's operands cut to those of the kernel call at the same position of
// `reference`.
std::vector<EmulatedEvent> with_reference_operands(std::vector<EmulatedEvent> events,
                                                   std::span<const EmulatedEvent> reference);

// The events of `run` that `lowered_trace` speaks of (no samples, no host calls), each kernel
// call's operands cut to those of the kernel call at the same position of `reference`.
std::vector<EmulatedEvent> step_events(const EmulatedRun& run,
                                       std::span<const EmulatedEvent> reference);

}  // namespace vek_runtime::emulation
