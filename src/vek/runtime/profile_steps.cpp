/*
 * Builds the profile steps and boundary flags of one lowered tile program from the compiler's
 * schedule. Graph granularity yields no steps and Region is rejected. At Step granularity each
 * compute or idle step becomes one profile step and each exchange becomes a sync step plus an
 * exchange step. At Phase granularity each compute run collapses into one step and exchanges keep
 * compacted metadata. profile_boundaries sets the same after_sync/after_step flags as
 * profile_steps without building any steps, so profile_step_count over its result equals the
 * number of steps profile_steps would make. ProfileScheduleIndex optionally precomputes each
 * phase's per-tile sends, receives and commands, plus shared metadata; without it every builder
 * scans the schedule.
 */
#include "vek/runtime/profile_steps.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/hex.hpp"

namespace vek_runtime {

using vek_compiler::ComputePhase;
using vek_compiler::ExchangePhase;
using vek_compiler::KernelCommand;
using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredIdleComputeStep;
using vek_compiler::LoweredTileProgram;
using vek_compiler::LoweredTileStep;
using vek_compiler::OpId;
using vek_compiler::Schedule;
using vek_compiler::SpecializationKey;
using vek_package::profile_metadata;
using vek_package::ProfileBoundary;
using vek_package::ProfileGranularity;
using vek_package::ProfileMetadata;
using vek_package::ProfileStep;
using vek_package::ProfileStepKind;

namespace {

// Profile records hold u32 indices; a schedule beyond that range cannot be profiled.
u32 to_u32(word value) {
    // Fails the invariant for any value above the u32 maximum instead of truncating it.
    const auto narrowed = vek::checked_cast<u32>(value);
    VEK_INVARIANT(narrowed.has_value(), vek::INTEGER_CONVERSION_MESSAGE);
    return *narrowed;
}

// A shape of {2, 3, 4} gives "2x3x4", and an empty shape gives an empty string.
std::string shape_text(const SpecializationKey& key) {
    return fmt::format("{}", fmt::join(key.shape, "x"));
}

// Returns nullptr both past the last phase and for a phase of another kind, so callers can probe
// phase + 1 without a bounds check.
const ComputePhase* compute_phase(const Schedule& schedule, word phase) {
    return phase < schedule.phases.size() ? std::get_if<ComputePhase>(&schedule.phases[phase])
                                          : nullptr;
}

const ExchangePhase* exchange_phase(const Schedule& schedule, word phase) {
    return phase < schedule.phases.size() ? std::get_if<ExchangePhase>(&schedule.phases[phase])
                                          : nullptr;
}

const std::string* label_of(const KernelCommand& command) {
    const auto it = command.metadata.find("label");
    return it == command.metadata.end() ? nullptr : &it->second;
}

// The command the exchange of `phase` feeds on `tile`: the tile's own first command of the
// next compute phase, else that phase's first command.
const KernelCommand* next_command(const Schedule& schedule, u16 tile, word phase,
                                  const ProfileScheduleIndex* index) {
    // For the last phase, phase + 1 is out of range, so an exchange with no following compute
    // phase has no next command.
    const ComputePhase* next = compute_phase(schedule, phase + 1);
    if (next == nullptr || next->commands.empty()) {
        return nullptr;
    }
    // The index sorts each tile's commands stably, so its first entry is the same command that the
    // find_if below returns first.
    if (index != nullptr) {
        const auto own = index->commands(phase + 1, tile);
        return own.empty() ? next->commands.front().get() : own.front();
    }
    const auto own = std::find_if(next->commands.begin(), next->commands.end(),
                                  [&](const auto& command) { return command->tile == tile; });
    return own != next->commands.end() ? own->get() : next->commands.front().get();
}

// The entries of the first command's metadata (but "label") that every command of the phase has
// with the same value.
std::vector<std::pair<std::string, std::string>> metadata_shared_by_all(
    const ComputePhase& compute) {
    std::vector<std::pair<std::string, std::string>> shared;
    if (compute.commands.empty()) {
        return shared;
    }
    // Only keys present on the first command can qualify, and each one is checked against every
    // command. The cost is therefore keys times commands.
    for (const auto& [name, value] : compute.commands.front()->metadata) {
        if (name == "label") {
            continue;
        }
        const bool everywhere =
            std::all_of(compute.commands.begin(), compute.commands.end(), [&](const auto& c) {
                const auto it = c->metadata.find(name);
                return it != c->metadata.end() && it->second == value;
            });
        if (everywhere) {
            shared.emplace_back(name, value);
        }
    }
    return shared;
}

// by_tile must be sorted by tile; the constructor sorts it. equal_range compares tiles only, so
// the nullptr in the probe pair is never looked at. Entries come back in schedule order because
// the sort is stable.
template <class T>
std::vector<const T*> of_tile(std::span<const std::pair<u16, const T*>> by_tile, u16 tile) {
    const auto [first, last] =
        std::equal_range(by_tile.begin(), by_tile.end(), std::pair<u16, const T*>{tile, nullptr},
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const T*> out;
    out.reserve(static_cast<word>(last - first));
    for (auto it = first; it != last; ++it) {
        out.push_back(it->second);
    }
    return out;
}

// keep is a plain function pointer, so only captureless lambdas can be passed.
void keep_metadata(ProfileStep& step, bool (*keep)(const std::string&)) {
    std::erase_if(step.metadata, [&](const ProfileMetadata& m) { return !keep(m.name); });
}

// The end of the run of steps from `start` that share its phase; an exchange phase's run holds
// exchange steps only.
word phase_run_end(const LoweredTileProgram& program, word start) {
    // For steps in phases 3, 3, 4, a run starting at index 0 ends at 2. Only runs that start with
    // an exchange step are checked for mixed kinds; a compute run may hold compute and idle steps
    // together.
    const word phase = lowered_step_phase(program.steps[start]);
    const bool exchange = std::holds_alternative<LoweredExchangeStep>(program.steps[start]);
    word end = start + 1;
    while (end < program.steps.size() && lowered_step_phase(program.steps[end]) == phase) {
        VEK_INVARIANT(!exchange || std::holds_alternative<LoweredExchangeStep>(program.steps[end]),
                      "one phase lowered to mixed step kinds");
        ++end;
    }
    return end;
}

}  // namespace

// Every per-phase vector gets one entry per schedule phase, so any valid phase index is in range.
// The stored pointers point into the schedule's transfers and commands, so the schedule must
// outlive the index unchanged.
ProfileScheduleIndex::ProfileScheduleIndex(const Schedule& schedule)
    : sends_(schedule.phases.size()),
      receives_(schedule.phases.size()),
      commands_(schedule.phases.size()),
      shared_metadata_(schedule.phases.size()) {
    const auto by_tile = [](auto& entries) {
        // Stable sorting keeps schedule order within each tile, which of_tile and next_command
        // rely on.
        std::ranges::stable_sort(entries, {}, [](const auto& entry) { return entry.first; });
    };
    for (word p = 0; p < schedule.phases.size(); ++p) {
        if (const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p])) {
            for (const auto& transfer : exchange->transfers) {
                sends_[p].emplace_back(transfer.source_tile, &transfer);
                receives_[p].emplace_back(transfer.destination_tile, &transfer);
            }
            by_tile(sends_[p]);
            by_tile(receives_[p]);
        } else {
            // Every phase that is not an exchange is read as a ComputePhase.
            const auto& compute = std::get<ComputePhase>(schedule.phases[p]);
            for (const auto& command : compute.commands) {
                commands_[p].emplace_back(command->tile, command.get());
            }
            by_tile(commands_[p]);
            shared_metadata_[p] = metadata_shared_by_all(compute);
        }
    }
}

