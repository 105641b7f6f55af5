/*
 * Turns repeated regions of a lowered tile program into static templates: one shared list of
 * template steps, plus per-instance records holding the values that differ between instances.
 * plan_static_templates first spreads the exchange plan inputs over the program steps. It then
 * plans each region in turn, passing the data cursor and the first free program step from one
 * region to the next. For each region, plan_template cuts every instance into phases, and
 * plan_relative_phase emits exchange steps epoch by epoch or aligned compute call slots, storing
 * each differing column through TemplateRecords. Finally the record halves, the inter-instance
 * patches and the patch table are placed in memory, and the plan is checked against the program.
 */
#include "vek/runtime/static_codegen/template_planning.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredIdleComputeStep;
using vek_compiler::LoweredTileProgram;

namespace {

// Limit on the inputs plus arguments of one templated call; the output operand is not counted, so
// a call carries at most eight operands.
constexpr u32 MAX_TEMPLATE_CALL_OPERANDS = 7;

// Shared error for values that do not fit a narrower integer type, such as a row word index or the
// record split above the u16 range.
RuntimeError conversion_error() {
    return RuntimeError(std::string(INTEGER_CONVERSION_MESSAGE));
}

// The exchange inputs of the program's exchange steps, indexed by program step.
struct ExchangeInputs {
    // Each vector has one entry per program step; only exchange steps can be filled, and only when
    // the matching input span was long enough.
    std::vector<std::optional<u32>> plan_addresses;
    std::vector<std::optional<std::span<const u32>>> rows;
    std::vector<std::optional<StaticPlanPatch>> patches;
};

// The inputs are handed out in order: the k-th exchange step of the program takes the k-th entry
// of each span. A span may be shorter than the exchange step count, which leaves later steps
// empty, but a longer one is an error. Example: with exchange steps at 2 and 5 and three plan
// addresses, steps 2 and 5 get addresses 0 and 1, and the third address is reported as unused.
std::expected<ExchangeInputs, RuntimeError> exchange_inputs(
    const LoweredTileProgram& program, std::span<const u32> plan_addresses,
    std::span<const std::span<const u32>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches) {
    const word steps = program.steps.size();
    ExchangeInputs inputs{std::vector<std::optional<u32>>(steps),
                          std::vector<std::optional<std::span<const u32>>>(steps),
                          std::vector<std::optional<StaticPlanPatch>>(steps)};
    word next = 0;
    for (word s = 0; s < steps; ++s) {
        if (!std::holds_alternative<LoweredExchangeStep>(program.steps[s])) {
            continue;
        }
        if (next < plan_addresses.size()) {
            inputs.plan_addresses[s] = plan_addresses[next];
        }
        if (next < plan_rows.size()) {
            inputs.rows[s] = plan_rows[next];
        }
        if (next < plan_patches.size()) {
            inputs.patches[s] = plan_patches[next];
        }
        ++next;
    }
    // `next` now equals the number of exchange steps, so any entry at or past it matched no step.
    if (plan_addresses.size() > next) {
        return std::unexpected(
            RuntimeError("unused exchange plan while planning static templates"));
    }
    if (plan_rows.size() > next) {
        return std::unexpected(
            RuntimeError("unused exchange plan row while planning static templates"));
    }
    if (plan_patches.size() > next) {
        return std::unexpected(
            RuntimeError("unused exchange plan patch while planning static templates"));
    }
    return inputs;
}

// One template exchange step for the epoch whose program steps are `steps` (one per instance).
std::expected<StaticTemplateStep::Exchange, RuntimeError> plan_template_exchange_step(
    const ExchangeInputs& inputs, std::span<const word> steps, TemplateRecords& records) {
    const word instances = steps.size();
    std::vector<u32> column(instances);
    StaticTemplateStep::Exchange exchange;

    std::vector<u32> active(instances);
    for (word i = 0; i < instances; ++i) {
        const auto& row = inputs.rows[steps[i]];
        // An instance without a row is marked active (1), but the row loop below fails for it
        // anyway.
        active[i] = row ? exchange_row_active(*row) : 1;
    }

    // Only instances whose step has a patch take part. The first patch's word offset is used for
    // the whole step, and the sender address becomes a per-instance column only when the patched
    // instances disagree on that offset.
    const StaticPlanPatch* first_patch = nullptr;
    bool offsets_differ = false;
    for (const word step : steps) {
        if (const auto& patch = inputs.patches[step]) {
            if (!first_patch) {
                first_patch = &*patch;
            } else if (patch->word_offset != first_patch->word_offset) {
                offsets_differ = true;
            }
        }
    }
    if (first_patch) {
        exchange.sender_word_offset = first_patch->word_offset;
    }
    if (offsets_differ) {
        for (word i = 0; i < instances; ++i) {
            const auto& patch = inputs.patches[steps[i]];
            // Instances without a patch get 0 in the sender address column.
            column[i] = patch ? patch->word_address : 0;
        }
        VEK_TRY_ASSIGN(exchange.sender_address, records.values(column));
    }
    // The sender instruction column is recorded once the sender word offset tests as set, with 0
    // for instances that have no patch.
    if (exchange.sender_word_offset) {
        for (word i = 0; i < instances; ++i) {
            const auto& patch = inputs.patches[steps[i]];
            column[i] = patch ? patch->instruction : 0;
        }
        VEK_TRY_ASSIGN(exchange.sender_instruction, records.values(column));
    }

    // Every instance must have a normalized row, but the rows may differ in length.
    std::vector<std::span<const u32>> rows(instances);
    word longest = 0;
    for (word i = 0; i < instances; ++i) {
        const auto& row = inputs.rows[steps[i]];
        if (!row) {
            return std::unexpected(RuntimeError("template exchange has no normalized row"));
        }
        rows[i] = *row;
        longest = std::max(longest, row->size());
    }
    // Only row words that differ between instances become record columns, keyed by their u16 word
    // index; a shorter row reads as 0 past its end. Example: rows {5, 7} and {5, 8, 9} skip word
    // 0, record {7, 8} at index 1 and record {0, 9} at index 2.
    for (word w = 0; w < longest; ++w) {
        bool uniform = true;
        for (word i = 0; i < instances; ++i) {
            column[i] = w < rows[i].size() ? rows[i][w] : 0;
            uniform = uniform && column[i] == column[0];
        }
        if (uniform) {
            continue;
        }
        auto index = checked_cast<u16>(w);
        if (!index) {
            return std::unexpected(conversion_error());
        }
        VEK_TRY_ASSIGN(auto value, records.values(column));
        exchange.plan_words.emplace_back(*index, value);
    }

    // The plan address and the active flag are always recorded as columns, even when every
    // instance agrees; a missing plan address is an error.
    for (word i = 0; i < instances; ++i) {
        const auto& address = inputs.plan_addresses[steps[i]];
        if (!address) {
            return std::unexpected(RuntimeError("template exchange has no plan address"));
        }
        column[i] = *address;
    }
    VEK_TRY_ASSIGN(exchange.plan_address, records.values(column));
    VEK_TRY_ASSIGN(exchange.active, records.values(active));
    return exchange;
}

// Mixed means the instances do not agree on whether the phase exchanges or computes.
enum class PhaseKind { Exchange, Compute, Mixed };

// Exchange requires every range to be non-empty and to hold only exchange steps. Compute requires
// that no range holds an exchange step, so empty ranges count as compute. Example: ranges
// {exchange, exchange} and {} give Mixed, because the empty range fails the exchange test and the
// other range fails the compute test.
PhaseKind phase_kind(const LoweredTileProgram& program, std::span<const StepRange> ranges) {
    const bool exchange = std::all_of(ranges.begin(), ranges.end(), [&](StepRange r) {
        if (r.empty()) {
            return false;
        }
        for (word s = r.start; s < r.end; ++s) {
            if (!std::holds_alternative<LoweredExchangeStep>(program.steps[s])) {
                return false;
            }
        }
        return true;
    });
    if (exchange) {
        return PhaseKind::Exchange;
    }
    const bool compute = std::all_of(ranges.begin(), ranges.end(), [&](StepRange r) {
        for (word s = r.start; s < r.end; ++s) {
            if (std::holds_alternative<LoweredExchangeStep>(program.steps[s])) {
                return false;
            }
        }
        return true;
    });
    return compute ? PhaseKind::Compute : PhaseKind::Mixed;
}

// Gives nullopt only when the range ends at 0.
std::optional<word> last_step_of(StepRange range) {
    return range.end == 0 ? std::nullopt : std::optional<word>(range.end - 1);
}

// `steps` and `sources` grow together: each template step gets one sources entry holding one
// optional program step per instance.
struct PlannedSteps {
    std::vector<StaticTemplateStep> steps;
    TemplateStepSources sources;
    // Each instance's commands of the phase being planned and their steps; kept between phases
    // so that their buffers are reused.
    std::vector<std::vector<AlignedCommand>> commands;
    std::vector<std::vector<word>> command_steps;
};

// The template steps of relative phase `p`, given every instance's sub-range for it.
std::expected<void, RuntimeError> plan_relative_phase(
    const LoweredTileProgram& program, const ExchangeInputs& inputs, std::string_view name, word p,
    std::span<const StepRange> ranges, TemplateRecords& records, PlannedSteps& planned) {
    const word instances = ranges.size();
    switch (phase_kind(program, ranges)) {
        case PhaseKind::Mixed:
            return std::unexpected(
                RuntimeError(fmt::format("template {} changes phase kind in phase {}", name, p)));
        case PhaseKind::Exchange: {
            // Every instance must have the same number of exchange steps in this phase. Epoch e of
            // instance i is program step ranges[i].start + e.
            const word epochs = ranges[0].size();
            if (std::any_of(ranges.begin(), ranges.end(),
                            [&](StepRange r) { return r.size() != epochs; })) {
                return std::unexpected(RuntimeError(
                    fmt::format("template {} changes exchange epoch count in phase {}", name, p)));
            }
            std::vector<word> steps(instances);
            for (word e = 0; e < epochs; ++e) {
                for (word i = 0; i < instances; ++i) {
                    steps[i] = ranges[i].start + e;
                }
                VEK_TRY_ASSIGN(auto exchange, plan_template_exchange_step(inputs, steps, records));
                planned.steps.push_back(StaticTemplateStep{std::move(exchange)});
                planned.sources.emplace_back(steps.begin(), steps.end());
            }
            return {};
        }
        case PhaseKind::Compute:
            break;
    }
    // Compute phase: each instance's compute commands are gathered together with their program
    // steps. Other step kinds in the range are skipped and get no template step of their own.
    auto& commands = planned.commands;
    auto& command_steps = planned.command_steps;
    commands.resize(instances);
    command_steps.resize(instances);
    for (word i = 0; i < instances; ++i) {
        commands[i].clear();
        command_steps[i].clear();
        for (word s = ranges[i].start; s < ranges[i].end; ++s) {
            if (const auto* command = std::get_if<LoweredComputeCommand>(&program.steps[s])) {
                commands[i].push_back(command);
                command_steps[i].push_back(s);
            }
        }
    }
    // align_template_commands lays the instances' commands out on shared call slots. The slot
    // count is read from instance 0, and every instance's row is indexed up to it.
    const auto aligned = align_template_commands(commands);
    const word slots = aligned.empty() ? 0 : aligned[0].size();
    // When there is no call slot, the phase still yields one Idle step, credited to each
    // instance's last step in the phase.
    if (slots == 0) {
        planned.steps.push_back(StaticTemplateStep{StaticTemplateStep::Idle{}});
        auto& sources = planned.sources.emplace_back(instances);
        for (word i = 0; i < instances; ++i) {
            sources[i] = last_step_of(ranges[i]);
        }
        return {};
    }
    // cursor[i] walks instance i's commands in order; each filled slot consumes the next one, so
    // the source is that command's program step.
    std::vector<word> cursor(instances, 0);
    for (word slot = 0; slot < slots; ++slot) {
        VEK_TRY_ASSIGN(auto compute, plan_template_compute_step(aligned, slot, records, name, p));
        planned.steps.push_back(StaticTemplateStep{std::move(compute)});
        auto& sources = planned.sources.emplace_back(instances);
        for (word i = 0; i < instances; ++i) {
            if (aligned[i][slot]) {
                sources[i] = command_steps[i][cursor[i]++];
            }
        }
    }
    // An instance with no commands in this phase is credited with its last step on the phase's
    // final template step, as in the Idle case.
    for (word i = 0; i < instances; ++i) {
        if (commands[i].empty()) {
            planned.sources.back()[i] = last_step_of(ranges[i]);
        }
    }
    return {};
}

// Rounds up to 4 and adds `bytes`, failing with `message` past the 32-bit address space.
std::expected<std::pair<u32, u32>, RuntimeError> place(u64 cursor, u64 bytes,
                                                       std::string_view message) {
    // Example: cursor 10 with 8 bytes gives address 12 and end 20.
    const u64 address = (cursor + 3) & ~u64{3};
    const u64 end = address + bytes;
    if (address > UINT32_MAX || end > UINT32_MAX) {
        return std::unexpected(RuntimeError(std::string(message)));
    }
    return std::pair<u32, u32>{static_cast<u32>(address), static_cast<u32>(end)};
}

std::expected<StaticTemplatePlan, RuntimeError> plan_template(const LoweredTileProgram& program,
                                                              const ExchangeInputs& inputs,
                                                              const StaticTemplateRegion& region,
                                                              const ProfileCode* profile,
                                                              u32& cursor, bool cyclic,
                                                              word& next_step) {
    const std::string& name = region.name;
    const word instances = region.phase_instances.size();
    if (instances == 0) {
        return std::unexpected(RuntimeError(fmt::format("template {} has no instances", name)));
    }
    std::vector<StepRange> instance_steps;
    instance_steps.reserve(instances);
    for (const PhaseRange phases : region.phase_instances) {
        VEK_TRY_ASSIGN(auto steps, phase_range_to_step_range(program, phases));
        instance_steps.push_back(steps);
    }
    // Instances must start at or after the previous template's end and follow each other with no
    // gap: instance i's end must equal instance i + 1's start.
    bool ordered = instance_steps[0].start >= next_step;
    for (word i = 0; i + 1 < instances; ++i) {
        ordered = ordered && instance_steps[i].end == instance_steps[i + 1].start;
    }
    if (!ordered) {
        return std::unexpected(RuntimeError(fmt::format(
            "template {} instances must be ordered, contiguous, and non-overlapping", name)));
    }
    // Every instance must have the same number of phases as instance 0.
    const word phase_count = region.phase_instances[0].size();
    if (std::any_of(region.phase_instances.begin(), region.phase_instances.end(),
                    [&](PhaseRange r) { return r.size() != phase_count; })) {
        return std::unexpected(
            RuntimeError(fmt::format("template {} instances have different phase counts", name)));
    }
    // per_phase[i][p] is instance i's step range for relative phase p.
    std::vector<std::vector<StepRange>> per_phase;
    per_phase.reserve(instances);
    for (word i = 0; i < instances; ++i) {
        VEK_TRY_ASSIGN(auto ranges,
                       phase_step_ranges(program, instance_steps[i], region.phase_instances[i]));
        per_phase.push_back(std::move(ranges));
    }

    TemplateRecords records(instances);
    PlannedSteps planned;
    std::vector<StepRange> ranges(instances);
    // Phases are planned in order, so the template steps follow phase order and the records gain
    // their columns in that order.
    for (word p = 0; p < phase_count; ++p) {
        for (word i = 0; i < instances; ++i) {
            ranges[i] = per_phase[i][p];
        }
        VEK_TRY(plan_relative_phase(program, inputs, name, p, ranges, records, planned));
    }

    StaticTemplatePlan plan;
    // Sampling values are derived from the full source map, once for each flag set; without a
    // profile, both come back with no value for any step.
    VEK_TRY_ASSIGN(plan.profile_after_sync,
                   plan_template_profile_boundaries(records, planned.sources, instance_steps,
                                                    profile ? &profile->after_sync : nullptr));
    VEK_TRY_ASSIGN(plan.profile_after_step,
                   plan_template_profile_boundaries(records, planned.sources, instance_steps,
                                                    profile ? &profile->after_step : nullptr));
    // The next region must start at or after this template's last instance.
    next_step = instance_steps.back().end;

    // The record is split into a primary part of ceil(length / 2) words and a secondary rest.
    // Example: length 7 gives split 4, so 16 primary bytes and 12 secondary bytes.
    const word length = records.record_length();
    auto split = checked_cast<u16>(length / 2 + length % 2);
    if (!split) {
        return std::unexpected(conversion_error());
    }
    // Patch 0 is a default entry, and patch i (i >= 1) turns instance i - 1's record into instance
    // i's. The cyclic option appends one more patch from the last instance back to the first,
    // giving instances + 1 entries.
    std::vector<TemplateRecordPatch> patches(1);
    patches.reserve(instances + 1);
    for (word i = 1; i < instances; ++i) {
        VEK_TRY_ASSIGN(auto patch, template_record_patch(records.rows[i - 1], records.rows[i]));
        patches.push_back(std::move(patch));
    }
    if (cyclic) {
        VEK_TRY_ASSIGN(auto patch, template_record_patch(records.rows.back(), records.rows[0]));
        patches.push_back(std::move(patch));
    }

    constexpr std::string_view RECORD_OVERFLOW = "static template record address overflow";
    // Layout from the cursor, each part 4-byte aligned: primary record, secondary record, each
    // patch's segment storage in patch order, then the patch table.
    VEK_TRY_ASSIGN(const auto primary, place(cursor, 4 * u64{*split}, RECORD_OVERFLOW));
    VEK_TRY_ASSIGN(const auto secondary,
                   place(primary.second, 4 * u64{length - *split}, RECORD_OVERFLOW));
    const auto segments = template_patch_ranges(length, *split);
    u64 running = secondary.second;
    plan.patch_addresses.reserve(patches.size());
    for (const auto& patch : patches) {
        auto& addresses = plan.patch_addresses.emplace_back();
        for (const IndexRange segment : segments) {
            const u64 bytes = 4 * u64{template_patch_storage_words_range(segment, patch)};
            if (bytes > UINT32_MAX) {
                return std::unexpected(RuntimeError("static template patch size overflow"));
            }
            VEK_TRY_ASSIGN(const auto placed,
                           place(running, bytes, "static template patch address overflow"));
            addresses.push_back(placed.first);
            running = placed.second;
        }
    }
    // The table holds one 4-byte word per patch after the default entry, or nothing when the
    // record has no patch segments.
    const u64 table_bytes = u64{patches.size() - 1} * (segments.empty() ? 0 : 4);
    if (table_bytes > UINT32_MAX) {
        return std::unexpected(RuntimeError("static template patch table size overflow"));
    }
    VEK_TRY_ASSIGN(const auto table,
                   place(running, table_bytes, "static template patch table address overflow"));

    plan.name = name;
    plan.instance_steps = std::move(instance_steps);
    // Every instance gets the same primary and secondary addresses; only one copy of the record is
    // placed above.
    plan.record_addresses.assign(instances, primary.first);
    plan.record_secondary_addresses.assign(instances, secondary.first);
    plan.record_split = *split;
    // Rows grew a column at a time; the plan keeps them for the whole road.
    for (auto& row : records.rows) {
        row.shrink_to_fit();
    }
    plan.records = std::move(records.rows);
    plan.patch_table_address = table.first;
    plan.patches = std::move(patches);
    plan.shared_address = 0;
    plan.shared = std::move(records.shared_table);
    plan.exchange_step_count = 0;
    plan.steps = std::move(planned.steps);
    plan.steps.shrink_to_fit();

    // The plan is checked against the program before the cursor moves, so a failing region leaves
    // the caller's cursor untouched.
    VEK_TRY(validate_template_compute_expansion(program, plan));
    VEK_TRY(validate_template_exchange_expansion(program, plan, inputs.plan_addresses, inputs.rows,
                                                 inputs.patches));
    cursor = table.second;
    return plan;
}

}  // namespace

