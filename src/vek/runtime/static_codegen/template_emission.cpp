/*
 * Emits the tile machine code that runs a static template. This is a body routine whose steps each
 * load per-instance values and then call a kernel or the shared exchange routine, together with
 * that five-word exchange routine, cycle-sample calls and patch-table calls. Each value is a
 * constant, a slot of the instance's record (split at record_split into a primary and a secondary
 * segment), or a slot of a shared table. TemplateLoadBases tracks which of the three base
 * registers already hold their address, so within a step each base is loaded at most once until a
 * load overwrites its register. Forward skips are emitted as brz placeholders with target 0 and
 * aimed once the skipped code exists, with GeneratedAddressMap turning word indices into
 * addresses.
 */
#include "vek/runtime/static_codegen/template_emission.hpp"

#include <fmt/format.h>

#include "vek/exchange/instruction.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

namespace ex = vek_exchange;

namespace {

// Replaces one already-emitted word; `at` rejects an index past the end. An encoding failure
// becomes a RuntimeError that carries the exchange error's text.
std::expected<void, RuntimeError> overwrite(TileCode& code, word index,
                                            std::expected<u32, ex::ExchangeError> encoded) {
    if (!encoded) {
        return std::unexpected(RuntimeError(encoded.error().to_string()));
    }
    code.words.at(index) = *encoded;
    return {};
}

// Fails instead of truncating when an operand register index does not fit in u8.
std::expected<u8, RuntimeError> register_number(word value) {
    const auto converted = vek::checked_cast<u8>(value);
    if (!converted) {
        return std::unexpected(RuntimeError(std::string(converted.error().message())));
    }
    return *converted;
}

// A brz with target 0, aimed later.
std::expected<word, RuntimeError> brz_placeholder(TileCode& code, u8 reg) {
    // The index is taken before emission, so it is the placeholder's own word, which aim_brz later
    // overwrites as a single word.
    const word index = code.words.size();
    VEK_TRY(code.brz(reg, 0));
    return index;
}

std::expected<void, RuntimeError> aim_brz_here(TileCode& code, word index, u8 reg,
                                               const GeneratedAddressMap& map) {
    // Aims the skip at the next word to be emitted, so the skipped block is everything emitted
    // since the placeholder.
    VEK_TRY_ASSIGN(const u32 target, generated_address(map, code.words.size()));
    return aim_brz(code, index, reg, target);
}

// Emits one body step at a time. `bases` carries what is loaded from one value to the next within
// a step and is reset at the start of each exchange and compute step.
struct BodyEmitter {
    TileCode& code;
    const StaticTemplatePlan& plan;
    const RuntimeSymbols& symbols;
    u32 exchange_routine;
    const GeneratedAddressMap& map;
    TemplateLoadBases bases;

    std::expected<void, RuntimeError> value(const TemplateValue& v, u8 target) {
        return emit_template_value(code, v, target, plan.shared_address, plan.record_split, bases);
    }

