// The passes after lowering, run on the built-in model: kernel memory constraints and profile
// steps must accept every tile's program of a realistic schedule.
#include <gtest/gtest.h>

#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/profile_steps.hpp"

namespace vek_models {
namespace {

using vek_package::ProfileGranularity;

// Lowers every tile program of the built-in model for code generation, then resolves kernel memory
// constraints over the schedule. The resolved accesses, classes and separations must be non-empty,
// and the accesses must be sorted. An access may lack an owning allocation only below a fixed
// address. Profile steps at both granularities must give one boundary per lowered step and at
// least one step per tile.
TEST(ModelRoad, ConstraintsResolveAndProfileStepsCoverEveryTile) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& schedule = built->graph.schedule;
    auto programs = vek_compiler::lower_tile_programs_for_codegen(schedule, built->topology);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();

    // Constraints are resolved across all tiles' programs at once.
    auto constraints = vek_compiler::resolve_memory_constraints(schedule, *programs);
    ASSERT_TRUE(constraints.has_value()) << constraints.error().to_string();
    EXPECT_FALSE(constraints->accesses.empty());
    EXPECT_FALSE(constraints->classes.empty());
    EXPECT_FALSE(constraints->separations.empty());
    // The accesses must be sorted by their own ordering.
    EXPECT_TRUE(std::ranges::is_sorted(constraints->accesses));
    for (const auto& access : constraints->accesses) {
        EXPECT_TRUE(access.allocation.has_value() || access.address < 0x58000)
            << "only direct staging reads have no owning allocation";
    }

    // Every tile must profile at both step and phase granularity.
    for (const auto granularity : {ProfileGranularity::Step, ProfileGranularity::Phase}) {
        for (const auto& program : *programs) {
            auto [steps, boundaries] = vek_runtime::profile_steps(schedule, program, granularity);
            EXPECT_EQ(boundaries.size(), program.steps.size()) << "tile " << program.tile;
            EXPECT_FALSE(steps.empty()) << "tile " << program.tile;
        }
    }
}

}  // namespace
}  // namespace vek_models
