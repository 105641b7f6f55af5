#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/static_codegen/template_alignment.hpp"
#include "vek/runtime/static_codegen/template_patches.hpp"
#include "vek/runtime/static_codegen/template_records.hpp"

namespace vek_runtime::static_codegen {

// A sender patch of one exchange plan: the word stored into the plan before it runs.
struct StaticPlanPatch {
    // Absolute byte address of the plan word.
    u32 word_address = 0;
    // Index of that word within the plan.
    u16 word_offset = 0;
    u32 instruction = 0;
    friend bool operator==(const StaticPlanPatch&, const StaticPlanPatch&) = default;
};

struct StaticTemplateStep {
    struct Exchange {
        std::optional<u16> sender_word_offset;
        std::optional<TemplateValue> sender_address;
        std::optional<TemplateValue> sender_instruction;
        // Plan words stored before the plan runs: (word index, value).
        std::vector<std::pair<u16, TemplateValue>> plan_words;
        TemplateValue plan_address;
        // Non-zero when the tile takes part in the exchange.
        TemplateValue active;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };
    struct Compute {
        std::string operation;
        vek_compiler::KernelAbi abi;
        word input_count = 0;
        // Output address, input addresses, then kernel arguments.
        std::vector<TemplateValue> operands;
        // Present when instances call different kernels: a symbol per calling instance.
        std::optional<TemplateValue> kernel;
        // Present when some instance skips the call; non-zero means the call happens.
        std::optional<TemplateValue> condition;
        friend bool operator==(const Compute&, const Compute&) = default;
    };
    // A compute phase in which no instance calls a kernel.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };

    std::variant<Exchange, Compute, Idle> step;
    friend bool operator==(const StaticTemplateStep&, const StaticTemplateStep&) = default;
};

struct StaticTemplatePlan {
    std::string name;
    // Per instance, the program steps it covers; one range after compaction.
    std::vector<StepRange> instance_steps;
    std::vector<u32> record_addresses;
    std::vector<u32> record_secondary_addresses;
    // Words of the primary record segment.
    u16 record_split = 0;
    std::vector<RecordColumn> records;
    u32 patch_table_address = 0;
    // Per patch, per non-empty record segment.
    std::vector<std::vector<u32>> patch_addresses;
    // Entry 0 is empty; entry k turns row k-1 into row k; a cyclic plan ends with last -> 0.
    std::vector<TemplateRecordPatch> patches;
    u32 shared_address = 0;
    std::vector<StaticTemplateRecordWord> shared;
    // Exchange steps the template stands for after compaction; 0 before.
    word exchange_step_count = 0;
    std::vector<StaticTemplateStep> steps;
    std::vector<std::optional<TemplateValue>> profile_after_sync;
    std::vector<std::optional<TemplateValue>> profile_after_step;
};

std::expected<StaticTemplateRecordWord, RuntimeError> template_instance_word(
    const StaticTemplatePlan& plan, word instance, const TemplateValue& value);

std::expected<u32, RuntimeError> template_instance_value(const StaticTemplatePlan& plan,
                                                         word instance, const TemplateValue& value);

std::expected<void, RuntimeError> validate_template_compute_expansion(
    const vek_compiler::LoweredTileProgram& program, const StaticTemplatePlan& plan);

// The per-step inputs are indexed by program step; absent (or past the end) for steps without one.
std::expected<void, RuntimeError> validate_template_exchange_expansion(
    const vek_compiler::LoweredTileProgram& program, const StaticTemplatePlan& plan,
    std::span<const std::optional<u32>> plan_addresses,
    std::span<const std::optional<std::span<const u32>>> rows,
    std::span<const std::optional<StaticPlanPatch>> sender_patches);

// Replaces each template's steps by one idle placeholder step. Stops at the first failing
// template; earlier ones stay compacted.
std::expected<void, RuntimeError> compact_template_instances(
    vek_compiler::LoweredTileProgram& program, std::span<StaticTemplatePlan> templates);

// 1 unless the row begins with the inactive row's first word.
u32 exchange_row_active(std::span<const u32> row);

}  // namespace vek_runtime::static_codegen