std::vector<const vek_compiler::Transfer*> ProfileScheduleIndex::sends(word phase, u16 tile) const {
    // An out-of-range phase yields an empty list rather than an error, as in receives and
    // commands.
    return phase < sends_.size() ? of_tile<vek_compiler::Transfer>(sends_[phase], tile)
                                 : std::vector<const vek_compiler::Transfer*>{};
}

std::vector<const vek_compiler::Transfer*> ProfileScheduleIndex::receives(word phase,
                                                                          u16 tile) const {
    return phase < receives_.size() ? of_tile<vek_compiler::Transfer>(receives_[phase], tile)
                                    : std::vector<const vek_compiler::Transfer*>{};
}

std::vector<const KernelCommand*> ProfileScheduleIndex::commands(word phase, u16 tile) const {
    return phase < commands_.size() ? of_tile<KernelCommand>(commands_[phase], tile)
                                    : std::vector<const KernelCommand*>{};
}

const std::vector<std::pair<std::string, std::string>>& ProfileScheduleIndex::shared_metadata(
    word phase) const {
    // at() throws for a phase past the schedule. An exchange phase has an empty entry.
    return shared_metadata_.at(phase);
}

std::pair<std::vector<ProfileStep>, std::vector<ProfileBoundary>> profile_steps(
    const Schedule& schedule, const LoweredTileProgram& program, ProfileGranularity granularity,
    const ProfileScheduleIndex* index) {
    std::vector<ProfileStep> steps;
    // There is one flag pair per lowered step. Graph granularity leaves them all at their defaults
    // and adds no steps.
    std::vector<ProfileBoundary> boundaries(program.steps.size());
    switch (granularity) {
        case ProfileGranularity::Graph:
            break;
        case ProfileGranularity::Region:
            VEK_INVARIANT(false, "region profiles require explicit semantic regions");
            break;
        case ProfileGranularity::Step:
            // For lowered steps [compute, exchange, idle], this makes four steps (compute, sync,
            // exchange, idle). The flags are after_step on 0, both flags on 1, and after_step on
            // 2.
            for (word i = 0; i < program.steps.size(); ++i) {
                const LoweredTileStep& step = program.steps[i];
                if (std::holds_alternative<LoweredExchangeStep>(step)) {
                    append_exchange_profile(schedule, program, steps, boundaries, i, false, index);
                } else if (const auto* command = std::get_if<LoweredComputeCommand>(&step)) {
                    // steps.size() before the push is the new step's position in this tile's list.
                    steps.push_back(compute_profile_step(steps.size(), *command));
                    boundaries[i].after_step = true;
                } else {
                    const auto& idle = std::get<LoweredIdleComputeStep>(step);
                    steps.push_back(idle_compute_profile_step(schedule, steps.size(), idle.op,
                                                              idle.phase, index));
                    boundaries[i].after_step = true;
                }
            }
            break;
        case ProfileGranularity::Phase:
            // For lowered phases [c5, c5, x6], this makes one compute step for phase 5 with
            // after_step on index 1. It then makes a sync step and a compacted exchange step for
            // index 2.
            for (word i = 0; i < program.steps.size();) {
                const word phase = lowered_step_phase(program.steps[i]);
                const word end = phase_run_end(program, i);
                if (std::holds_alternative<LoweredExchangeStep>(program.steps[i])) {
                    for (word k = i; k < end; ++k) {
                        append_exchange_profile(schedule, program, steps, boundaries, k, true,
                                                index);
                    }
                } else {
                    steps.push_back(phase_compute_profile_step(schedule, program.tile, steps.size(),
                                                               phase, index));
                    boundaries[end - 1].after_step = true;
                }
                i = end;
            }
            break;
    }
    return {std::move(steps), std::move(boundaries)};
}

