/*
 * Checks that a static template plan reproduces, instance by instance, the compute calls and
 * exchange plan words of the lowered tile program it stands for. It then collapses each template's
 * program steps into one placeholder step. A template value resolves per instance through
 * stored_word: a record slot reads that instance's record column, a shared slot reads the single
 * shared table, and a constant carries its own word. The two validators rebuild what each instance
 * would do from those values and compare it with the program steps inside that instance's
 * StepRange. Compaction removes those steps and leaves each plan one range, so validation only
 * works on the program before it.
 */
#include "vek/runtime/static_codegen/template_plan.hpp"
#include "vek/runtime/profile_steps.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"

#include <algorithm>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "vek/support/assert.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

using vek_compiler::KernelAbi;
using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredIdleComputeStep;
using vek_compiler::LoweredTileProgram;

namespace {

// One kernel call as the lowered program makes it, or as a template expands it.
struct Call {
    std::string_view operation;
    // Not owned: it points into the lowered command's specialization or into the template Compute
    // step. A Call must not outlive either, and operator== dereferences it, so it must be set
    // before calls are compared.
    const KernelAbi* abi = nullptr;
    // Marks where inputs end and arguments begin inside operands. Two calls with the same operand
    // words but a different split therefore differ.
    word input_count = 0;
    // Output, inputs and arguments: a handful, kept inline (millions of calls are compared).
    absl::InlinedVector<u32, 8> operands;

    // ABIs are compared by value, not by pointer, so a lowered call and a template call can match
    // even though their abi fields point at different objects.
    friend bool operator==(const Call& a, const Call& b) {
        return a.operation == b.operation && *a.abi == *b.abi && a.input_count == b.input_count &&
               a.operands == b.operands;
    }
};

// Operands are built as output, inputs, then arguments, the order the template Compute operands
// use, so the two lists can be compared word by word. For a fixture gemm the list is {0x60000,
// 0x61000}.
Call lowered_call(const LoweredComputeCommand& command) {
    Call call{command.specialization().operation,
              &command.specialization().abi,
              command.input_addresses.size(),
              {}};
    call.operands.reserve(1 + command.input_addresses.size() + command.arguments().size());
    call.operands.push_back(command.output_address);
    call.operands.insert(call.operands.end(), command.input_addresses.begin(),
                         command.input_addresses.end());
    call.operands.insert(call.operands.end(), command.arguments().begin(),
                         command.arguments().end());
    return call;
}

// Treats a step past the end of the span the same as an empty slot and returns null for both, as
// the header's per-step convention requires.
template <class T>
const T* at_step(std::span<const std::optional<T>> per_step, word step) {
    if (step >= per_step.size() || !per_step[step]) {
        return nullptr;
    }
    return &*per_step[step];
}

// Program step indices of the exchange steps in `range`.
std::vector<word> exchange_steps_in(const LoweredTileProgram& program, StepRange range) {
    std::vector<word> found;
    // The range is clipped to the program's size, so a range running past the end yields only the
    // steps that exist.
    for (word s = range.start; s < range.end && s < program.steps.size(); ++s) {
        if (std::holds_alternative<LoweredExchangeStep>(program.steps[s])) {
            found.push_back(s);
        }
    }
    return found;
}

// Words past the end of a row read as 0, so rows of different lengths compare as if zero-padded:
// {5} and {5, 0} differ in no word.
u32 row_word(std::span<const u32> row, word index) {
    return index < row.size() ? row[index] : 0;
}

}  // namespace

u32 exchange_row_active(std::span<const u32> row) {
    // An empty row counts as active; only a first word equal to INACTIVE_EXCHANGE_ROW_WORD makes
    // the row inactive.
    return row.empty() || row[0] != INACTIVE_EXCHANGE_ROW_WORD ? 1 : 0;
}

namespace {

// The stored word a value names; null for a constant, which has no stored word.
std::expected<const StaticTemplateRecordWord*, RuntimeError> stored_word(
    const StaticTemplatePlan& plan, word instance, const TemplateValue& value) {
    if (const auto* record = std::get_if<TemplateValue::Record>(&value.value)) {
        // Both the instance and the slot are bounds-checked, so a bad plan yields an error rather
        // than an out-of-range read.
        if (instance >= plan.records.size() || record->slot >= plan.records[instance].size()) {
            return std::unexpected(
                RuntimeError("static template value references a missing record slot"));
        }
        return &plan.records[instance][record->slot];
    }
    if (const auto* shared = std::get_if<TemplateValue::Shared>(&value.value)) {
        if (shared->slot >= plan.shared.size()) {
            return std::unexpected(
                RuntimeError("static template value references a missing shared slot"));
        }
        return &plan.shared[shared->slot];
    }
    // A constant has no storage; callers read its value from the TemplateValue themselves.
    return nullptr;
}

}  // namespace

