/*
 * Maps template phase ranges onto a tile program's steps and lines up the compute commands of
 * several template instances. phase_range_to_step_range uses binary search over phase-sorted steps
 * to find one contiguous step range, and phase_step_ranges splits that range per phase.
 * compute_shape reduces a command to the fields instances must share. merge_compute_shapes folds
 * instances into one sequence through a longest-common-subsequence merge. align_template_commands
 * then places each instance's commands into that sequence's slots, leaving null where an instance
 * has no matching call.
 */
#include "vek/runtime/static_codegen/template_alignment.hpp"

#include <algorithm>

namespace vek_runtime::static_codegen {

using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredIdleComputeStep;
using vek_compiler::LoweredTileProgram;
using vek_compiler::LoweredTileStep;

word step_phase(const LoweredTileStep& step) {
    // Every step alternative has a `phase` member, so one generic lambda covers them all.
    return std::visit([](const auto& s) -> word { return s.phase; }, step);
}

std::expected<StepRange, RuntimeError> phase_range_to_step_range(const LoweredTileProgram& program,
                                                                 PhaseRange phases) {
    if (phases.empty()) {
        return std::unexpected(RuntimeError("static template phase range is empty"));
    }
    const auto& steps = program.steps;
    auto below = [](word bound) {
        return [bound](const LoweredTileStep& step) { return step_phase(step) < bound; };
    };
    // partition_point assumes steps are sorted by phase; `first` is the first step whose phase is
    // at least `start`.
    const auto first = std::partition_point(steps.begin(), steps.end(), below(phases.start));
    const auto last = std::partition_point(steps.begin(), steps.end(), below(phases.end));
    const StepRange range{static_cast<word>(first - steps.begin()),
                          static_cast<word>(last - steps.begin())};
    // A phase outside the range in this span means the steps were not sorted, so the search result
    // is rejected; std::max keeps the span valid if `last` precedes `first`.
    const bool outside = std::any_of(first, std::max(first, last), [&](const LoweredTileStep& s) {
        const word phase = step_phase(s);
        return phase < phases.start || phase >= phases.end;
    });
    // The range is also empty when no step falls in the requested phases.
    if (range.start == range.end || outside) {
        return std::unexpected(
            RuntimeError("static template phase range does not map to contiguous tile steps"));
    }
    return range;
}

std::expected<std::vector<StepRange>, RuntimeError> phase_step_ranges(
    const LoweredTileProgram& program, StepRange steps, PhaseRange phases) {
    std::vector<StepRange> ranges;
    ranges.reserve(phases.size());
    // Phases 2, 3 and 4 with one step each give three one-step ranges; a phase with no steps gets
    // an empty range at the cursor.
    word cursor = steps.start;
    for (word phase = phases.start; phase < phases.end; ++phase) {
        const word begin = cursor;
        while (cursor < steps.end && step_phase(program.steps[cursor]) == phase) {
            ++cursor;
        }
        ranges.push_back(StepRange{begin, cursor});
    }
    // Leftover steps mean a phase appeared out of order, such as 2, 3, 2, and the walk stopped
    // early.
    if (cursor < steps.end) {
        return std::unexpected(RuntimeError("static template steps are not ordered by phase"));
    }
    return ranges;
}

ComputeShape compute_shape(const LoweredComputeCommand& command) {
    const auto& key = command.specialization();
    // Addresses are left out, so instances that use different buffers can still align.
    return ComputeShape{key.operation, command.phase_tile_command_index,
                        command.input_addresses.size(), command.arguments().size(), key.abi};
}

std::vector<ComputeShape> merge_compute_shapes(std::span<const ComputeShape> left,
                                               std::span<const ComputeShape> right) {
    // Instances of a template nearly always make the same calls: no table for those.
    if (right.empty() || std::ranges::equal(left, right)) {
        return {left.begin(), left.end()};
    }
    if (left.empty()) {
        return {right.begin(), right.end()};
    }
    const word n = left.size();
    const word m = right.size();
    const word width = m + 1;
    // lcs[i * width + j]: longest common subsequence of left[i..] and right[j..].
    std::vector<u32> lcs((n + 1) * width, 0);
    for (word i = n; i-- > 0;) {
        for (word j = m; j-- > 0;) {
            lcs[i * width + j] = left[i] == right[j]
                                     ? lcs[(i + 1) * width + j + 1] + 1
                                     : std::max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
        }
    }
    std::vector<ComputeShape> merged;
    // Every common shape appears once, so the merged length is n + m - lcs[0].
    merged.reserve(n + m - lcs[0]);
    word i = 0;
    word j = 0;
    while (i < n && j < m) {
        if (left[i] == right[j]) {
            merged.push_back(left[i]);
            ++i;
            ++j;
        } else if (lcs[(i + 1) * width + j] >= lcs[i * width + j + 1]) {
            merged.push_back(left[i++]);
        } else {
            merged.push_back(right[j++]);
        }
    }
    // Once one side is used up, the rest of the other is appended unchanged.
    merged.insert(merged.end(), left.begin() + static_cast<std::ptrdiff_t>(i), left.end());
    merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(j), right.end());
    return merged;
}

std::vector<std::vector<AlignedCommand>> align_template_commands(
    std::span<const std::vector<AlignedCommand>> commands) {
    std::vector<std::vector<ComputeShape>> shapes;
    shapes.reserve(commands.size());
    std::vector<ComputeShape> merged;
    for (const auto& instance : commands) {
        auto& own = shapes.emplace_back();
        own.reserve(instance.size());
        for (const AlignedCommand command : instance) {
            own.push_back(compute_shape(*command));
        }
        // `merged` starts empty, and each fold keeps it a supersequence of every instance seen so
        // far.
        merged = merge_compute_shapes(merged, own);
    }
    std::vector<std::vector<AlignedCommand>> aligned;
    aligned.reserve(commands.size());
    for (word instance = 0; instance < commands.size(); ++instance) {
        auto& slots = aligned.emplace_back(merged.size(), nullptr);
        word cursor = 0;
        for (word slot = 0; slot < merged.size(); ++slot) {
            // Each command greedily takes the next equal slot; this places all of them because
            // merged contains every instance as a subsequence.
            if (cursor < shapes[instance].size() && shapes[instance][cursor] == merged[slot]) {
                slots[slot] = commands[instance][cursor++];
            }
        }
    }
    return aligned;
}

bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) {
    // Unlike compute_shape, this ignores abi and command index but requires equal output and input
    // addresses.
    return left.specialization().operation == right.specialization().operation &&
           left.output_address == right.output_address &&
           left.input_addresses == right.input_addresses && left.arguments() == right.arguments();
}

}  // namespace vek_runtime::static_codegen