    std::expected<void, RuntimeError> exchange(const StaticTemplateStep::Exchange& step,
                                               const std::optional<TemplateValue>& sync_sample) {
        code.instruction(ex::ENTRY_WORD);
        VEK_TRY(emit_template_cycle_sample(code, symbols, plan, sync_sample, map));
        // The sync sample uses its own fresh bases, and the previous step's loads are dropped
        // here, so every base this step uses is loaded within the step.
        bases = {};
        // Each plan word passes through PATCH_POINTER_REGISTER and is stored at its word offset
        // from the plan address, which stays in PLAN_ADDRESS_REGISTER throughout the loop.
        if (!step.plan_words.empty()) {
            VEK_TRY(value(step.plan_address, PLAN_ADDRESS_REGISTER));
            for (const auto& [offset, word_value] : step.plan_words) {
                VEK_TRY(value(word_value, PATCH_POINTER_REGISTER));
                VEK_TRY(code.st32(PATCH_POINTER_REGISTER, PLAN_ADDRESS_REGISTER, ZERO_REGISTER,
                                  offset));
            }
        }
        if (step.sender_instruction) {
            VEK_TRY(value(*step.sender_instruction, PATCH_POINTER_REGISTER));
            // Instances whose sender instruction value is zero branch over the store below.
            VEK_TRY_ASSIGN(const word skip, brz_placeholder(code, PATCH_POINTER_REGISTER));
            // Instances without a sender patch skip this block, so a base it loads first is not
            // loaded for them after it.
            const TemplateLoadBases before = bases;
            // Without a sender address, the instruction is stored into the plan itself at
            // sender_word_offset, or at word 0 when no offset is given. With a sender address, it
            // is stored at word 0 of that address.
            if (!step.sender_address) {
                VEK_TRY(value(step.plan_address, PLAN_ADDRESS_REGISTER));
                VEK_TRY(code.st32(PATCH_POINTER_REGISTER, PLAN_ADDRESS_REGISTER, ZERO_REGISTER,
                                  step.sender_word_offset.value_or(0)));
            } else {
                VEK_TRY(value(*step.sender_address, PLAN_ADDRESS_REGISTER));
                VEK_TRY(code.st32(PATCH_POINTER_REGISTER, PLAN_ADDRESS_REGISTER, ZERO_REGISTER, 0));
            }
            VEK_TRY(aim_brz_here(code, skip, PATCH_POINTER_REGISTER, map));
            // For example, with the sender value in the primary segment and the plan address in
            // the secondary one, the secondary base is first loaded inside the block, so it is
            // marked unloaded here and loaded again below.
            bases.primary_record = bases.primary_record && before.primary_record;
            bases.secondary_record = bases.secondary_record && before.secondary_record;
            bases.shared = bases.shared && before.shared;
        }
        // Loaded again even after the plan words, because the sender block may have left the
        // sender address in this register; the exchange routine branches through it.
        VEK_TRY(value(step.plan_address, PLAN_ADDRESS_REGISTER));
        VEK_TRY(value(step.active, TEMPLATE_ACTIVE_REGISTER));
        return code.call(exchange_routine, ROUTINE_LINK_REGISTER);
    }

    std::expected<void, RuntimeError> compute(const StaticTemplateStep::Compute& step) {
        // Forgets all bases before the condition, so the step loads every base it uses itself.
        bases = {};
        if (step.condition) {
            VEK_TRY(value(*step.condition, CONDITION_REGISTER));
        }
        // Operand k goes into register TEMPLATE_OPERAND_BASE_REGISTER + k. The skip branch is
        // placed after all operands, so only the kernel call is skipped.
        for (word k = 0; k < step.operands.size(); ++k) {
            VEK_TRY_ASSIGN(const u8 reg, register_number(k + TEMPLATE_OPERAND_BASE_REGISTER));
            VEK_TRY(value(step.operands[k], reg));
        }
        std::optional<word> skip;
        if (step.condition) {
            VEK_TRY_ASSIGN(skip, brz_placeholder(code, CONDITION_REGISTER));
        }
        // A kernel known at build time is called through its runtime symbol, and a missing symbol
        // fails the emission.
        if (!step.kernel) {
            VEK_TRY_ASSIGN(const u32 kernel, symbol(symbols, kernel_symbol(step.operation)));
            VEK_TRY(code.call(kernel, KERNEL_LINK_REGISTER));
        } else {
            // code.words.size() + 2 is the word after the setzi and the branch, one word each, so
            // the kernel returns through KERNEL_LINK_REGISTER to just past the branch.
            VEK_TRY(value(*step.kernel, DYNAMIC_KERNEL_REGISTER));
            VEK_TRY_ASSIGN(const u32 back, generated_address(map, code.words.size() + 2));
            VEK_TRY(code.setzi(KERNEL_LINK_REGISTER, back));
            VEK_TRY(code.branch(DYNAMIC_KERNEL_REGISTER));
        }
        if (skip) {
            VEK_TRY(aim_brz_here(code, *skip, CONDITION_REGISTER, map));
        }
        return {};
    }
};

}  // namespace