std::expected<StaticTemplateRecordWord, RuntimeError> template_instance_word(
    const StaticTemplatePlan& plan, word instance, const TemplateValue& value) {
    // Errors from stored_word, such as a missing slot, pass through unchanged.
    VEK_TRY_ASSIGN(const auto* stored, stored_word(plan, instance, value));
    if (!stored) {
        return StaticTemplateRecordWord::value(
            std::get<TemplateValue::Constant>(value.value).value);
    }
    return *stored;
}

std::expected<u32, RuntimeError> template_instance_value(const StaticTemplatePlan& plan,
                                                         word instance,
                                                         const TemplateValue& value) {
    // Constants are handled first, so stored_word is only asked about record and shared values
    // here.
    if (const auto* constant = std::get_if<TemplateValue::Constant>(&value.value)) {
        return constant->value;
    }
    VEK_TRY_ASSIGN(const auto* stored, stored_word(plan, instance, value));
    // A symbol word has no numeric value, so here it is an error. template_instance_word is the
    // call that accepts symbols.
    if (const u32* v = stored->as_value()) {
        return *v;
    }
    return std::unexpected(RuntimeError("static template address resolves to a symbol"));
}

std::expected<void, RuntimeError> validate_template_compute_expansion(
    const LoweredTileProgram& program, const StaticTemplatePlan& plan) {
    // Both vectors are cleared and reused for each instance, so their storage is allocated once.
    std::vector<Call> expected;
    std::vector<Call> expanded;
    for (word instance = 0; instance < plan.instance_steps.size(); ++instance) {
        const StepRange range = plan.instance_steps[instance];
        expected.clear();
        expanded.clear();
        // Only the compute commands in the instance's range are expected, in program order;
        // exchange and idle steps are ignored here.
        for (word s = range.start; s < range.end && s < program.steps.size(); ++s) {
            if (const auto* command = std::get_if<LoweredComputeCommand>(&program.steps[s])) {
                expected.push_back(lowered_call(*command));
            }
        }
        // Each template Compute step expands once per instance, in template order, which must
        // match the order of the lowered calls.
        for (const auto& step : plan.steps) {
            const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step.step);
            if (!compute) {
                continue;
            }
            // A condition that resolves to 0 drops the call for this instance only. In the test,
            // record slot 2 is 1 for instance 0 and 0 for instance 1.
            if (compute->condition) {
                VEK_TRY_ASSIGN(const u32 taken,
                               template_instance_value(plan, instance, *compute->condition));
                if (taken == 0) {
                    continue;
                }
            }
            Call call{compute->operation, &compute->abi, compute->input_count, {}};
            // A dynamic kernel must resolve to a symbol that starts with KERNEL_SYMBOL_PREFIX. A
            // value word, or a constant (for which stored_word returns null), is rejected. The
            // rest of the symbol replaces the template's operation string.
            if (compute->kernel) {
                VEK_TRY_ASSIGN(const auto* kernel, stored_word(plan, instance, *compute->kernel));
                const std::string* symbol = kernel ? kernel->as_symbol() : nullptr;
                if (!symbol) {
                    return std::unexpected(
                        RuntimeError("static template dynamic kernel is not symbolic"));
                }
                if (!symbol->starts_with(KERNEL_SYMBOL_PREFIX)) {
                    return std::unexpected(
                        RuntimeError("static template dynamic kernel has no runtime prefix"));
                }
                // The view points into the plan's record or shared storage, which lives longer
                // than this function.
                call.operation = std::string_view(*symbol).substr(KERNEL_SYMBOL_PREFIX.size());
            }
            call.operands.reserve(compute->operands.size());
            // Each operand must resolve to a number; a symbol operand fails with the error from
            // template_instance_value.
            for (const auto& operand : compute->operands) {
                VEK_TRY_ASSIGN(const u32 resolved,
                               template_instance_value(plan, instance, operand));
                call.operands.push_back(resolved);
            }
            expanded.push_back(std::move(call));
        }
        // The counts are compared before the calls, so a call that was skipped or added shows up
        // as a count mismatch rather than as a mismatch at some position.
        if (expanded.size() != expected.size()) {
            return std::unexpected(RuntimeError(fmt::format(
                "static template {} instance {} expands to {} compute calls, expected {}",
                plan.name, instance, expanded.size(), expected.size())));
        }
        for (word k = 0; k < expanded.size(); ++k) {
            // Only the first differing call k is reported.
            if (!(expanded[k] == expected[k])) {
                return std::unexpected(RuntimeError(fmt::format(
                    "static template {} instance {} compute call {} does not match the lowered "
                    "tile program",
                    plan.name, instance, k)));
            }
        }
    }
    return {};
}

