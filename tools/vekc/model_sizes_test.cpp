// The built-in model on every card size: sizes derived from the tile and layer count, compiled
// through the whole road as `vekc compile` does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "compile.hpp"
#include "vek/models/siglip_model.hpp"

namespace vekc {
namespace {

using vek::u16;
using vek::u32;

struct Card {
    u16 tiles;
    std::vector<u32> layers;
};

void expect_compiles(u16 tiles, u32 layers) {
    SCOPED_TRACE(fmt::format("{} tiles, {} layers", tiles, layers));
    vek_models::SiglipConfig requested;
    requested.tiles = tiles;
    requested.layers = layers;
    auto config = vek_models::fit_siglip_config(requested);
    ASSERT_TRUE(config.has_value()) << config.error();
    const vek_models::SiglipConfig defaults;
    EXPECT_EQ(config->tiles, tiles);
    EXPECT_EQ(config->layers, layers);
    EXPECT_LE(config->hidden, defaults.hidden);
    EXPECT_LE(config->tokens, defaults.tokens);
    CompileOptions options;
    options.model = *config;
    auto summary = compile(options);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_NE(summary->find(fmt::format("hidden {}, {} tiles)", config->hidden, tiles)),
              std::string::npos)
        << *summary;
}

// The smallest cards, each with one and two layers and with the most layers it holds.
TEST(ModelSizes, SmallCardsCompileUpToTheirLargestLayerCount) {
    for (const Card& card : std::vector<Card>{{vek_models::MIN_SIGLIP_TILES, {1}},
                                              {4, {1, 2, 3}},
                                              {8, {1, 2, 7}},
                                              {9, {1, 2, 8}},
                                              {16, {1, 2, 15}},
                                              {31, {1, 2, 27}}}) {
        for (u32 layers : card.layers) {
            expect_compiles(card.tiles, layers);
        }
    }
}

// Long: every card size up to the full one, each with one and two layers, several with more.
TEST(ModelSizes, EveryCardUpToTheDefaultModelsCompiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the large cards run in the optimised build only";
#endif
    for (const Card& card : std::vector<Card>{{64, {1, 2, 27, 60}},
                                              {100, {1, 2}},
                                              {128, {1, 2, 9}},
                                              {256, {1, 2, 27}},
                                              {368, {1, 2}},
                                              {512, {1, 2}},
                                              {736, {1, 2}},
                                              {1024, {1, 2}},
                                              {1471, {1, 2}},
                                              {1472, {1, 2}}}) {
        for (u32 layers : card.layers) {
            expect_compiles(card.tiles, layers);
        }
    }
}

}  // namespace
}  // namespace vekc
