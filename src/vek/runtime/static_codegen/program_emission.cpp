/*
 * Turns one tile's lowered step list into machine words and packs them into a GeneratedProgram.
 * emit drives a MainEmitter through the steps in order. A step that starts a template plan becomes
 * a looped call to that template's body, and a step that starts a compact run becomes one call to
 * the exchange-compute run routine. Every other exchange or compute step is emitted inline, while
 * host phases, the invocation loop and profile samples wrap the sequence. Template bodies are
 * emitted after the main code, and the call placeholders recorded during the walk are aimed at
 * them last.
 */
#include "vek/runtime/static_codegen/program_emission.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "vek/exchange/instruction.hpp"
#include "vek/runtime/static_codegen/template_emission.hpp"
#include "vek/runtime/static_codegen/template_patches.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

namespace ex = vek_exchange;
using namespace vek_compiler;

namespace {

// Narrows `value` with checked_cast and turns a failed cast into a RuntimeError that carries the
// cast's own message, so VEK_TRY_ASSIGN can pass it on.
template <class To, class From>
std::expected<To, RuntimeError> convert(From value) {
    const auto converted = vek::checked_cast<To>(value);
    if (!converted) {
        return std::unexpected(RuntimeError(std::string(converted.error().message())));
    }
    return *converted;
}

// A null vector or a step past its end yields nullopt, which emit_next_cycle_sample treats like
// false. emit requires both profile vectors to match the step count, so the range test only
// matters when no profile is given.
std::optional<bool> flag(const std::vector<bool>* flags, word step) {
    if (flags == nullptr || step >= flags->size()) {
        return std::nullopt;
    }
    return (*flags)[step];
}

// The first record's length is taken as the template's record length; a plan without records gives
// 0.
word template_record_length(const StaticTemplatePlan& plan) {
    return plan.records.empty() ? 0 : plan.records[0].size();
}

// Holds the state shared across the step walk in emit: the growing code, and, per template, the
// word indexes of call placeholders whose targets are only known after the bodies are emitted.
struct MainEmitter {
    const LoweredTileProgram& program;
    const RuntimeSymbols& symbols;
    std::span<const u32> plan_addresses;
    const GeneratedAddressMap& map;
    TileCode code;
    // Per template: the word index of its call placeholder(s).
    std::vector<std::vector<word>> template_calls;
    // Cursor into plan_addresses. exchange consumes one address per inline exchange step, and emit
    // skips the addresses that templates and compact runs cover, so after the walk it must equal
    // plan_addresses.size().
    word plan = 0;

    // Emits a counted loop that calls the template body once per record. The remaining count is
    // kept in a frame slot and reloaded after each body call, so only the slot carries it across
    // the call. With two records, the body runs and the count drops 2→1; the patches run and
    // control jumps back. After the second call the count reaches 0 and brz leaves, so the in-loop
    // patches run one time fewer than the body.
    std::expected<void, RuntimeError> template_call(const StaticTemplatePlan& plan_t,
                                                    std::vector<word>& calls) {
        VEK_INVARIANT(
            !plan_t.record_addresses.empty() && !plan_t.record_secondary_addresses.empty(),
            "static template without instance records");
        const word length = template_record_length(plan_t);
        VEK_TRY_ASSIGN(const u32 secondary_length,
                       convert<u32>(length - std::min<word>(length, plan_t.record_split)));
        // Opens the call frame, which the closing add after the loop and any wrap-around patch
        // removes.
        VEK_TRY(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                                   -TEMPLATE_CALL_FRAME_BYTES));
        // Registers 4 to 7 are scratch for filling the first four frame slots, and only the first
        // entries of the record address lists are used.
        VEK_TRY(code.setzi(4, plan_t.record_addresses[0]));
        VEK_TRY(code.setzi(5, plan_t.record_secondary_addresses[0]));
        VEK_TRY(code.setzi(6, plan_t.record_split));
        VEK_TRY(code.setzi(7, secondary_length));
        VEK_TRY(code.st32(4, STACK_POINTER_REGISTER, ZERO_REGISTER, CALL_FRAME_PRIMARY_SLOT));
        VEK_TRY(code.st32(5, STACK_POINTER_REGISTER, ZERO_REGISTER, CALL_FRAME_SECONDARY_SLOT));
        VEK_TRY(code.st32(6, STACK_POINTER_REGISTER, ZERO_REGISTER, CALL_FRAME_SPLIT_SLOT));
        VEK_TRY(
            code.st32(7, STACK_POINTER_REGISTER, ZERO_REGISTER, CALL_FRAME_SECONDARY_LENGTH_SLOT));
        // The instance count is the number of records: compaction leaves one step range.
        VEK_TRY_ASSIGN(const u32 instances, convert<u32>(plan_t.records.size()));
        VEK_TRY(code.setzi(COUNT_REGISTER, instances));
        VEK_TRY(code.st32(COUNT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                          CALL_FRAME_REMAINING_SLOT));
        VEK_TRY(code.setzi(COUNT_REGISTER, plan_t.patch_table_address));
        VEK_TRY(code.st32(COUNT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                          CALL_FRAME_PATCH_CURSOR_SLOT));

