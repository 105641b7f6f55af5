/*
 * Checks the blocking helpers against hand-worked cases: automatic and explicit GEMM output
 * widths, when the input row block is pinned, greedy grouping of attention variants, and a
 * precision comparison that ignores activation scales.
 */
#include "vek/runtime/siglip/gemm_blocking.hpp"

#include <gtest/gtest.h>

namespace vek_runtime::siglip {
namespace {

using vek_compiler::GemmDataType;

// F16 weights take two bytes each, as the first width case counts them.
const GemmDataType F16{GemmDataType::F16{}};
const GemmDataType F8_WEIGHTS{GemmDataType::F16F8Weights{-3}};
const GemmDataType F8F143{GemmDataType::F8F143{1, -2}};

struct WidthCase {
    u16 rows, row_block_rows, inner_block_columns, columns, tile_count;
    GemmDataType data_type;
    u16 expected;
};

TEST(GemmBlocking, AutomaticWidthFitsTransfersAndBalancesRounds) {
    // In the first case, 4096 rows give 228 row blocks, so width 64 makes 4104 blocks in 3
    // balanced rounds on 1472 tiles, while 32 makes 8208 blocks in 6 rounds (more than 64 needs),
    // so 64 stays.
    const WidthCase cases[] = {
        // 128 x 64 x 2 bytes fit one transfer, 128-wide blocks would need 32768.
        {4096, 18, 128, 1152, 1472, F16, 64},
        // Eight-bit weights fit 128-wide blocks, which halve the rounds and stay balanced.
        {4096, 18, 128, 1152, 1026, F8_WEIGHTS, 128},
        // Too few 64-wide blocks to keep the tiles busy; 32 fills one round.
        {18, 18, 128, 1152, 40, F16, 32},
        // 32 would balance but needs more rounds than 64.
        {18, 18, 128, 1152, 13, F16, 64},
        // 64 is the start even when nothing fits a transfer.
        {4096, 18, 512, 1152, 1472, F16, 64},
    };
    // In the one-row-block cases, width 64 makes 18 blocks: on 40 tiles they fill too little, and
    // 32 fills the single round; on 13 tiles, 32 needs 3 rounds against 64's 2.
    for (const auto& c : cases) {
        // A request of 0 runs the automatic search.
        auto width =
            choose_gemm_output_block_columns(c.rows, c.row_block_rows, c.inner_block_columns,
                                             c.columns, c.tile_count, c.data_type, 0);
        ASSERT_TRUE(width.has_value()) << width.error().to_string();
        EXPECT_EQ(*width, c.expected) << c.rows << " rows on " << c.tile_count << " tiles";
    }
}

TEST(GemmBlocking, ExplicitWidthMustBeSupportedDivideAndFit) {
    // Explicit widths skip the balance test: 32 is accepted here although the search picks 64 for
    // this shape.
    EXPECT_EQ(choose_gemm_output_block_columns(4096, 18, 128, 1152, 1472, F16, 32), 32);
    EXPECT_EQ(choose_gemm_output_block_columns(4096, 18, 128, 1152, 1472, F8F143, 128), 128);
    struct Bad {
        u16 columns;
        GemmDataType data_type;
        u16 requested;
    };
    // Each bad request breaks one rule: F16 at 128 is too large for a transfer, 96 is unsupported,
    // 1216 is not a multiple of 128, and 1000 is not a multiple of 64. All four share one message.
    for (const auto& [columns, data_type, requested] :
         {Bad{1152, F16, 128}, Bad{1152, F16, 96}, Bad{1216, F8F143, 128}, Bad{1000, F16, 64}}) {
        auto width =
            choose_gemm_output_block_columns(4096, 18, 128, columns, 1472, data_type, requested);
        ASSERT_FALSE(width.has_value());
        EXPECT_EQ(width.error().to_string(),
                  fmt::format("GEMM output block width {} must be supported, divide {}, and fit "
                              "one weight transfer",
                              requested, columns));
    }
    // Without a request, the columns must divide by 64 before any width is tried.
    auto automatic = choose_gemm_output_block_columns(4096, 18, 128, 1000, 1472, F16, 0);
    ASSERT_FALSE(automatic.has_value());
    EXPECT_EQ(automatic.error().to_string(), "GEMM output columns 1000 are not divisible by 64");
}

TEST(GemmBlocking, FixedInputRowBlock) {
    for (const auto& type : {F16, F8_WEIGHTS, F8F143}) {
        EXPECT_EQ(fixed_input_gemm_row_block(54, true, 18, type), 54);
        EXPECT_EQ(fixed_input_gemm_row_block(0, false, 18, type), 18);
    }
    // With automatic blocking on, only F8F143 pins the input row block.
    EXPECT_EQ(fixed_input_gemm_row_block(0, true, 18, F8F143), 18);
    EXPECT_EQ(fixed_input_gemm_row_block(0, true, 18, F16), std::nullopt);
    EXPECT_EQ(fixed_input_gemm_row_block(0, true, 18, F8_WEIGHTS), std::nullopt);
}

TEST(GemmBlocking, AttentionVariantsGroupByAtMostTwoQueryAndKeyRowCounts) {
    using V = AttentionKernelVariant;
    // The second variant adds query count 12 to 9 and 18, so it opens a group; the third repeats
    // the first and is dropped.
    const V variants[] = {{9, 18, 85, 92}, {12, 12, 85, 92}, {9, 18, 85, 92}};
    const std::vector<std::vector<V>> expected{{{9, 18, 85, 92}}, {{12, 12, 85, 92}}};
    EXPECT_EQ(group_attention_kernel_variants(variants), expected);

    // A later variant joins the first group that still allows it.
    const V more[] = {
        {9, 18, 85, 92}, {12, 12, 85, 92}, {9, 9, 92, 85}, {12, 18, 85, 85}, {9, 18, 85, 100}};
    // {9,9,92,85} joins the first group. {12,18,85,85} fails the first group (queries 9, 12, 18)
    // but fits the second. Key count 100 fits neither group and opens a third.
    const std::vector<std::vector<V>> grouped{{{9, 18, 85, 92}, {9, 9, 92, 85}},
                                              {{12, 12, 85, 92}, {12, 18, 85, 85}},
                                              {{9, 18, 85, 100}}};
    EXPECT_EQ(group_attention_kernel_variants(more), grouped);
    EXPECT_TRUE(group_attention_kernel_variants({}).empty());
}

TEST(Precision, ExecutionShapeIgnoresActivationScales) {
    using P = SiglipLinearPrecision;
    const SiglipEncoderPrecision a{P::f143_native(-6), P::f143_native(-6), P::f143_native(-6),
                                   P::f143_native(-6)};
    SiglipEncoderPrecision b{P::f143_native(1), P::f143_native(1), P::f143_native(1),
                             P::f143_native(1)};
    EXPECT_TRUE(SiglipEncoderPrecision::has_same_execution_shape(a, b));
    EXPECT_NE(a, b);
    // Changing the variant of any one layer breaks the match.
    b.qkv = P::f143_expanded();
    EXPECT_FALSE(SiglipEncoderPrecision::has_same_execution_shape(a, b));
    SiglipEncoderPrecision c = a;
    c.mlp_down = P::f16();
    EXPECT_FALSE(SiglipEncoderPrecision::has_same_execution_shape(a, c));
}

}  // namespace
}  // namespace vek_runtime::siglip
