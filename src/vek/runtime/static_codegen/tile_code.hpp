#pragma once

#include <expected>
#include <vector>

#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime::static_codegen {

using namespace vek;

// Register conventions shared by all generated code and by the runtime routines it calls. Several
// roles share a register; each role has its own name so that emitters say which one they mean.

// Scratch: target register of every jump.
inline constexpr u8 SCRATCH_REGISTER = 0;
inline constexpr u8 JUMP_REGISTER = 0;
inline constexpr u8 INVOCATION_COUNTER_REGISTER = 0;
// Active flag handed to the template exchange routine.
inline constexpr u8 TEMPLATE_ACTIVE_REGISTER = 0;
// Condition of a conditional template kernel call, and of a profile sample inside templates.
inline constexpr u8 CONDITION_REGISTER = 0;
// Address of a kernel chosen per instance.
inline constexpr u8 DYNAMIC_KERNEL_REGISTER = 0;

// Base of the primary record segment inside a template body.
inline constexpr u8 PRIMARY_SEGMENT_REGISTER = 1;

// First argument: kernel output address, sample address, host-phase count, run iterations;
// scratch for frame counters.
inline constexpr u8 FIRST_ARGUMENT_REGISTER = 2;
inline constexpr u8 KERNEL_OUTPUT_REGISTER = 2;
inline constexpr u8 SAMPLE_ADDRESS_REGISTER = 2;
inline constexpr u8 COUNT_REGISTER = 2;
// Operand i of a kernel call inside a template body lives in register i + 2.
inline constexpr u8 TEMPLATE_OPERAND_BASE_REGISTER = 2;

// Kernel inputs from here upwards, then immediate arguments: registers 3 to 9 at most.
inline constexpr u8 KERNEL_INPUT_REGISTER = 3;
inline constexpr u8 MAX_KERNEL_INPUT_AND_ARGUMENT_REGISTERS = 7;
// Table addresses and the patch pointer handed to runtime routines.
inline constexpr u8 TABLE_REGISTER = 3;
inline constexpr u8 PATCH_POINTER_REGISTER = 3;
// Compact exchange/compute run routine operands.
inline constexpr u8 RUN_OUTPUT_REGISTER = 4;
inline constexpr u8 RUN_FIRST_INPUT_REGISTER = 5;
inline constexpr u8 RUN_SECOND_INPUT_REGISTER = 6;
inline constexpr u8 RUN_KERNEL_REGISTER = 7;
// Address of an active host run.
inline constexpr u8 HOST_RUN_ADDRESS_REGISTER = 4;

inline constexpr u8 BARRIER_LINK_REGISTER = 7;
// Segment selector of the template patch routine: 0 primary, 1 secondary.
inline constexpr u8 PATCH_SEGMENT_REGISTER = 7;

// Exchange plan address inside templates; the value written to special register 166.
inline constexpr u8 PLAN_ADDRESS_REGISTER = 8;

// Link of template bodies, host-phase routines, the template patch, compact run and template
// exchange routines.
inline constexpr u8 ROUTINE_LINK_REGISTER = 9;
// Base of the secondary record segment inside a template body.
inline constexpr u8 SECONDARY_SEGMENT_REGISTER = 9;

// Link of kernel calls, exchange plan calls and cycle-sample calls.
inline constexpr u8 KERNEL_LINK_REGISTER = 10;
// Base of the shared value table inside a template body.
inline constexpr u8 SHARED_TABLE_REGISTER = 10;

// Frames: add a negative byte count to allocate, add it back to release; slot k is ld32 of
// (r, STACK_POINTER_REGISTER, ZERO_REGISTER, k).
inline constexpr u8 STACK_POINTER_REGISTER = 11;

// Delta operand of every load and store; source when a special register is cleared.
inline constexpr u8 ZERO_REGISTER = 15;

// Constants below this load with one setzi word; every code address does.
inline constexpr u32 ONE_WORD_CONSTANT_LIMIT = 0x100000;

// Words `TileCode::setzi` appends for `value`: 1 or 3.
u32 constant_load_words(u32 value);

// One tile's append-only instruction stream. Word i lies at byte offset 4 * i; emitters read
// `words.size()` for the next index and overwrite a single placeholder word to back-patch it.
// Every operation but `instruction` fails with the encoder's message and then appends nothing,
// except that a three-word setzi keeps the words it already appended.
struct TileCode {
    std::vector<u32> words;

    void instruction(u32 value) { words.push_back(value); }
    std::expected<void, RuntimeError> setzi(u8 reg, u32 value);
    std::expected<void, RuntimeError> add_immediate(u8 destination, u8 source, i32 immediate);
    std::expected<void, RuntimeError> ld32(u8 destination, u8 base, u8 delta, u16 word_offset);
    std::expected<void, RuntimeError> st32(u8 source, u8 base, u8 delta, u16 word_offset);
    // Absolute call leaving the return address in `return_register`.
    std::expected<void, RuntimeError> call(u32 target, u8 return_register);
    // Two words for any code address; clobbers JUMP_REGISTER.
    std::expected<void, RuntimeError> jump(u32 target);
    // Branches to `target` when `reg` is zero.
    std::expected<void, RuntimeError> brz(u8 reg, u32 target);
    // Indirect branch; through a link register it is a return.
    std::expected<void, RuntimeError> branch(u8 reg);
    std::expected<void, RuntimeError> put_special(u8 special, u8 reg);

    friend bool operator==(const TileCode&, const TileCode&) = default;
};

}  // namespace vek_runtime::static_codegen
