/*
 * Chooses the blocking of blocked GEMMs and groups attention kernel variants, working from the
 * arguments alone with no shared state. The width chooser either checks a requested width or tries
 * 32, 64 and 128 against the transfer size and the balance of blocks over tiles. The row-block
 * helper tells whether the input layout pins the row blocking, and the grouper merges variants
 * greedily in input order.
 */
#include "vek/runtime/siglip/gemm_blocking.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vek/exchange/exchange_error.hpp"
#include "vek/support/assert.hpp"

namespace vek_runtime::siglip {

bool SiglipEncoderPrecision::has_same_execution_shape(const SiglipEncoderPrecision& a,
                                                      const SiglipEncoderPrecision& b) {
    // Compares only the held alternative, so F143Native layers with different activation scales
    // still match.
    auto same = [](const SiglipLinearPrecision& x, const SiglipLinearPrecision& y) {
        return x.value.index() == y.value.index();
    };
    return same(a.qkv, b.qkv) && same(a.attention_output, b.attention_output) &&
           same(a.mlp_up, b.mlp_up) && same(a.mlp_down, b.mlp_down);
}

std::expected<u16, RuntimeError> choose_gemm_output_block_columns(
    u16 rows, u16 row_block_rows, u16 inner_block_columns, u16 columns, u16 tile_count,
    const vek_compiler::GemmDataType& data_type, u16 requested) {
    // u16 * u16 * 4 cannot overflow 64 bits, so no product is lost.
    auto fits_transfer = [&](u64 width) {
        // Bytes of one block's weights (inner columns times width times element size), compared
        // against the transfer limit in bytes.
        return u64{inner_block_columns} * width * data_type.weight_element_bytes() <=
               u64{vek_exchange::MAX_TRANSFER_WORDS} * 4;
    };
    // An explicit width skips the balance search, and the columns need only divide by that width,
    // not by 64.
    if (requested != 0) {
        if ((requested != 32 && requested != 64 && requested != 128) || columns % requested != 0 ||
            !fits_transfer(requested)) {
            return std::unexpected(RuntimeError(fmt::format(
                "GEMM output block width {} must be supported, divide {}, and fit one weight "
                "transfer",
                requested, columns)));
        }
        return requested;
    }
    if (columns % 64 != 0) {
        return std::unexpected(
            RuntimeError(fmt::format("GEMM output columns {} are not divisible by 64", columns)));
    }
    // Checked only on the automatic path, since an explicit width never uses the row or tile
    // counts.
    VEK_INVARIANT(row_block_rows > 0 && tile_count > 0,
                  "GEMM blocking needs a non-empty row block and at least one tile");
    // Rounded up: 4096 rows in blocks of 18 make 228 row blocks.
    const u64 row_blocks = (u64{rows} + row_block_rows - 1) / row_block_rows;
    struct Shape {
        u64 blocks;
        u64 rounds;
        bool balanced;
    };
    // With one row block and 40 tiles, width 64 gives 18 blocks in 1 round and 72 < 120, so it is
    // unbalanced; width 32 gives 36 blocks and 144 >= 120, so it is balanced.
    auto shape_of = [&](u64 width) {
        const u64 blocks = columns / width * row_blocks;
        const u64 rounds = (blocks + tile_count - 1) / tile_count;
        // The last round keeps at least three quarters of the tiles busy on average.
        return Shape{blocks, rounds, 4 * blocks >= 3 * rounds * tile_count};
    };
    // 64 is both the starting choice and the limit on rounds, and it is returned when no width
    // qualifies, even if it is too large for a transfer.
    u16 best_width = 64;
    Shape best = shape_of(64);
    const u64 rounds_at_64 = best.rounds;
    for (u16 width : {32, 64, 128}) {
        if (columns % width != 0 || !fits_transfer(width)) {
            continue;
        }
        const Shape s = shape_of(width);
        if (!s.balanced || s.rounds > rounds_at_64) {
            continue;
        }
        // Any balanced candidate replaces an unbalanced start; otherwise a candidate needs fewer
        // rounds, or as many rounds with more blocks. For example, 4104 blocks on 1026 tiles take
        // 4 rounds at 64, while 128 makes 2052 blocks in 2 rounds.
        if (best.balanced &&
            !(s.rounds < best.rounds || (s.rounds == best.rounds && s.blocks > best.blocks))) {
            continue;
        }
        best_width = width;
        best = s;
    }
    return best_width;
}

std::optional<u16> fixed_input_gemm_row_block(u16 requested_rows, bool automatic_row_blocks,
                                              u16 input_row_block_rows,
                                              const vek_compiler::GemmDataType& data_type) {
    // A request wins; otherwise F8F143 data or disabled automatic blocking pin the input's row
    // block, and none leaves the row block free.
    if (requested_rows != 0) {
        return requested_rows;
    }
    if (std::holds_alternative<vek_compiler::GemmDataType::F8F143>(data_type.value) ||
        !automatic_row_blocks) {
        return input_row_block_rows;
    }
    return std::nullopt;
}

std::vector<std::vector<AttentionKernelVariant>> group_attention_kernel_variants(
    std::span<const AttentionKernelVariant> variants) {
    std::vector<std::vector<AttentionKernelVariant>> groups;
    for (const AttentionKernelVariant& v : variants) {
        // The sets are rebuilt from v and the group's members on every check: {9,18,85,92}
        // followed by {12,12,85,92} gives query rows {9,12,18}, which is three, so the second
        // variant starts a new group.
        auto joins = [&](const std::vector<AttentionKernelVariant>& group) {
            std::set<u16> query{v.small_query_rows, v.large_query_rows};
            std::set<u16> key{v.small_key_rows, v.large_key_rows};
            for (const auto& m : group) {
                query.insert({m.small_query_rows, m.large_query_rows});
                key.insert({m.small_key_rows, m.large_key_rows});
            }
            return query.size() <= 2 && key.size() <= 2;
        };
        // The first fitting group wins, so input order matters, and an exact duplicate of a member
        // is not added again.
        auto group = std::ranges::find_if(groups, joins);
        if (group == groups.end()) {
            groups.push_back({v});
        } else if (std::ranges::find(*group, v) == group->end()) {
            group->push_back(v);
        }
    }
    return groups;
}

}  // namespace vek_runtime::siglip