std::expected<void, RuntimeError> validate_template_exchange_expansion(
    const LoweredTileProgram& program, const StaticTemplatePlan& plan,
    std::span<const std::optional<u32>> plan_addresses,
    std::span<const std::optional<std::span<const u32>>> rows,
    std::span<const std::optional<StaticPlanPatch>> sender_patches) {
    // These pointers into plan.steps stay valid because the plan is const throughout.
    std::vector<const StaticTemplateStep::Exchange*> exchanges;
    for (const auto& step : plan.steps) {
        if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step.step)) {
            exchanges.push_back(exchange);
        }
    }
    // instance_exchanges[i][j] is the program step of instance i's j-th exchange. Requiring every
    // instance to have exactly as many exchanges as the template keeps the [i][j] lookups below in
    // range.
    std::vector<std::vector<word>> instance_exchanges;
    instance_exchanges.reserve(plan.instance_steps.size());
    for (const StepRange range : plan.instance_steps) {
        instance_exchanges.push_back(exchange_steps_in(program, range));
        if (instance_exchanges.back().size() != exchanges.size()) {
            return std::unexpected(RuntimeError(fmt::format(
                "static template {} exchange count differs from the lowered tile program",
                plan.name)));
        }
    }
    const word instances = instance_exchanges.size();
    // Overwritten for each exchange j, so it always holds the rows of the exchange being checked.
    std::vector<std::span<const u32>> instance_rows(instances);
    for (word j = 0; j < exchanges.size(); ++j) {
        const auto& exchange = *exchanges[j];
        word longest = 0;
        for (word i = 0; i < instances; ++i) {
            // Rows are indexed by program step, not by instance.
            const auto* row = at_step(rows, instance_exchanges[i][j]);
            if (!row) {
                return std::unexpected(
                    RuntimeError("static template exchange has no normalized row"));
            }
            instance_rows[i] = *row;
            longest = std::max(longest, row->size());
        }
        // Covers listed indices past every row too: at such a word all rows read 0, so nothing
        // differs there, and the listing is rejected.
        word listed_end = 0;
        for (const auto& [index, value] : exchange.plan_words) {
            listed_end = std::max<word>(listed_end, word{index} + 1);
        }
        // A word must be listed in plan_words exactly when some instance differs from instance 0
        // there. In the fixture, words 0 and 2 agree while word 1 is 0x11 against 0x22, so only
        // word 1 may be listed. With a single instance nothing varies, so plan_words must be
        // empty.
        for (word w = 0; w < std::max(longest, listed_end); ++w) {
            bool dynamic = false;
            for (word i = 1; i < instances && !dynamic; ++i) {
                dynamic = row_word(instance_rows[i], w) != row_word(instance_rows[0], w);
            }
            // Linear search over the listed entries; there are only a handful per exchange.
            const bool listed = std::any_of(exchange.plan_words.begin(), exchange.plan_words.end(),
                                            [&](const auto& entry) { return entry.first == w; });
            if (dynamic != listed) {
                return std::unexpected(
                    RuntimeError(fmt::format("static template {} exchange {} dynamic plan word {} "
                                             "representation differs from the lowered tile program",
                                             plan.name, j, w)));
            }
        }
        for (word i = 0; i < instances; ++i) {
            const word step = instance_exchanges[i][j];
            const u32* address = at_step(plan_addresses, step);
            if (!address) {
                return std::unexpected(
                    RuntimeError("static template exchange has no plan address"));
            }
            const auto row = instance_rows[i];
            // The template's values are resolved for instance i and compared with that instance's
            // own lowered exchange step.
            VEK_TRY_ASSIGN(const u32 plan_address,
                           template_instance_value(plan, i, exchange.plan_address));
            VEK_TRY_ASSIGN(const u32 active, template_instance_value(plan, i, exchange.active));
            // exchange_row_active returns only 0 or 1, so the template's active value must resolve
            // to exactly 1 for an active row, not to just any non-zero word.
            if (plan_address != *address || active != exchange_row_active(row)) {
                return std::unexpected(RuntimeError(
                    fmt::format("static template {} instance {} exchange {} control does not "
                                "match the lowered tile program",
                                plan.name, i, j)));
            }
            // Each listed word must equal the word in that instance's row, with words past the
            // row's end reading as 0.
            for (const auto& [index, value] : exchange.plan_words) {
                VEK_TRY_ASSIGN(const u32 resolved, template_instance_value(plan, i, value));
                if (resolved != row_word(row, index)) {
                    return std::unexpected(RuntimeError(
                        fmt::format("static template {} instance {} exchange {} plan word {} does "
                                    "not match the lowered tile program",
                                    plan.name, i, j, index)));
                }
            }
            const StaticPlanPatch* patch = at_step(sender_patches, step);
            // When the template has no sender instruction, no instance may carry a sender patch.
            if (!exchange.sender_instruction) {
                if (patch) {
                    return std::unexpected(RuntimeError(
                        fmt::format("static template {} instance {} exchange {} omits a sender "
                                    "patch",
                                    plan.name, i, j)));
                }
            } else {
                VEK_TRY_ASSIGN(const u32 instruction,
                               template_instance_value(plan, i, *exchange.sender_instruction));
                // When the template has one, an instance without a patch must resolve it to 0. In
                // the test, record slot 2 is 0 for instance 0 and 0xABC for instance 1.
                if (instruction != (patch ? patch->instruction : 0)) {
                    return std::unexpected(RuntimeError(
                        fmt::format("static template {} instance {} exchange {} sender "
                                    "instruction does not match the lowered tile program",
                                    plan.name, i, j)));
                }
            }
            if (!patch) {
                continue;
            }
            if (!exchange.sender_address) {
                // The sender offset must equal the patch's word offset, and plan address plus 4
                // bytes per word must land on the patch's byte address, for example 0x58000 + 4·2
                // = 0x58008. The sum is taken in 64 bits so it cannot wrap a u32. An absent
                // sender_word_offset never compares equal, so it fails here.
                const bool addressed =
                    exchange.sender_word_offset == patch->word_offset &&
                    u64{*address} + 4 * u64{patch->word_offset} == u64{patch->word_address};
                if (!addressed) {
                    return std::unexpected(RuntimeError(
                        fmt::format("static template {} instance {} exchange {} sender offset "
                                    "does not address the lowered plan word",
                                    plan.name, i, j)));
                }
            } else {
                VEK_TRY_ASSIGN(const u32 sender_address,
                               template_instance_value(plan, i, *exchange.sender_address));
                // An explicit sender address must resolve to the patch's byte address itself; the
                // word offset is not checked in this case.
                if (sender_address != patch->word_address) {
                    return std::unexpected(RuntimeError(
                        fmt::format("static template {} instance {} exchange {} sender address "
                                    "does not match the lowered tile program",
                                    plan.name, i, j)));
                }
            }
        }
    }
    return {};
}