        // The call is emitted with target 0 and its index recorded; emit aims it with aim_call
        // once the body, placed after the main code, has an address.
        const word head = code.words.size();
        VEK_TRY(code.call(0, ROUTINE_LINK_REGISTER));
        calls.push_back(head);
        VEK_TRY(code.ld32(COUNT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                          CALL_FRAME_REMAINING_SLOT));
        VEK_TRY(code.add_immediate(COUNT_REGISTER, COUNT_REGISTER, -1));
        VEK_TRY(code.st32(COUNT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER,
                          CALL_FRAME_REMAINING_SLOT));
        // brz is emitted with target 0 and re-aimed by aim_brz once the word after the back jump
        // exists.
        const word done_branch = code.words.size();
        VEK_TRY(code.brz(COUNT_REGISTER, 0));
        const std::vector<IndexRange> ranges = template_patch_ranges(length, plan_t.record_split);
        VEK_TRY(emit_template_patches(code, symbols, ranges, plan_t.record_split));
        // The jump goes back to the call word itself, so the frame setup runs only once per
        // template call.
        VEK_TRY_ASSIGN(const u32 head_address, generated_address(map, head));
        VEK_TRY(code.jump(head_address));
        VEK_TRY_ASSIGN(const u32 done_address, generated_address(map, code.words.size()));
        VEK_TRY(aim_brz(code, done_branch, COUNT_REGISTER, done_address));
        // For example, two records and three patches make this second copy run once, after the
        // count has reached zero.
        if (plan_t.patches.size() > plan_t.records.size()) {
            // The wrap-around patch restores the first instance's record for the next invocation.
            VEK_TRY(emit_template_patches(code, symbols, ranges, plan_t.record_split));
        }
        return code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                                  TEMPLATE_CALL_FRAME_BYTES);
    }

    // Replaces `run.iterations` exchange/compute pairs with one call to the EXCHANGE_COMPUTE_RUN
    // routine. Only the compute step right after start_step supplies the output, the first two
    // inputs and the kernel, which go with the iteration count and run.table_address into fixed
    // registers. Inputs beyond the second are not passed.
    std::expected<void, RuntimeError> compact_run(const ExchangeComputeRun& run) {
        VEK_INVARIANT(run.start_step + 1 < program.steps.size(),
                      "compact run without its compute step");
        const auto* command =
            std::get_if<LoweredComputeCommand>(&program.steps[run.start_step + 1]);
        VEK_INVARIANT(command != nullptr && command->input_addresses.size() >= 2,
                      "compact run without a two-input compute step");
        VEK_TRY_ASSIGN(const u32 iterations, convert<u32>(run.iterations));
        VEK_TRY(code.setzi(COUNT_REGISTER, iterations));
        VEK_TRY(code.setzi(TABLE_REGISTER, run.table_address));
        VEK_TRY(code.setzi(RUN_OUTPUT_REGISTER, command->output_address));
        VEK_TRY(code.setzi(RUN_FIRST_INPUT_REGISTER, command->input_addresses[0]));
        VEK_TRY(code.setzi(RUN_SECOND_INPUT_REGISTER, command->input_addresses[1]));
        // The kernel address comes from the operation name, so a missing kernel symbol fails the
        // whole emission.
        VEK_TRY_ASSIGN(const u32 kernel,
                       symbol(symbols, kernel_symbol(command->specialization().operation)));
        VEK_TRY(code.setzi(RUN_KERNEL_REGISTER, kernel));
        return call_routine(code, symbols, EXCHANGE_COMPUTE_RUN);
    }

    // Emits the entry word, then an optional after-sync sample, then a barrier call when the row
    // is active, then the call into the next plan address. The sample therefore comes before the
    // barrier. A step without a row is passed as an empty span.
    std::expected<void, RuntimeError> exchange(const LoweredExchangeStep& step, word s,
                                               const ProfileCode* profile, u32 barrier) {
        code.instruction(ex::ENTRY_WORD);
        VEK_TRY(emit_next_cycle_sample(code, symbols,
                                       flag(profile ? &profile->after_sync : nullptr, s)));
        if (exchange_row_active(step.row ? std::span<const u32>(*step.row)
                                         : std::span<const u32>()) != 0) {
            VEK_TRY(code.call(barrier, BARRIER_LINK_REGISTER));
        }
        // More inline exchanges than addresses fail here, and the cursor only advances after this
        // check.
        if (plan >= plan_addresses.size()) {
            return std::unexpected(RuntimeError("missing exchange plan address"));
        }
        const u32 address = plan_addresses[plan++];
        return code.call(address, PLAN_LINK_REGISTER);
    }

    // Loads the output address, then the inputs from KERNEL_INPUT_REGISTER upward, then the
    // arguments right after the last input, and calls the kernel. With two inputs and one
    // argument, as in the tests, the inputs land in registers 3 and 4 and the argument in 5.
    std::expected<void, RuntimeError> compute(const LoweredComputeCommand& command) {
        const word inputs = command.input_addresses.size();
        const word arguments = command.arguments().size();
        // This check comes first so the u8 casts below cannot wrap; 253 inputs starting at
        // register 3 would reach 256. It also decides the message for such a count, which would
        // fail the next check too.
        if (inputs + KERNEL_INPUT_REGISTER > 255) {
            return std::unexpected(RuntimeError("kernel input register overflow"));
        }
        const word first_argument = KERNEL_INPUT_REGISTER + inputs;
        const std::string& operation = command.specialization().operation;
        // A kernel needs at least one input, and inputs plus arguments must not exceed the limit;
        // three inputs and five arguments make 8, which fails against 7. The symbol lookup comes
        // after, so count errors are reported even for unknown kernels.
        if (inputs == 0 || inputs + arguments > MAX_KERNEL_INPUT_AND_ARGUMENT_REGISTERS) {
            return std::unexpected(RuntimeError(fmt::format(
                "kernel {} on tile {} needs {} input/argument registers; at most {} are available",
                operation, program.tile, inputs + arguments,
                MAX_KERNEL_INPUT_AND_ARGUMENT_REGISTERS)));
        }
        VEK_TRY_ASSIGN(const u32 kernel, symbol(symbols, kernel_symbol(operation)));
        VEK_TRY(code.setzi(KERNEL_OUTPUT_REGISTER, command.output_address));
        for (word i = 0; i < inputs; ++i) {
            VEK_TRY(
                code.setzi(static_cast<u8>(KERNEL_INPUT_REGISTER + i), command.input_addresses[i]));
        }
        for (word j = 0; j < arguments; ++j) {
            VEK_TRY(code.setzi(static_cast<u8>(first_argument + j), command.arguments()[j]));
        }
        return code.call(kernel, KERNEL_LINK_REGISTER);
    }
};

