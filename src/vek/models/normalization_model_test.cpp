// Normalisation on the built-in model: the variant whose resident weights collide is repaired and
// then validates.
#include <gtest/gtest.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/normalization.hpp"
#include "vek/support/log.hpp"

namespace vek_models {
namespace {

// Builds the model variant whose placement is invalid and confirms that allocation validation
// rejects it. It then normalises the provisional memory layout, requiring at least one moved
// allocation and a schedule that now validates. Captured Info logs must show one start event,
// carrying the earlier validation error text, and one end event, carrying the moved count.
TEST(NormalizationModel, TheInvalidVariantNormalizesAndThenValidates) {
    SiglipConfig config = small_config(16, 2);
    // This flag yields a schedule that validate_allocations rejects, as asserted just below.
    config.invalid_placement = true;
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    auto& graph = built->graph;
    const auto invalid = vek_compiler::validate_allocations(graph.schedule);
    ASSERT_FALSE(invalid.has_value());

    // The sink captures events at Info level while it exists, including the two normalisation
    // messages checked below.
    vek::log::CaptureSink sink(vek::log::Level::Info);
    const auto moved = vek_runtime::normalize_provisional_memory_layout(graph, built->topology, 2);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // Normalisation must move at least one allocation to repair the layout.
    EXPECT_GT(*moved, 0u);
    const auto valid = vek_compiler::validate_allocations(graph.schedule);
    EXPECT_TRUE(valid.has_value()) << valid.error().to_string();

    const auto normalizing = sink.events_with("normalizing provisional graph memory placement");
    ASSERT_EQ(normalizing.size(), 1u);
    // The start event's error field matches, character for character, the text validation gave
    // before the repair.
    EXPECT_EQ(*normalizing[0].field("error"), invalid.error().to_string());
    const auto normalized = sink.events_with("normalized provisional graph memory placement");
    ASSERT_EQ(normalized.size(), 1u);
    // The end event reports the same count that normalisation returned.
    EXPECT_EQ(*normalized[0].field("moved"), std::to_string(*moved));
}

}  // namespace
}  // namespace vek_models
