#pragma once

#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vek/compiler/kernel.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime::siglip {

using namespace vek;

// How one linear layer of the encoder computes.
struct SiglipLinearPrecision {
    struct F16 {
        friend bool operator==(const F16&, const F16&) = default;
    };
    // Eight-bit weights widened to f16 before the product.
    struct F143Expanded {
        friend bool operator==(const F143Expanded&, const F143Expanded&) = default;
    };
    // Eight-bit weights and activations; the activation scale is per-instance data.
    struct F143Native {
        i8 activation_scale = 0;
        friend bool operator==(const F143Native&, const F143Native&) = default;
    };

    std::variant<F16, F143Expanded, F143Native> value;

    static SiglipLinearPrecision f16() { return {F16{}}; }
    static SiglipLinearPrecision f143_expanded() { return {F143Expanded{}}; }
    static SiglipLinearPrecision f143_native(i8 activation_scale) {
        return {F143Native{activation_scale}};
    }
    friend bool operator==(const SiglipLinearPrecision&, const SiglipLinearPrecision&) = default;
};

struct SiglipEncoderPrecision {
    SiglipLinearPrecision qkv;
    SiglipLinearPrecision attention_output;
    SiglipLinearPrecision mlp_up;
    SiglipLinearPrecision mlp_down;

    // True when both compile to the same kernels: every layer has the same precision variant.
    static bool has_same_execution_shape(const SiglipEncoderPrecision& a,
                                         const SiglipEncoderPrecision& b);
    friend bool operator==(const SiglipEncoderPrecision&, const SiglipEncoderPrecision&) = default;
};

// Row counts of the query and key blocks one attention kernel handles.
struct AttentionKernelVariant {
    u16 small_query_rows = 0;
    u16 large_query_rows = 0;
    u16 small_key_rows = 0;
    u16 large_key_rows = 0;
    friend bool operator==(const AttentionKernelVariant&, const AttentionKernelVariant&) = default;
};

// The output block width of a blocked GEMM: `requested` when non-zero (32, 64 or 128, dividing
// `columns`, with one block's weights fitting one exchange transfer), else the width that
// spreads the blocks over `tile_count` tiles in the fewest well-balanced rounds.
std::expected<u16, RuntimeError> choose_gemm_output_block_columns(
    u16 rows, u16 row_block_rows, u16 inner_block_columns, u16 columns, u16 tile_count,
    const vek_compiler::GemmDataType& data_type, u16 requested);

// The row blocking of a GEMM whose input layout is fixed; none when it may be chosen freely.
std::optional<u16> fixed_input_gemm_row_block(u16 requested_rows, bool automatic_row_blocks,
                                              u16 input_row_block_rows,
                                              const vek_compiler::GemmDataType& data_type);

// Variants that together use at most two query and two key row counts share one kernel.
std::vector<std::vector<AttentionKernelVariant>> group_attention_kernel_variants(
    std::span<const AttentionKernelVariant> variants);

}  // namespace vek_runtime::siglip
