#include "vek/runtime/static_codegen/static_area.hpp"

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using namespace vek_compiler;

std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

LoweredTileStep exchange(word phase, std::vector<u32> words) {
    return LoweredExchangeStep{phase, 0,
                               std::make_shared<const std::vector<u32>>(std::move(words))};
}

LoweredTileStep idle(word phase) {
    return LoweredIdleComputeStep{OpId{0}, phase};
}

TEST(StaticArea, PlanProgramsAreSharedByContentAndKeptInsideOneElement) {
    LoweredTileProgram program;
    program.steps = {exchange(0, std::vector<u32>(4000, 1)), idle(1), exchange(2, {1, 2, 3}),
                     exchange(3, std::vector<u32>(4000, 1)), exchange(4, std::vector<u32>(100, 5))};
    const auto area = layout_static_plan_programs(program, {});
    ASSERT_TRUE(area.has_value()) << error_of(area);
    // 16000 bytes at 0x58000, 12 bytes after them; 400 more bytes would reach into the last 64
    // bytes of the element, so they start at the next one.
    EXPECT_EQ(area->plan_addresses, (std::vector<u32>{0x58000, 0x5BE80, 0x58000, 0x5C000}));
    EXPECT_EQ(area->programs.size(), 3u);
    EXPECT_EQ(area->plan_end, 0x5C000u + 400);
    EXPECT_EQ(area->data_cursor, 0x60000u);
    ASSERT_EQ(area->plan_rows.size(), 4u);
    EXPECT_EQ(area->plan_rows[1].size(), 3u);
    EXPECT_EQ(area->plan_patches, (std::vector<std::optional<StaticPlanPatch>>(4)));

    // An element holds at most 16320 bytes of plan program.
    program.steps = {exchange(0, std::vector<u32>(4080, 0))};
    EXPECT_EQ(layout_static_plan_programs(program, {}).value().plan_end, 0x58000u + 16320);
    program.steps = {exchange(0, std::vector<u32>(4081, 0))};
    program.tile = 7;
    EXPECT_EQ(error_of(layout_static_plan_programs(program, {})),
              "exchange plan program of tile 7 step 0 takes 16324 bytes, more than a memory "
              "element holds");
}

TEST(StaticArea, TemplateExchangeStepsGetOneBufferOfTheirOwn) {
    LoweredTileProgram program;
    program.steps = {exchange(0, {9, 9}),       idle(1), exchange(2, {9, 9}), idle(3),
                     exchange(4, {9, 8, 7, 6}), idle(5), exchange(6, {9, 9})};
    const std::vector<StaticTemplateRegion> regions{{"layers", {{2, 4}, {4, 6}}}};
    const auto area = layout_static_plan_programs(program, regions, 0x58001);
    ASSERT_TRUE(area.has_value()) << error_of(area);
    // Steps outside the template share one copy; the template's buffer is as long as its
    // longest instance and starts with the first instance's program.
    EXPECT_EQ(area->plan_addresses, (std::vector<u32>{0x58004, 0x5800C, 0x5800C, 0x58004}));
    ASSERT_EQ(area->programs.size(), 2u);
    EXPECT_EQ(area->programs[1].address, 0x5800Cu);
    EXPECT_EQ(area->programs[1].words, (std::vector<u32>{9, 9, 0, 0}));
    EXPECT_EQ(area->plan_end, 0x5801Cu);

    // The layout feeds template planning directly.
    const auto planned =
        plan_static_templates(program, area->plan_addresses, area->plan_rows, area->plan_patches,
                              regions, nullptr, area->data_cursor, false);
    ASSERT_TRUE(planned.has_value()) << error_of(planned);
    const auto& step = std::get<StaticTemplateStep::Exchange>(planned->plans[0].steps[0].step);
    EXPECT_EQ(step.plan_address, TemplateValue::constant(0x5800C));
    EXPECT_EQ(step.plan_words.size(), 3u);

    const std::vector<StaticTemplateRegion> broken{{"layers", {{2, 2}}}};
    EXPECT_EQ(error_of(layout_static_plan_programs(program, broken)),
              "static template phase range is empty");
}

}  // namespace
}  // namespace vek_runtime::static_codegen