// Only the three base registers count; a load into any other register leaves the flags as they
// are.
void TemplateLoadBases::invalidate(u8 reg) {
    if (reg == PRIMARY_SEGMENT_REGISTER) {
        primary_record = false;
    } else if (reg == SECONDARY_SEGMENT_REGISTER) {
        secondary_record = false;
    } else if (reg == SHARED_TABLE_REGISTER) {
        shared = false;
    }
}

std::expected<void, RuntimeError> aim_brz(TileCode& code, word index, u8 reg, u32 target) {
    return overwrite(code, index, ex::encode_brz_m_immediate(reg, target));
}

std::expected<void, RuntimeError> aim_call(TileCode& code, word index, u8 return_register,
                                           u32 target) {
    return overwrite(code, index, ex::encode_call_m_immediate(return_register, target));
}

// A constant takes one setzi. A record slot below record_split is read from the primary segment,
// and any other slot from the secondary segment at slot - record_split. For example, with split 4,
// slot 6 loads the secondary base from BODY_FRAME_SECONDARY_SLOT and then reads word 2 of that
// segment. A shared slot loads the table address by setzi the first time only.
std::expected<void, RuntimeError> emit_template_value(TileCode& code, const TemplateValue& value,
                                                      u8 target, u32 shared_address,
                                                      u16 record_split, TemplateLoadBases& bases) {
    if (const auto* constant = std::get_if<TemplateValue::Constant>(&value.value)) {
        VEK_TRY(code.setzi(target, constant->value));
    } else if (const auto* record = std::get_if<TemplateValue::Record>(&value.value)) {
        const bool primary = record->slot < record_split;
        const u8 base = primary ? PRIMARY_SEGMENT_REGISTER : SECONDARY_SEGMENT_REGISTER;
        const u16 frame_slot = primary ? BODY_FRAME_PRIMARY_SLOT : BODY_FRAME_SECONDARY_SLOT;
        const u16 local = primary ? record->slot : static_cast<u16>(record->slot - record_split);
        bool& loaded = primary ? bases.primary_record : bases.secondary_record;
        if (!loaded) {
            VEK_TRY(code.ld32(base, STACK_POINTER_REGISTER, ZERO_REGISTER, frame_slot));
            loaded = true;
        }
        VEK_TRY(code.ld32(target, base, ZERO_REGISTER, local));
    } else {
        const auto& shared = std::get<TemplateValue::Shared>(value.value);
        if (!bases.shared) {
            VEK_TRY(code.setzi(SHARED_TABLE_REGISTER, shared_address));
            bases.shared = true;
        }
        VEK_TRY(code.ld32(target, SHARED_TABLE_REGISTER, ZERO_REGISTER, shared.slot));
    }
    // Runs after the load, so a value written into a base register, including the base just
    // loaded, clears that base's flag.
    bases.invalidate(target);
    return {};
}

std::expected<void, RuntimeError> emit_template_cycle_sample(
    TileCode& code, const RuntimeSymbols& symbols, const StaticTemplatePlan& plan,
    const std::optional<TemplateValue>& sample, const GeneratedAddressMap& map) {
    if (!sample) {
        return {};
    }
    // A constant decides at build time: zero emits nothing, and any other value emits an
    // unconditional call.
    if (const auto* constant = std::get_if<TemplateValue::Constant>(&sample->value)) {
        if (constant->value == 0) {
            return {};
        }
        return call_routine(code, symbols, SAMPLE_CYCLE_NEXT);
    }
    // The sample neither uses nor updates the caller's bases; it loads whatever base it needs
    // itself.
    TemplateLoadBases fresh;
    VEK_TRY(emit_template_value(code, *sample, CONDITION_REGISTER, plan.shared_address,
                                plan.record_split, fresh));
    VEK_TRY_ASSIGN(const word skip, brz_placeholder(code, CONDITION_REGISTER));
    VEK_TRY(call_routine(code, symbols, SAMPLE_CYCLE_NEXT));
    return aim_brz_here(code, skip, CONDITION_REGISTER, map);
}