std::expected<void, RuntimeError> compact_template_instances(
    LoweredTileProgram& program, std::span<StaticTemplatePlan> templates) {
    // Counts the steps erased by earlier templates. Ranges hold original step indices and are
    // shifted by this count, which holds only when the templates are listed in program order and
    // do not overlap.
    word removed = 0;
    for (auto& plan : templates) {
        VEK_INVARIANT(!plan.instance_steps.empty(), "a template has at least one instance");
        // The span runs from the first instance's start to the last instance's end, so any steps
        // lying between instances are removed too.
        const word start = plan.instance_steps.front().start - removed;
        const word end = plan.instance_steps.back().end - removed;
        // Counted before the bounds check and before erasing, so the count covers the exchanges of
        // every instance. It is set even on a template that then fails.
        plan.exchange_step_count = exchange_steps_in(program, StepRange{start, end}).size();
        if (start >= program.steps.size()) {
            return std::unexpected(
                RuntimeError("template compaction starts outside the tile program"));
        }
        // The placeholder keeps the phase of the template's first step.
        const word phase = step_phase(program.steps[start]);
        const auto first = program.steps.begin() + static_cast<std::ptrdiff_t>(start);
        const auto last = program.steps.begin() +
                          static_cast<std::ptrdiff_t>(std::min(end, program.steps.size()));
        *first = LoweredIdleComputeStep{vek_compiler::OpId{ALL_ONES}, phase};
        // std::max keeps the erase range from going backwards when end is clipped to the program
        // size or the range is empty; the erase then removes nothing.
        program.steps.erase(first + 1, std::max(first + 1, last));
        // Uses the unclipped end. In the test, the first template spans [1, 5), so 3 steps go, and
        // the second template's [5, 7) becomes [2, 4).
        removed += (end - start) - 1;
        // Afterwards the plan has one range, [start, start + 1), given in indices of the compacted
        // program.
        plan.instance_steps.assign(1, StepRange{start, start + 1});
    }
    return {};
}

}  // namespace vek_runtime::static_codegen
