// Template planning on the built-in model: one template whose instances are the layers, on every
// tile, with the plan programs laid out in the static area.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_models {
namespace {

using namespace vek_runtime::static_codegen;

// Per-tile sizes printed by the test: record width in words, shared words, and patch bytes
// including the record table.
struct TileFigures {
    word record_words = 0;
    word shared_words = 0;
    word patch_bytes = 0;
};

// Plans the layer template on every tile of a small model; fails the test on any error.
constexpr u16 TILES = 32;

// Builds a TILES-tile model with the given layer count, lowers its tile programs, and for each
// tile lays out the plan programs and then plans the layer template from the data cursor onward.
// Any failure is recorded as a test failure and returns an empty vector, which the caller's size
// check then also reports.
std::vector<TileFigures> plan_layers(u32 layers) {
    auto built = build_siglip_model(small_config(TILES, layers));
    EXPECT_TRUE(built.has_value()) << built.error();
    if (!built) {
        return {};
    }
    auto programs =
        vek_compiler::lower_tile_programs_for_codegen(built->graph.schedule, built->topology);
    EXPECT_TRUE(programs.has_value()) << programs.error().to_string();
    if (!programs) {
        return {};
    }
    const std::vector<StaticTemplateRegion> regions{vek_models::layer_template_region(*built)};
    std::vector<TileFigures> figures;
    for (const auto& program : *programs) {
        auto area = layout_static_plan_programs(program, regions);
        EXPECT_TRUE(area.has_value()) << "tile " << program.tile << ": " << area.error().message;
        if (!area) {
            return {};
        }
        auto planned =
            plan_static_templates(program, area->plan_addresses, area->plan_rows,
                                  area->plan_patches, regions, nullptr, area->data_cursor, true);
        EXPECT_TRUE(planned.has_value())
            << "tile " << program.tile << ": " << planned.error().message;
        if (!planned) {
            return {};
        }
        // The only region passed is the layer template, so plan 0 is that template; it has one
        // instance per layer.
        const auto& plan = planned->plans.at(0);
        EXPECT_EQ(plan.instance_steps.size(), layers);
        // Records are placed at or after the data cursor, so they never overlap the plan programs
        // laid out before them.
        EXPECT_GE(plan.record_addresses[0], area->data_cursor);
        // Every record slot is a column whose instances really differ, and no column twice.
        std::vector<RecordColumn> columns(plan.records[0].size());
        // Transposes the records into columns: with 2 layers and records [[a, b], [a2, b2]], the
        // columns are [a, a2] and [b, b2].
        for (const auto& row : plan.records) {
            for (word slot = 0; slot < row.size(); ++slot) {
                columns[slot].push_back(row[slot]);
            }
        }
        // A column whose entries all equal its first would be the same in every instance and
        // belongs in shared data, not in the records.
        for (const auto& column : columns) {
            EXPECT_TRUE(std::any_of(column.begin(), column.end(),
                                    [&](const auto& w) { return !(w == column[0]); }));
        }
        // Sorts the columns so equal ones become neighbours: entries compare first by kind index,
        // then by value when both carry a value.
        std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
                    return x.kind_index() != y.kind_index()
                               ? x.kind_index() < y.kind_index()
                               : x.as_value() && y.as_value() && *x.as_value() < *y.as_value();
                });
        });
        // adjacent_find compares neighbouring columns with ==, so it finds a column that appears
        // twice.
        EXPECT_EQ(std::adjacent_find(columns.begin(), columns.end()), columns.end())
            << "tile " << program.tile;
        // One record word per differing operand at most: far fewer than the operands of a layer.
        word operands = 0;
        // Upper bound on differing operands: each compute step counts its operands plus one, each
        // exchange step its plan words plus four.
        for (const auto& step : plan.steps) {
            if (const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step.step)) {
                operands += compute->operands.size() + 1;
            } else if (const auto* exchange =
                           std::get_if<StaticTemplateStep::Exchange>(&step.step)) {
                operands += exchange->plan_words.size() + 4;
            }
        }
        EXPECT_LE(plan.records[0].size(), operands);
        // Patch bytes are the bytes from the first record's secondary address to the planning
        // cursor, minus 4 per record word past record_split. With cursor 0x1100, secondary address
        // 0x1000, 10 record words and split 6, that is 0x100 - 16 = 240.
        figures.push_back(TileFigures{plan.records[0].size(), plan.shared.size(),
                                      planned->cursor - plan.record_secondary_addresses[0] -
                                          4 * (plan.records[0].size() - plan.record_split)});
    }
    return figures;
}

// Sorts its own copy and prints the minimum, the element at index size / 2 as median (the upper
// middle for even counts), and the maximum; it reads front and back, so values must not be empty.
void report(const char* what, std::vector<word> values) {
    std::sort(values.begin(), values.end());
    std::printf("%s min %zu median %zu max %zu\n", what, values.front(), values[values.size() / 2],
                values.back());
}

TEST(TemplateModel, LayerTemplatePlansOnEveryTileWithRecordsOfDifferingColumnsOnly) {
    // The same checks for 2 and 3 layers, so instance counts other than two are covered too.
    for (const u32 layers : {2u, 3u}) {
        const auto figures = plan_layers(layers);
        // TILES entries means every tile planned without taking an early empty return.
        ASSERT_EQ(figures.size(), TILES);
        std::vector<word> records, shared, patches;
        for (const auto& f : figures) {
            records.push_back(f.record_words);
            shared.push_back(f.shared_words);
            patches.push_back(f.patch_bytes);
        }
        std::printf("%u layers, %u tiles, cyclic:\n", layers, TILES);
        report("  record words", records);
        report("  shared words", shared);
        report("  patch bytes (with table)", patches);
    }
}

}  // namespace
}  // namespace vek_models