std::vector<ProfileBoundary> profile_boundaries(const LoweredTileProgram& program,
                                                ProfileGranularity granularity) {
    std::vector<ProfileBoundary> boundaries(program.steps.size());
    switch (granularity) {
        case ProfileGranularity::Graph:
            break;
        case ProfileGranularity::Region:
            VEK_INVARIANT(false, "region profiles require explicit semantic regions");
            break;
        case ProfileGranularity::Step:
            for (word i = 0; i < program.steps.size(); ++i) {
                boundaries[i].after_sync =
                    std::holds_alternative<LoweredExchangeStep>(program.steps[i]);
                boundaries[i].after_step = true;
            }
            break;
        case ProfileGranularity::Phase:
            for (word i = 0; i < program.steps.size();) {
                const word end = phase_run_end(program, i);
                if (std::holds_alternative<LoweredExchangeStep>(program.steps[i])) {
                    for (word k = i; k < end; ++k) {
                        // These are the same two flags append_exchange_profile sets for each
                        // exchange step, which keeps the count in step with profile_steps.
                        boundaries[k] = {true, true};
                    }
                } else {
                    boundaries[end - 1].after_step = true;
                }
                i = end;
            }
            break;
    }
    return boundaries;
}

// Each set flag marks the end of one profile step, so the count is the number of steps
// profile_steps produces for the same flags.
word profile_step_count(std::span<const ProfileBoundary> boundaries) {
    word count = 0;
    for (const ProfileBoundary& boundary : boundaries) {
        count += (boundary.after_sync ? 1 : 0) + (boundary.after_step ? 1 : 0);
    }
    return count;
}

