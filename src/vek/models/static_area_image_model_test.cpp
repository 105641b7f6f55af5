// The static area image carries everything placed code reads from the static area: each tile of
// the placed model runs from its image alone exactly as from the contents laid one by one.
#include <gtest/gtest.h>

#include "vek/models/siglip_model.hpp"
#include "vek/runtime/placement_road.hpp"
#include "vek/runtime/static_area_image.hpp"
#include "vek/testing/emulation_print.hpp"

namespace vek_models {
namespace {

namespace sc = vek_runtime::static_codegen;

// Builds the generated-code layout from the tile's code and placement, loads the program into the
// given emulator under the segmented address map of that layout, and runs from the returned entry.
// A layout or load failure is returned as the error. Both emulators in the test load the program
// this way, so they differ only in how the static area got into memory.
std::expected<vek_runtime::emulation::EmulatedRun, vek_runtime::RuntimeError> run_tile(
    const vek_runtime::PlacedTile& tile, vek_runtime::emulation::TileEmulator& emulator) {
    const auto layout = sc::GeneratedCodeLayout::create(tile.code, tile.placement.generated);
    if (!layout) {
        return std::unexpected(layout.error());
    }
    const auto entry =
        emulator.load_program(tile.code, sc::GeneratedAddressMap::segmented(*layout));
    if (!entry) {
        return std::unexpected(entry.error());
    }
    return emulator.run(*entry);
}

TEST(StaticAreaImage, EveryPlacedTileRunsFromItsImageAlone) {
    // A small 16-tile, 2-layer model, planned with its layer template region so that templates and
    // run tables appear in the static area.
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    vek_runtime::PlacementRoadOptions options;
    options.template_regions = {layer_template_region(*built)};
    // Each tile runs its program twice, so the expected trace below is the lowered trace repeated
    // twice.
    options.invocations = 2;
    options.threads = 2;
    const auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    // Ensures at least one tile really uses templates and run tables; without them both emulators
    // would hold the same plain plan words and the comparison would prove little.
    ASSERT_TRUE(std::ranges::any_of(placed->tiles, [](const auto& tile) {
        return !tile.static_area.templates.empty() && !tile.static_area.runs.empty();
    }));

    for (const auto& tile : placed->tiles) {
        SCOPED_TRACE(::testing::Message() << "tile " << tile.tile);
        // The image must reach exactly the area's end, so it covers every byte placed code can
        // read from the static area.
        const auto image = vek_runtime::static_area_image(tile.static_area, tile.symbols);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->end(), tile.static_area.end);

        vek_runtime::emulation::TileEmulator from_image(tile.symbols);
        // This emulator receives only the image bytes at the image base.
        from_image.write_bytes(image->base, image->bytes);
        // Registration only: the plan words come from the image.
        for (const auto& program : tile.static_area.plan_programs) {
            // The address is registered with empty words, so any plan word the run reads must come
            // from the bytes written above.
            from_image.add_plan(program.address, {});
        }
        const auto run = run_tile(tile, from_image);
        ASSERT_TRUE(run) << run.error().message;

        // Reference emulator: plan words, template data and run tables are each added through
        // their own call, with no image.
        vek_runtime::emulation::TileEmulator laid(tile.symbols);
        for (const auto& program : tile.static_area.plan_programs) {
            laid.add_plan(program.address, program.words);
        }
        for (const auto& plan : tile.static_area.templates) {
            ASSERT_TRUE(laid.add_template_data(plan));
        }
        for (const auto& run_table : tile.static_area.runs) {
            laid.add_run_table(run_table);
        }
        const auto reference = run_tile(tile, laid);
        ASSERT_TRUE(reference) << reference.error().message;
        // first_difference yields "equal" when the two event lists match, so any divergence shows
        // up as a readable message.
        EXPECT_EQ(vek_runtime::emulation::first_difference(run->events, reference->events),
                  "equal");

        // The lowered trace of the tile's program with its plan addresses is what one invocation
        // should produce.
        const auto once = vek_runtime::emulation::lowered_trace(placed->programs[tile.tile],
                                                                tile.static_area.plan_addresses);
        std::vector<vek_runtime::emulation::EmulatedEvent> expected;
        for (u32 i = 0; i < options.invocations; ++i) {
            expected.insert(expected.end(), once.begin(), once.end());
        }
        // The run, laid against the repeated trace by step_events, must match that trace event for
        // event.
        EXPECT_EQ(vek_runtime::emulation::first_difference(
                      vek_runtime::emulation::step_events(*run, expected), expected),
                  "equal");
    }
}

}  // namespace
}  // namespace vek_models
