/*
 * Moves a schedule's trailing in-place residual add aside, then either appends it again or folds
 * it into a later LayerNorm. Deferral checks the tail, records each add's destination and source,
 * and detaches the last exchange and compute phases. The held value is then moved into either the
 * materialise function or the fuse function. Re-appending stretches the involved lifetimes over
 * the restored phases. Fusion instead rewrites the LayerNorm commands to read the source and
 * leaves the held phases out.
 */
#include "vek/runtime/siglip/residual_fusion.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>

namespace vek_runtime::siglip {

using namespace vek_compiler;

namespace {

constexpr std::string_view ADD = "add_f16";
constexpr std::string_view LAYER_NORM = "layer_norm_affine_f16";
constexpr std::string_view FUSED = "add_layer_norm_affine_f16";

// A command without a specialization matches no operation.
bool has_operation(const KernelCommand& command, std::string_view operation) {
    return command.specialization != nullptr && command.specialization->operation == operation;
}

// Empty compute phases do not count, so the fusion search steps over them.
bool is_layer_norm_phase(const Phase& phase) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    return compute != nullptr && !compute->commands.empty() &&
           std::ranges::all_of(compute->commands,
                               [](const auto& c) { return has_operation(*c, LAYER_NORM); });
}

}  // namespace

std::expected<std::optional<DeferredResidualAdd>, RuntimeError> defer_terminal_residual_add(
    Schedule& schedule) {
    auto& phases = schedule.phases;
    if (phases.empty()) {
        return std::nullopt;
    }
    // A single command with another operation leaves the schedule as it is.
    const auto* last = std::get_if<ComputePhase>(&phases.back());
    if (last == nullptr || last->commands.empty() ||
        !std::ranges::all_of(last->commands,
                             [](const auto& c) { return has_operation(*c, ADD); })) {
        return std::nullopt;
    }
    if (phases.size() < 2) {
        return std::nullopt;
    }
    // The exchange must carry no transfers, so dropping it together with the add loses none.
    const auto* before = std::get_if<ExchangePhase>(&phases[phases.size() - 2]);
    if (before == nullptr || !before->transfers.empty()) {
        return std::nullopt;
    }
    DeferredResidualAdd deferred;
    // Every command is checked before any phase moves, so an error leaves the schedule whole.
    for (const auto& command : last->commands) {
        if (command->inputs.size() != 2 || command->output != command->inputs[0]) {
            return std::unexpected(
                RuntimeError("terminal residual add has an incompatible command ABI"));
        }
        deferred.sources.emplace_back(command->output, command->inputs[1]);
    }
    deferred.phases[0] = std::move(phases[phases.size() - 2]);
    deferred.phases[1] = std::move(phases.back());
    phases.resize(phases.size() - 2);
    return deferred;
}

std::expected<void, RuntimeError> materialize_deferred_residual_add(Schedule& schedule,
                                                                    DeferredResidualAdd deferred) {
    // The phases are re-appended at n and n + 1; because the lifetime end is exclusive, n + 2
    // keeps lifetimes through the compute phase. With two phases left, the restored phases land at
    // 2 and 3 and the lifetimes become 4.
    const word n = schedule.phases.size();
    std::set<TensorId> tensors;
    for (const auto& [destination, source] : deferred.sources) {
        tensors.insert(destination);
        tensors.insert(source);
    }
    // Matching is by tensor alone, so every tile's allocation of a destination or source is
    // stretched. Lifetimes are never shortened, and forever-live allocations stay as they are.
    for (Allocation& a : schedule.allocations.values_mut()) {
        if (!a.live_forever() && tensors.contains(a.tensor)) {
            a.live_until = std::max(a.live_until, n + 2);
        }
    }
    // This is checked after the lifetimes changed, so on failure they stay stretched and nothing
    // is appended.
    auto* compute = std::get_if<ComputePhase>(&deferred.phases[1]);
    if (compute == nullptr) {
        return std::unexpected(RuntimeError("deferred residual tail has no compute phase"));
    }
    // The compute phase's op becomes its own new index.
    compute->op = OpId{n + 1};
    schedule.phases.push_back(std::move(deferred.phases[0]));
    schedule.phases.push_back(std::move(deferred.phases[1]));
    return {};
}

std::expected<void, RuntimeError> fuse_deferred_residual_into_layer_norm(
    Schedule& schedule, word phase_start, DeferredResidualAdd deferred) {
    word layer_norm = phase_start;
    while (layer_norm < schedule.phases.size() &&
           !is_layer_norm_phase(schedule.phases[layer_norm])) {
        ++layer_norm;
    }
    if (layer_norm >= schedule.phases.size()) {
        return std::unexpected(
            RuntimeError("deferred residual add has no following affine LayerNorm"));
    }
    // This cannot throw, because is_layer_norm_phase accepted only a compute phase.
    auto& commands = std::get<ComputePhase>(schedule.phases[layer_norm]).commands;
    if (commands.size() != deferred.sources.size()) {
        return std::unexpected(
            RuntimeError("deferred residual add and LayerNorm shard counts differ"));
    }
    // The counts already match, so a smaller map means two pairs share a destination.
    const std::map<TensorId, TensorId> source_of(deferred.sources.begin(), deferred.sources.end());
    if (source_of.size() < commands.size()) {
        return std::unexpected(
            RuntimeError("deferred residual add has duplicate destination shards"));
    }
    // Holds pairs of source and tile where the source is live on the LayerNorm's own tile at the
    // LayerNorm phase.
    std::set<std::pair<TensorId, u16>> colocated;
    for (const auto& command : commands) {
        if (command->inputs.empty()) {
            continue;
        }
        const auto it = source_of.find(command->inputs[0]);
        if (it != source_of.end() &&
            schedule.allocations.is_live_at(it->second, command->tile, layer_norm)) {
            colocated.emplace(it->second, command->tile);
        }
    }
    // Stops at the first bad command, and commands before it stay fused.
    for (auto& shared : commands) {
        const auto it =
            shared->inputs.empty() ? source_of.end() : source_of.find(shared->inputs[0]);
        if (it == source_of.end()) {
            return std::unexpected(
                RuntimeError("deferred residual add has no source for a LayerNorm shard"));
        }
        if (!colocated.contains({it->second, shared->tile})) {
            return std::unexpected(
                RuntimeError("deferred residual source is not colocated with LayerNorm"));
        }
        // Other phases and lowered programs may hold the same command and key: change copies.
        auto command = std::make_shared<KernelCommand>(*shared);
        // The source goes second: inputs {1, 5} become {1, 2, 5}.
        command->inputs.insert(command->inputs.begin() + 1, it->second);
        // The specialization is non-null because is_layer_norm_phase required the LayerNorm
        // operation; other key fields, such as worker count, carry over.
        auto key = std::make_shared<SpecializationKey>(*command->specialization);
        key->operation = FUSED;
        key->role = "add-and-normalize";
        command->specialization = std::move(key);
        // Only the label is replaced; other metadata entries stay.
        command->metadata["label"] = "fused residual add and LayerNorm";
        shared = std::move(command);
    }
    return {};
}

}  // namespace vek_runtime::siglip