// The operation name is the "label" metadata if present, else the key's operation, with the role
// in parentheses when it is non-empty. For example, operation "add" with role "lhs" gives "add
// (lhs)".
ProfileStep compute_profile_step(word local_index, const LoweredComputeCommand& command) {
    const KernelCommand& kernel = command.kernel();
    const SpecializationKey& key = command.specialization();
    ProfileStep step;
    if (const std::string* label = label_of(kernel)) {
        step.operation = *label;
    } else if (key.role.empty()) {
        step.operation = key.operation;
    } else {
        step.operation = fmt::format("{} ({})", key.operation, key.role);
    }
    step.kernel = key.operation;
    step.local_index = to_u32(local_index);
    step.phase = to_u32(command.phase);
    step.epoch = 0;
    step.kind = ProfileStepKind::Compute;

    auto& m = step.metadata;
    m.push_back(profile_metadata("role", key.role));
    m.push_back(profile_metadata("shape", shape_text(key)));
    m.push_back(profile_metadata("worker_count", key.worker_count));
    m.push_back(profile_metadata("alignment", key.alignment));
    m.push_back(profile_metadata("output_tensor", kernel.output));
    m.push_back(profile_metadata("output_address", vek::hex(command.output_address)));
    // Only inputs that have both a tensor and an address are listed, so a shorter list bounds both
    // indexes.
    const word inputs = std::min(kernel.inputs.size(), command.input_addresses.size());
    for (word i = 0; i < inputs; ++i) {
        m.push_back(profile_metadata(fmt::format("input_{}_tensor", i), kernel.inputs[i]));
        m.push_back(profile_metadata(fmt::format("input_{}_address", i),
                                     vek::hex(command.input_addresses[i])));
    }
    for (word i = 0; i < kernel.arguments.size(); ++i) {
        m.push_back(profile_metadata(fmt::format("argument_{}", i), kernel.arguments[i]));
    }
    // The kernel's metadata is copied whole, "label" included, unlike the phase and idle variants.
    for (const auto& [name, value] : kernel.metadata) {
        m.push_back(profile_metadata(name, value));
    }
    return step;
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, u16 tile, word local_index,
                                       word phase, const ProfileScheduleIndex* index) {
    // Collects only this tile's commands in the phase. A tile with none is reported as an idle
    // step of the same phase.
    const ComputePhase* compute = compute_phase(schedule, phase);
    VEK_INVARIANT(compute != nullptr, "expected a compute phase");
    std::vector<const KernelCommand*> commands;
    if (index != nullptr) {
        commands = index->commands(phase, tile);
    } else {
        for (const auto& command : compute->commands) {
            if (command->tile == tile) {
                commands.push_back(command.get());
            }
        }
    }
    if (commands.empty()) {
        return idle_compute_profile_step(schedule, local_index, compute->op, phase, index);
    }
    // The name and specialization come from the tile's first command, while active_commands counts
    // all of them.
    const KernelCommand& first = *commands.front();
    const SpecializationKey& key = *first.specialization;
    ProfileStep step;
    const std::string* label = label_of(first);
    step.operation = label != nullptr ? *label : key.operation;
    step.kernel = key.operation;
    step.local_index = to_u32(local_index);
    step.phase = to_u32(phase);
    step.epoch = 0;
    step.kind = ProfileStepKind::Compute;

    auto& m = step.metadata;
    m.push_back(profile_metadata("role", key.role));
    m.push_back(profile_metadata("shape", shape_text(key)));
    m.push_back(profile_metadata("worker_count", key.worker_count));
    m.push_back(profile_metadata("active_commands", commands.size()));
    for (const auto& [name, value] : first.metadata) {
        if (name != "label") {
            m.push_back(profile_metadata(name, value));
        }
    }
    return step;
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, word local_index, OpId op,
                                      word phase, const ProfileScheduleIndex* index) {
    ProfileStep step;
    step.local_index = to_u32(local_index);
    step.phase = to_u32(phase);
    step.epoch = 0;
    step.kind = ProfileStepKind::Idle;
    step.metadata.push_back(profile_metadata("active", false));

    // Without a compute phase or any commands, the step is named by op alone. Otherwise it is
    // described by the phase's first command, which may belong to another tile.
    const ComputePhase* compute = compute_phase(schedule, phase);
    if (compute == nullptr || compute->commands.empty()) {
        step.operation = fmt::format("idle compute op {}", op);
        return step;
    }
    const KernelCommand& first = *compute->commands.front();
    const SpecializationKey& key = *first.specialization;
    step.operation = fmt::format("idle during {} ({})", key.operation, key.role);
    auto& m = step.metadata;
    m.push_back(profile_metadata("scheduled_kernel", key.operation));
    m.push_back(profile_metadata("scheduled_role", key.role));
    m.push_back(profile_metadata("scheduled_shape", shape_text(key)));
    // Only what every command of the phase agrees on describes the phase.
    const auto add = [&](const std::vector<std::pair<std::string, std::string>>& shared) {
        for (const auto& [name, value] : shared) {
            m.push_back(profile_metadata(name, value));
        }
    };
    if (index != nullptr) {
        add(index->shared_metadata(phase));
    } else {
        add(metadata_shared_by_all(*compute));
    }
    return step;
}