std::expected<void, RuntimeError> emit_static_template_exchange(TileCode& code,
                                                                u32 worker_barrier_address,
                                                                const GeneratedAddressMap& map) {
    // Emits a brz over the barrier call when TEMPLATE_ACTIVE_REGISTER is zero, then the barrier
    // call, a setzi of PLAN_LINK_REGISTER to the following branch, a branch into the plan and a
    // return through ROUTINE_LINK_REGISTER. after_barrier and after_plan are start + 2 and start +
    // 4 because every instruction here takes one word.
    const word start = code.words.size();
    VEK_TRY_ASSIGN(const u32 after_barrier, generated_address(map, start + 2));
    VEK_TRY_ASSIGN(const u32 after_plan, generated_address(map, start + 4));
    VEK_TRY(code.brz(TEMPLATE_ACTIVE_REGISTER, after_barrier));
    VEK_TRY(code.call(worker_barrier_address, BARRIER_LINK_REGISTER));
    VEK_TRY(code.setzi(PLAN_LINK_REGISTER, after_plan));
    VEK_TRY(code.branch(PLAN_ADDRESS_REGISTER));
    return code.branch(ROUTINE_LINK_REGISTER);
}

std::expected<std::vector<IndexRange>, RuntimeError> emit_static_template_body(
    TileCode& code, const StaticTemplatePlan& plan, const RuntimeSymbols& symbols,
    u32 template_exchange_address, const GeneratedAddressMap& map,
    bool record_addresses_in_parent_frame,
    std::span<const std::optional<TemplateValue>> sync_samples,
    std::span<const std::optional<TemplateValue>> step_samples) {
    // Each step needs one sync entry and one step-sample entry, even when the entry is empty.
    if (sync_samples.size() != plan.steps.size() || step_samples.size() != plan.steps.size()) {
        return std::unexpected(
            RuntimeError("static template profile map differs from its generated steps"));
    }
    std::vector<IndexRange> segments;
    word segment_start = code.words.size();
    VEK_TRY(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                               -TEMPLATE_BODY_FRAME_BYTES));
    // The body frame is TEMPLATE_BODY_FRAME_BYTES below the caller's frame, so the caller's
    // primary and secondary slots are read BODY_FRAME_CALLER_SLOTS words up. When the flag is
    // false, registers 2 and 3 must already hold the record addresses.
    if (record_addresses_in_parent_frame) {
        VEK_TRY(code.ld32(2, STACK_POINTER_REGISTER, ZERO_REGISTER,
                          BODY_FRAME_CALLER_SLOTS + CALL_FRAME_PRIMARY_SLOT));
        VEK_TRY(code.ld32(3, STACK_POINTER_REGISTER, ZERO_REGISTER,
                          BODY_FRAME_CALLER_SLOTS + CALL_FRAME_SECONDARY_SLOT));
    }
    VEK_TRY(code.st32(2, STACK_POINTER_REGISTER, ZERO_REGISTER, BODY_FRAME_PRIMARY_SLOT));
    VEK_TRY(code.st32(3, STACK_POINTER_REGISTER, ZERO_REGISTER, BODY_FRAME_SECONDARY_SLOT));
    // The exchange call below writes ROUTINE_LINK_REGISTER, so the return address is kept in the
    // frame and restored before the final branch.
    VEK_TRY(code.st32(ROUTINE_LINK_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                      BODY_FRAME_RETURN_SLOT));

    BodyEmitter body{code, plan, symbols, template_exchange_address, map, {}};
    for (word i = 0; i < plan.steps.size(); ++i) {
        // Checked before every step, so a segment closes only between steps, once it holds more
        // than TEMPLATE_SEGMENT_SPLIT_BYTES. A jump to the following word then ends it, and the
        // next segment starts at that word.
        if ((code.words.size() - segment_start) * 4 > TEMPLATE_SEGMENT_SPLIT_BYTES) {
            const word jump = code.words.size();
            if (jump > SIZE_MAX - 2) {
                return std::unexpected(RuntimeError("generated template code offset overflow"));
            }
            // jump + 2 is the word after the two-word jump, and the guard above keeps that sum
            // from wrapping. Because the address goes through the map, under a segmented layout
            // the jump reaches wherever the next segment is placed.
            VEK_TRY_ASSIGN(const u32 next, generated_address(map, jump + 2));
            VEK_TRY(code.jump(next));
            segments.push_back({segment_start, code.words.size()});
            segment_start = code.words.size();
        }
        const auto& step = plan.steps[i].step;
        if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step)) {
            VEK_TRY(body.exchange(*exchange, sync_samples[i]));
        } else if (const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step)) {
            VEK_TRY(body.compute(*compute));
        }
        VEK_TRY(emit_template_cycle_sample(code, symbols, plan, step_samples[i], map));
    }
    VEK_TRY(code.ld32(ROUTINE_LINK_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                      BODY_FRAME_RETURN_SLOT));
    VEK_TRY(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                               TEMPLATE_BODY_FRAME_BYTES));
    VEK_TRY(code.branch(ROUTINE_LINK_REGISTER));
    // The last segment ends with the epilogue, so the segments are contiguous and cover the body
    // from its first word.
    segments.push_back({segment_start, code.words.size()});

    // The split only decides where a segment may close. A single large step can still push a
    // segment past TEMPLATE_SEGMENT_LIMIT_BYTES, and that is caught here after all the code has
    // been emitted.
    for (const IndexRange& segment : segments) {
        const word bytes = segment.size() * 4;
        if (bytes > TEMPLATE_SEGMENT_LIMIT_BYTES) {
            return std::unexpected(RuntimeError(fmt::format(
                "static template {} has a {}-byte code segment, exceeding the {}-byte executable "
                "memory element",
                plan.name, bytes, TEMPLATE_SEGMENT_LIMIT_BYTES)));
        }
    }
    return segments;
}