std::expected<StaticTemplatePlanning, RuntimeError> plan_static_templates(
    const LoweredTileProgram& program, std::span<const u32> plan_addresses,
    std::span<const std::span<const u32>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, const ProfileCode* profile, u32 cursor,
    bool cyclic) {
    // Each profile flag vector must have exactly one entry per program step.
    if (profile && (profile->after_sync.size() != program.steps.size() ||
                    profile->after_step.size() != program.steps.size())) {
        return std::unexpected(RuntimeError("profile boundary count differs from tile step count"));
    }
    VEK_TRY_ASSIGN(const auto inputs,
                   exchange_inputs(program, plan_addresses, plan_rows, plan_patches));
    StaticTemplatePlanning result;
    result.plans.reserve(regions.size());
    // Regions are planned in the given order and share `cursor` and `next_step`. They must
    // therefore come in increasing step order, and their data is laid out back to back. With no
    // regions, the input cursor is returned unchanged.
    word next_step = 0;
    for (const auto& region : regions) {
        VEK_TRY_ASSIGN(auto plan,
                       plan_template(program, inputs, region, profile, cursor, cyclic, next_step));
        result.plans.push_back(std::move(plan));
    }
    result.cursor = cursor;
    return result;
}

// Every non-null command in the slot must match the first one in input count, argument count and
// ABI. Only the operation may differ, and a difference turns the kernel into a per-instance
// column.
std::expected<StaticTemplateStep::Compute, RuntimeError> plan_template_compute_step(
    std::span<const std::vector<AlignedCommand>> aligned, word slot, TemplateRecords& records,
    std::string_view template_name, word relative_phase) {
    const word instances = aligned.size();
    AlignedCommand first = nullptr;
    bool missing = false;
    bool kernels_differ = false;
    for (const auto& instance : aligned) {
        const AlignedCommand command = instance[slot];
        if (!command) {
            missing = true;
            continue;
        }
        if (!first) {
            first = command;
            continue;
        }
        const bool same_abi = command->input_addresses.size() == first->input_addresses.size() &&
                              command->arguments().size() == first->arguments().size() &&
                              command->specialization().abi == first->specialization().abi;
        if (!same_abi) {
            return std::unexpected(
                RuntimeError(fmt::format("template {} changes compute ABI in phase {} call {}",
                                         template_name, relative_phase, slot)));
        }
        kernels_differ = kernels_differ ||
                         command->specialization().operation != first->specialization().operation;
    }
    VEK_INVARIANT(first != nullptr, "every aligned call slot holds a command");
    const word inputs = first->input_addresses.size();
    // At least one input is required, and inputs plus arguments must stay within the operand
    // limit.
    if (inputs == 0 || inputs + first->arguments().size() > MAX_TEMPLATE_CALL_OPERANDS) {
        return std::unexpected(
            RuntimeError(fmt::format("template {} has unsupported compute ABI in phase {} call {}",
                                     template_name, relative_phase, slot)));
    }
    StaticTemplateStep::Compute compute;
    std::vector<u32> column(instances);
    // When some instances skip this slot, a condition column holds 1 for instances that run the
    // call and 0 for the rest.
    if (missing) {
        for (word i = 0; i < instances; ++i) {
            column[i] = aligned[i][slot] ? 1 : 0;
        }
        VEK_TRY_ASSIGN(compute.condition, records.values(column));
    }
    if (kernels_differ) {
        // Kernel words are symbols naming each instance's operation; instances that skip the slot
        // get a plain 0.
        RecordColumn kernels;
        kernels.reserve(instances);
        for (const auto& instance : aligned) {
            kernels.push_back(instance[slot] ? StaticTemplateRecordWord::symbol(kernel_symbol(
                                                   instance[slot]->specialization().operation))
                                             : StaticTemplateRecordWord::value(0));
        }
        VEK_TRY_ASSIGN(compute.kernel, records.words(kernels));
    }
    // Operand k is the output for k = 0, input k - 1 for 1 <= k <= inputs, and then the arguments.
    // Example: 2 inputs and 1 argument give 4 operands: output, input 0, input 1, argument 0.
    const word operand_count = 1 + inputs + first->arguments().size();
    auto operand = [](const LoweredComputeCommand& command, word k) {
        if (k == 0) {
            return command.output_address;
        }
        if (k <= command.input_addresses.size()) {
            return command.input_addresses[k - 1];
        }
        return command.arguments()[k - 1 - command.input_addresses.size()];
    };
    compute.operands.reserve(operand_count);
    for (word k = 0; k < operand_count; ++k) {
        for (word i = 0; i < instances; ++i) {
            const AlignedCommand command = aligned[i][slot];
            // Instances that skip the slot repeat the first command's operand, so a column varies
            // only where real commands differ.
            column[i] = operand(command ? *command : *first, k);
        }
        VEK_TRY_ASSIGN(auto value, records.values(column));
        compute.operands.push_back(value);
    }
    // Operation and ABI come from the first command; when kernels differ, the kernel column above
    // carries each instance's choice.
    compute.operation = first->specialization().operation;
    compute.abi = first->specialization().abi;
    compute.input_count = inputs;
    return compute;
}