ProfileStep exchange_profile_step(const Schedule& schedule, u16 tile, word local_index, word phase,
                                  word epoch, bool active, const ProfileScheduleIndex* index) {
    std::vector<const vek_compiler::Transfer*> sends;
    // Gathers the transfers this tile sends and receives in the phase. A non-exchange phase
    // without an index yields none.
    std::vector<const vek_compiler::Transfer*> receives;
    if (index != nullptr) {
        sends = index->sends(phase, tile);
        receives = index->receives(phase, tile);
    } else if (const ExchangePhase* exchange = exchange_phase(schedule, phase)) {
        for (const auto& transfer : exchange->transfers) {
            if (transfer.source_tile == tile) {
                sends.push_back(&transfer);
            }
            if (transfer.destination_tile == tile) {
                receives.push_back(&transfer);
            }
        }
    }
    const KernelCommand* next = next_command(schedule, tile, phase, index);

    ProfileStep step;
    // The name prefers the compute command this exchange feeds and falls back to the phase number.
    if (next != nullptr) {
        step.operation = fmt::format("exchange for {} ({})", next->specialization->operation,
                                     next->specialization->role);
    } else {
        step.operation = fmt::format("exchange phase {}", phase);
    }
    step.local_index = to_u32(local_index);
    step.phase = to_u32(phase);
    step.epoch = to_u32(epoch);
    step.kind = ProfileStepKind::Exchange;

    // Byte totals are summed in u64.
    const auto total_bytes = [](const std::vector<const vek_compiler::Transfer*>& transfers) {
        u64 total = 0;
        for (const auto* transfer : transfers) {
            total += transfer->bytes;
        }
        return total;
    };
    auto& m = step.metadata;
    m.push_back(profile_metadata("active", active));
    m.push_back(profile_metadata("send_count", sends.size()));
    m.push_back(profile_metadata("receive_count", receives.size()));
    m.push_back(profile_metadata("send_bytes", total_bytes(sends)));
    m.push_back(profile_metadata("receive_bytes", total_bytes(receives)));
    // One entry per transfer, numbered in schedule order.
    for (word i = 0; i < sends.size(); ++i) {
        m.push_back(
            profile_metadata(fmt::format("send_{}", i),
                             fmt::format("tensor={},destination_tile={},bytes={}", sends[i]->tensor,
                                         sends[i]->destination_tile, sends[i]->bytes)));
    }
    for (word i = 0; i < receives.size(); ++i) {
        m.push_back(
            profile_metadata(fmt::format("receive_{}", i),
                             fmt::format("tensor={},source_tile={},bytes={}", receives[i]->tensor,
                                         receives[i]->source_tile, receives[i]->bytes)));
    }
    if (next != nullptr) {
        m.push_back(profile_metadata("next_kernel", next->specialization->operation));
        m.push_back(profile_metadata("next_role", next->specialization->role));
        // The next command's metadata is copied with a "next_" prefix, except "label". The sync
        // step later keeps only the "next_layer" entries from it.
        for (const auto& [name, value] : next->metadata) {
            if (name != "label") {
                m.push_back(profile_metadata(fmt::format("next_{}", name), value));
            }
        }
    }
    return step;
}