std::expected<void, RuntimeError> emit_template_patches(TileCode& code,
                                                        const RuntimeSymbols& symbols,
                                                        std::span<const IndexRange> segment_ranges,
                                                        u16 record_split) {
    // With no segments nothing is emitted, and the patch cursor is not advanced.
    if (segment_ranges.empty()) {
        return {};
    }
    // Reads the patch cursor from the call frame, loads the entry it points to into
    // PATCH_POINTER_REGISTER, and stores the cursor back advanced by 4 bytes, so each use consumes
    // one table entry.
    VEK_TRY(code.ld32(COUNT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                      CALL_FRAME_PATCH_CURSOR_SLOT));
    VEK_TRY(code.ld32(PATCH_POINTER_REGISTER, COUNT_REGISTER, ZERO_REGISTER, 0));
    VEK_TRY(code.add_immediate(COUNT_REGISTER, COUNT_REGISTER, 4));
    VEK_TRY(code.st32(COUNT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                      CALL_FRAME_PATCH_CURSOR_SLOT));
    for (const IndexRange& range : segment_ranges) {
        // PATCH_SEGMENT_REGISTER is 1 when the range starts at or past record_split and 0
        // otherwise. TEMPLATE_PATCH is then called once per range, in order.
        VEK_TRY(code.setzi(PATCH_SEGMENT_REGISTER, range.start >= record_split ? 1 : 0));
        VEK_TRY(call_routine(code, symbols, TEMPLATE_PATCH));
    }
    return {};
}

}  // namespace vek_runtime::static_codegen