std::expected<std::vector<std::optional<TemplateValue>>, RuntimeError>
plan_template_profile_boundaries(TemplateRecords& records, const TemplateStepSources& sources,
                                 std::span<const StepRange> instance_steps,
                                 const std::vector<bool>* flags) {
    std::vector<std::optional<TemplateValue>> values(sources.size());
    // Without flags, no template step gets a sampling value.
    if (!flags) {
        return values;
    }
    const word instances = instance_steps.size();
    // Steps past the end of the flags count as unflagged.
    auto flagged = [&](word step) { return step < flags->size() && (*flags)[step]; };
    std::vector<word> counts(instances, 0);
    std::vector<u32> column(instances);
    for (word t = 0; t < sources.size(); ++t) {
        if (sources[t].size() != instances) {
            return std::unexpected(
                RuntimeError("static template source map has an invalid instance count"));
        }
        bool any = false;
        for (word i = 0; i < instances; ++i) {
            // A template step samples for instance i when its source program step is flagged. A
            // value is recorded only if at least one instance samples there.
            column[i] = sources[t][i] && flagged(*sources[t][i]) ? 1 : 0;
            counts[i] += column[i];
            any = any || column[i] != 0;
        }
        if (any) {
            VEK_TRY_ASSIGN(values[t], records.values(column));
        }
    }
    // Every instance's sampling count must equal the number of flagged steps in its range.
    // Example: range [10, 14) with flags at 11 and 13 needs two; if step 13 is the source of no
    // template step, the count is 1 and planning fails.
    for (word i = 0; i < instances; ++i) {
        word expected = 0;
        for (word s = instance_steps[i].start; s < instance_steps[i].end; ++s) {
            expected += flagged(s) ? 1 : 0;
        }
        if (counts[i] != expected) {
            return std::unexpected(RuntimeError(
                "static template profile boundary is not represented in aligned code"));
        }
    }
    return values;
}

}  // namespace vek_runtime::static_codegen
