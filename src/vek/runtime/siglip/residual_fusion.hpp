#pragma once

#include <array>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "vek/compiler/schedule.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime::siglip {

using namespace vek;

// A terminal residual add taken off the end of a schedule, waiting to be fused into the next
// LayerNorm or put back.
struct DeferredResidualAdd {
    // (destination, source) per add command, in command order: the add writes the destination
    // in place (its output and first input) and reads the source (its second input).
    std::vector<std::pair<vek_compiler::TensorId, vek_compiler::TensorId>> sources;
    // The exchange phase and the compute phase as they were removed. Held as any phases, since
    // nothing stops a caller from building a value whose tail is not a compute phase.
    std::array<vek_compiler::Phase, 2> phases;
};

// Takes a final compute phase of in-place "add_f16" commands, preceded by an exchange phase
// without transfers, off the schedule. None (schedule unchanged) when the tail has another
// shape; an error (schedule unchanged) when an add does not write its first input.
std::expected<std::optional<DeferredResidualAdd>, RuntimeError> defer_terminal_residual_add(
    vek_compiler::Schedule& schedule);

// Appends the held-back phases again, after stretching the finite lifetimes of every tensor they
// touch over them. A tail without a compute phase fails after the lifetimes have changed.
std::expected<void, RuntimeError> materialize_deferred_residual_add(
    vek_compiler::Schedule& schedule, DeferredResidualAdd deferred);

// Folds the held-back adds into the first phase at or after `phase_start` made of affine
// LayerNorm commands only: each LayerNorm reads its shard's residual source as a second input
// and becomes one "add_layer_norm_affine_f16" command. Commands are copied before they change;
// a failure on one LayerNorm leaves those before it fused.
std::expected<void, RuntimeError> fuse_deferred_residual_into_layer_norm(
    vek_compiler::Schedule& schedule, word phase_start, DeferredResidualAdd deferred);

}  // namespace vek_runtime::siglip
