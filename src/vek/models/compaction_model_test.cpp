// Compaction on the built-in model: every tile gives up one memory element, the kernel rules of
// the lowered programs are respected, and the compacted graph lowers again.
#include <gtest/gtest.h>

#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/compaction.hpp"
#include "vek/runtime/relocation_constraints.hpp"

namespace vek_models {
namespace {

using vek_runtime::AddressRange;

// Reserves one range on every tile and compacts all allocations around it. It then checks that
// moved allocations stay clear of the range and that the graph lowers and resolves its kernel
// rules again.
TEST(CompactionModel, EveryTileGivesUpOneElementAndTheGraphStillLowers) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    auto& graph = built->graph;
    auto programs = vek_compiler::lower_tile_programs_for_codegen(graph.schedule, built->topology);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    // Kernel memory rules come from the lowered programs and feed both the relocation constraints
    // and compaction.
    auto resolved = vek_compiler::resolve_memory_constraints(graph.schedule, *programs);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();

    // Half-open range [0x60000, 0x64000) that compaction must keep free on every tile.
    constexpr AddressRange RESERVED{0x60000, 0x64000};
    // One reservation list per tile, each holding only RESERVED.
    const std::vector<std::vector<AddressRange>> reservations(built->topology.tile_count(),
                                                              {RESERVED});
    // A copy of the allocations before compaction, indexed like values(), used to tell which
    // allocations moved.
    const auto before = graph.schedule.allocations;
    const auto relocation = vek_runtime::relocation_memory_constraints(graph, *resolved);
    ASSERT_TRUE(relocation.has_value()) << relocation.error().message;
    const auto moved = vek_runtime::compact_all_allocations_around(
        graph, built->topology, reservations, &*resolved, "model test", 2);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // At least one allocation must move, or the overlap check below checks nothing.
    EXPECT_GT(*moved, 0u);

    const auto allocations = graph.schedule.allocations.values();
    for (word i = 0; i < allocations.size(); ++i) {
        const auto& a = allocations[i];
        // Aliases and allocations left in place are skipped, so only moved ones are held to the
        // reserved range.
        if (a.kind.alias() != nullptr || a.address == before[i].address) {
            continue;
        }
        // The end uses the allocation's access extent from the relocation constraints, not only
        // its size.
        const u32 end = a.address + relocation->access_extent(i, a.size);
        EXPECT_FALSE(vek_runtime::ranges_overlap(a.address, end, RESERVED.first, RESERVED.second))
            << "allocation " << i << " on tile " << a.tile;
    }

    // Staging addresses, aliases and kernel operands all follow: the graph lowers and its kernel
    // rules resolve again.
    auto again = vek_compiler::lower_tile_programs_for_codegen(graph.schedule, built->topology);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // Resolving on the relowered programs shows the kernel rules still hold at the new addresses.
    auto resolved_again = vek_compiler::resolve_memory_constraints(graph.schedule, *again);
    ASSERT_TRUE(resolved_again.has_value()) << resolved_again.error().to_string();
    EXPECT_TRUE(vek_runtime::relocation_memory_constraints(graph, *resolved_again).has_value());
}

}  // namespace
}  // namespace vek_models