ProfileStep synchronization_profile_step(const Schedule& schedule, u16 tile, word local_index,
                                         word phase, word epoch, bool active,
                                         const ProfileScheduleIndex* index) {
    // The sync step is an exchange step renamed "sync before …" and stripped to activity and
    // next-kernel fields. The stripping happens after the step is built, so both share one naming
    // path.
    ProfileStep step =
        exchange_profile_step(schedule, tile, local_index, phase, epoch, active, index);
    step.operation = fmt::format("sync before {}", step.operation);
    step.kind = ProfileStepKind::Synchronization;
    keep_metadata(step, [](const std::string& name) {
        return name == "active" || name == "next_kernel" || name == "next_role" ||
               name.starts_with("next_layer");
    });
    return step;
}

// Each lowered exchange step gives two profile steps, sync then exchange, with consecutive local
// indices. They end at after_sync and after_step of the same lowered index.
void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps,
                             std::vector<ProfileBoundary>& boundaries, word step_index,
                             bool compact, const ProfileScheduleIndex* index) {
    const LoweredExchangeStep* exchange =
        step_index < program.steps.size()
            ? std::get_if<LoweredExchangeStep>(&program.steps[step_index])
            : nullptr;
    // The step must be an exchange and the boundaries must cover it; either failure hits an
    // invariant before anything is appended.
    VEK_INVARIANT(exchange != nullptr, "expected a lowered exchange step");
    VEK_INVARIANT(step_index < boundaries.size(), "profile boundaries do not cover the program");
    const bool active = lowered_exchange_active(*exchange);

    steps.push_back(synchronization_profile_step(schedule, program.tile, steps.size(),
                                                 exchange->phase, exchange->epoch, active, index));
    boundaries[step_index].after_sync = true;

    ProfileStep step = exchange_profile_step(schedule, program.tile, steps.size(), exchange->phase,
                                             exchange->epoch, active, index);
    if (compact) {
        compact_exchange_profile(step);
    }
    steps.push_back(std::move(step));
    boundaries[step_index].after_step = true;
}

// Drops the per-transfer send_i and receive_i entries and keeps activity, counts, byte totals and
// every "next_" entry.
void compact_exchange_profile(ProfileStep& step) {
    keep_metadata(step, [](const std::string& name) {
        return name == "active" || name == "send_count" || name == "receive_count" ||
               name == "send_bytes" || name == "receive_bytes" || name.starts_with("next_");
    });
}

// Regions must be sorted with half-open phase ranges for partition_point to find the first region
// whose end lies past the phase. With regions [0, 4) and [6, 9), phase 5 lands on the second
// region, whose start 6 exceeds 5, so the call fails. Steps before the failing one keep their
// added entry.
std::expected<void, std::string> annotate_semantic_regions(
    std::vector<ProfileStep>& steps, std::span<const vek_package::StaticProfileRegion> regions) {
    for (ProfileStep& step : steps) {
        const word phase = step.phase;
        const auto region = std::partition_point(
            regions.begin(), regions.end(),
            [&](const vek_package::StaticProfileRegion& r) { return r.phases.end <= phase; });
        if (region == regions.end() || region->phases.start > phase) {
            return std::unexpected(
                fmt::format("profile phase {} is outside the semantic regions", phase));
        }
        step.metadata.push_back(profile_metadata("semantic_region", region->name));
    }
    return {};
}

word lowered_step_phase(const LoweredTileStep& step) {
    // Every lowered step alternative has a phase member, so one generic lambda covers them all.
    return std::visit([](const auto& s) -> word { return s.phase; }, step);
}

bool lowered_exchange_active(const LoweredExchangeStep& step) {
    // A missing or empty row counts as active. Only a row whose first word is
    // INACTIVE_EXCHANGE_ROW_WORD marks the exchange inactive.
    return step.row == nullptr || step.row->empty() ||
           step.row->front() != INACTIVE_EXCHANGE_ROW_WORD;
}

}  // namespace vek_runtime
