/*
 * Re-places a graph's allocations when its provisional placement fails validation, and returns how
 * many moved. Validation runs first; if it passes, the function returns 0 and logs nothing.
 * Otherwise the schedule is lowered to tile programs and their memory constraints are resolved.
 * Every allocation is then compacted under those constraints with no reserved ranges, and the
 * result is validated again.
 */
#include "vek/runtime/normalization.hpp"

#include <vector>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/runtime/compaction.hpp"
#include "vek/runtime/memory_failure.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/support/log.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

std::expected<word, RuntimeError> normalize_provisional_memory_layout(
    ExecutableGraph& graph, const vek_exchange::Topology& topology, std::size_t threads) {
    const auto valid = vek_compiler::validate_allocations(graph.schedule, threads);
    if (valid.has_value()) {
        return 0;
    }
    // Both checks come after the first validation, so a graph that is already valid is accepted
    // even without a policy or with a topology of a different tile count.
    if (!graph.memory_policy.has_value() || graph.schedule.tile_count != topology.tile_count()) {
        return std::unexpected(allocation_validation_error(graph, valid.error(), threads));
    }
    VEK_INFO("vek_runtime", "normalizing provisional graph memory placement",
             vek::log::field("error", valid.error().to_string()));

    VEK_TRY_ASSIGN(const auto programs, vek_compiler::lower_tile_programs_for_codegen(
                                            graph.schedule, topology, threads));
    VEK_TRY_ASSIGN(const auto resolved,
                   vek_compiler::resolve_memory_constraints(graph.schedule, programs, threads));
    // One empty reservation list per topology tile, so compaction keeps nothing clear beyond what
    // the graph itself needs.
    const std::vector<std::vector<AddressRange>> no_reservations(topology.tile_count());
    VEK_TRY_ASSIGN(const word moved,
                   compact_all_allocations_around(graph, topology, no_reservations, &resolved,
                                                  "provisional graph placement", threads));
    // A compaction that returns without error is still checked. A layout that fails here is
    // reported as a validation error, and the moved count is dropped.
    if (auto again = vek_compiler::validate_allocations(graph.schedule, threads);
        !again.has_value()) {
        return std::unexpected(allocation_validation_error(graph, again.error(), threads));
    }
    VEK_INFO("vek_runtime", "normalized provisional graph memory placement",
             vek::log::field("moved", moved));
    return moved;
}

}  // namespace vek_runtime