// Gives how many plan addresses a template consumes. A nonzero exchange_step_count from the plan
// wins; otherwise exchange steps are counted over every instance range, clamped to the program's
// length.
word template_exchange_steps(const LoweredTileProgram& program, const StaticTemplatePlan& plan) {
    if (plan.exchange_step_count != 0) {
        return plan.exchange_step_count;
    }
    word count = 0;
    for (const StepRange& range : plan.instance_steps) {
        for (word s = range.start; s < range.end && s < program.steps.size(); ++s) {
            count += std::holds_alternative<LoweredExchangeStep>(program.steps[s]) ? 1 : 0;
        }
    }
    return count;
}

}  // namespace

// The barrier is looked up for every program, even one with no active inline exchange and no
// template.
std::expected<GeneratedProgram, RuntimeError> emit(
    const LoweredTileProgram& program, const RuntimeSymbols& symbols,
    std::span<const u32> plan_addresses, std::span<const ExchangeComputeRun> compute_runs,
    std::span<const StaticTemplatePlan> templates, const HostCode& host, const ProfileCode* profile,
    const GeneratedAddressMap& map, u32 invocations) {
    if (invocations == 0) {
        return std::unexpected(RuntimeError("static graph invocation count must be nonzero"));
    }
    const word step_count = program.steps.size();
    if (profile != nullptr &&
        (profile->after_sync.size() != step_count || profile->after_step.size() != step_count)) {
        return std::unexpected(RuntimeError("profile boundary count differs from tile step count"));
    }
    VEK_TRY_ASSIGN(const u32 barrier, symbol(symbols, WORKER_BARRIER.symbol));

    // template_calls gets one empty list per template, so index t lines up with templates[t].
    MainEmitter main{program, symbols, plan_addresses, map, {}, {}, 0};
    main.template_calls.resize(templates.size());
    TileCode& code = main.code;

    // Weight phases come before the loop head, so they run once however many invocations there
    // are.
    VEK_TRY(emit_host_phases(code, symbols, host.weights));
    // Only a repeated graph gets the invocation frame, whose slot 0 holds the remaining count. One
    // invocation uses no stack and emits no loop.
    if (invocations > 1) {
        VEK_TRY(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                                   -INVOCATION_FRAME_BYTES));
        VEK_TRY(code.setzi(INVOCATION_COUNTER_REGISTER, invocations));
        VEK_TRY(code.st32(INVOCATION_COUNTER_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER, 0));
    }
    // Everything from here to the back jump repeats once per invocation.
    const word loop_head = code.words.size();
    VEK_TRY(emit_host_phases(code, symbols, host.inputs));
    // Every exchange step is scanned, including those a template or compact run will cover.
    bool any_active = false;
    for (const LoweredTileStep& step : program.steps) {
        if (const auto* exchange = std::get_if<LoweredExchangeStep>(&step)) {
            any_active = any_active ||
                         exchange_row_active(exchange->row ? std::span<const u32>(*exchange->row)
                                                           : std::span<const u32>()) != 0;
        }
    }
    // PLAN_ADDRESS_REGISTER serves as scratch to hold the 1 written to the enable register.
    if (any_active) {
        VEK_TRY(code.put_special(EXCHANGE_SPECIAL_A, ZERO_REGISTER));
        VEK_TRY(code.put_special(EXCHANGE_SPECIAL_B, ZERO_REGISTER));
        VEK_TRY(code.setzi(PLAN_ADDRESS_REGISTER, 1));
        VEK_TRY(code.put_special(EXCHANGE_SPECIAL_ENABLE, PLAN_ADDRESS_REGISTER));
    }
    if (profile != nullptr) {
        VEK_TRY(emit_cycle_sample(code, symbols, profile->initial));
    }

    // s walks the program steps, while t and r index the next template and compact run. Only the
    // front of each list is compared with s, so both lists must be in step order.
    word s = 0;
    word t = 0;
    word r = 0;
    while (s < step_count) {
        // A template is entered at its first instance's start, and it is tried before a compact
        // run starting at the same step.
        if (t < templates.size() && !templates[t].instance_steps.empty() &&
            templates[t].instance_steps.front().start == s) {
            const StaticTemplatePlan& plan_t = templates[t];
            VEK_TRY(main.template_call(plan_t, main.template_calls[t]));
            // Template exchanges are never emitted inline, so the cursor skips their addresses
            // here.
            main.plan += template_exchange_steps(program, plan_t);
            // The walk resumes at the end of the last instance, and max keeps it moving even if
            // that end is not past s.
            s = std::max(s + 1, plan_t.instance_steps.back().end);
            ++t;
            continue;
        }
        // With start 2 and 2 iterations, steps 2 to 5 are covered and the cursor advances by 2,
        // one address per iteration.
        if (r < compute_runs.size() && compute_runs[r].start_step == s) {
            VEK_TRY(main.compact_run(compute_runs[r]));
            main.plan += compute_runs[r].iterations;
            s += 2 * compute_runs[r].iterations;
            ++r;
            continue;
        }
        // Any other step kind, such as an idle compute step, emits no code but can still take an
        // after-step sample.
        const LoweredTileStep& step = program.steps[s];
        if (const auto* exchange = std::get_if<LoweredExchangeStep>(&step)) {
            VEK_TRY(main.exchange(*exchange, s, profile, barrier));
        } else if (const auto* compute = std::get_if<LoweredComputeCommand>(&step)) {
            VEK_TRY(main.compute(*compute));
        }
        // Template and run steps skip this through continue, so only inline steps take after-step
        // samples from the profile.
        VEK_TRY(emit_next_cycle_sample(code, symbols,
                                       flag(profile ? &profile->after_step : nullptr, s)));
        ++s;
    }

    // Running out of addresses fails earlier, in exchange; leftover addresses are caught here.
    if (main.plan != plan_addresses.size()) {
        return std::unexpected(RuntimeError("unused exchange plan address"));
    }
    if (profile != nullptr && profile->aggregate_end) {
        VEK_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
    }
    VEK_TRY(emit_host_phases(code, symbols, host.outputs));
    // The loop counts slot 0 down. With 3 invocations, 3→2 and 2→1 jump back and 1→0 exits, so the
    // body runs three times. The exit brz is aimed after the jump exists, and the frame is popped
    // on exit.
    if (invocations > 1) {
        VEK_TRY(code.ld32(INVOCATION_COUNTER_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER, 0));
        VEK_TRY(code.add_immediate(INVOCATION_COUNTER_REGISTER, INVOCATION_COUNTER_REGISTER, -1));
        VEK_TRY(code.st32(INVOCATION_COUNTER_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER, 0));
        const word exit_branch = code.words.size();
        VEK_TRY(code.brz(INVOCATION_COUNTER_REGISTER, 0));
        VEK_TRY_ASSIGN(const u32 head_address, generated_address(map, loop_head));
        VEK_TRY(code.jump(head_address));
        VEK_TRY_ASSIGN(const u32 exit_address, generated_address(map, code.words.size()));
        VEK_TRY(aim_brz(code, exit_branch, INVOCATION_COUNTER_REGISTER, exit_address));
        VEK_TRY(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER,
                                   INVOCATION_FRAME_BYTES));
    }
    // The main program ends in a jump, so no later object is reached by falling through.
    VEK_TRY_ASSIGN(const u32 complete, symbol(symbols, COMPLETE_SYMBOL));
    VEK_TRY(code.jump(complete));

    // Objects are kept as word ranges, scaled to bytes at the end; the first object is the main
    // program.
    std::vector<IndexRange> objects{{0, code.words.size()}};
    // One shared exchange routine comes first, then each template's body, whose segments become
    // further objects.
    if (!templates.empty()) {
        const word routine = code.words.size();
        VEK_TRY_ASSIGN(const u32 routine_address, generated_address(map, routine));
        VEK_TRY(emit_static_template_exchange(code, barrier, map));
        objects.push_back({routine, code.words.size()});
        for (word i = 0; i < templates.size(); ++i) {
            const StaticTemplatePlan& plan_t = templates[i];
            const word body = code.words.size();
            // This is true for an empty vector too, since adjacent_find then has nothing to
            // compare.
            const auto all_equal = [](const std::vector<u32>& v) {
                return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end();
            };
            const bool shared_records =
                all_equal(plan_t.record_addresses) && all_equal(plan_t.record_secondary_addresses);
            VEK_TRY_ASSIGN(auto segments,
                           emit_static_template_body(code, plan_t, symbols, routine_address, map,
                                                     shared_records, plan_t.profile_after_sync,
                                                     plan_t.profile_after_step));
            objects.insert(objects.end(), segments.begin(), segments.end());
            VEK_TRY_ASSIGN(const u32 body_address, generated_address(map, body));
            // Aims every placeholder call that template_call recorded for this template at the
            // body's first word.
            for (const word call : main.template_calls[i]) {
                VEK_TRY(aim_call(code, call, ROUTINE_LINK_REGISTER, body_address));
            }
        }
    }

    // Words are split low byte first, and the object word ranges are multiplied by 4 to give byte
    // offsets.
    GeneratedProgram generated;
    generated.bytes.reserve(code.words.size() * 4);
    for (const u32 w : code.words) {
        for (int b = 0; b < 4; ++b) {
            generated.bytes.push_back(static_cast<u8>(w >> (8 * b)));
        }
    }
    for (const IndexRange& object : objects) {
        generated.objects.push_back({object.start * 4, object.end * 4});
    }
    return generated;
}

}  // namespace vek_runtime::static_codegen
