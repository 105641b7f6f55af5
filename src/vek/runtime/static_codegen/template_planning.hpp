#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/static_codegen/template_plan.hpp"

namespace vek_runtime::static_codegen {

// A repeated region of a tile program: one phase range per instance, in execution order.
struct StaticTemplateRegion {
    std::string name;
    std::vector<PhaseRange> phase_instances;
};

// A profiling request. Planning reads only the per-step flags.
struct ProfileCode {
    std::optional<vek_compiler::TensorId> allocation;
    u32 initial = 0;
    // One flag per program step: sample after the step's synchronisation.
    std::vector<bool> after_sync;
    // One flag per program step: sample when the step ends.
    std::vector<bool> after_step;
    std::optional<u32> aggregate_end;
};

struct StaticTemplatePlanning {
    std::vector<StaticTemplatePlan> plans;
    // End of the last template's patch table.
    u32 cursor = 0;
};

// Plans one template per region and lays out their data from `cursor`. The exchange inputs
// (one entry per exchange step of the program, in order) come from the static area. `cyclic`
// adds the patch from the last instance back to the first.
std::expected<StaticTemplatePlanning, RuntimeError> plan_static_templates(
    const vek_compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses,
    std::span<const std::span<const u32>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, const ProfileCode* profile, u32 cursor,
    bool cyclic);

// One call slot: `aligned` holds per instance the command in each slot, or null.
std::expected<StaticTemplateStep::Compute, RuntimeError> plan_template_compute_step(
    std::span<const std::vector<AlignedCommand>> aligned, word slot, TemplateRecords& records,
    std::string_view template_name, word relative_phase);

// Per template step, per instance: the program step it stands for, if any.
using TemplateStepSources = std::vector<std::vector<std::optional<word>>>;

// One sampling value per template step; `flags` (one per program step) may be absent.
std::expected<std::vector<std::optional<TemplateValue>>, RuntimeError>
plan_template_profile_boundaries(TemplateRecords& records, const TemplateStepSources& sources,
                                 std::span<const StepRange> instance_steps,
                                 const std::vector<bool>* flags);

}  // namespace vek_runtime::static_codegen
