#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "vek/exchange/topology.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_models {

using namespace vek;

// Sizes of a transformer vision encoder and the card it is scheduled on. Activations are f16;
// weights have `weight_bytes` per element (1: eight-bit, 2: f16).
struct SiglipConfig {
    u32 layers = 27;
    u32 tokens = 729;
    u32 hidden = 1152;
    // Padded up to a multiple of 64 for column blocking.
    u32 mlp = 4304;
    u32 heads = 16;
    u16 tiles = 1472;
    u32 weight_bytes = 1;
    // Token rows per activation row block; one block per row tile.
    u32 rows_per_block = 9;
    // Places two resident weight blocks of one tile at the same address, leaving the provisional
    // placement for normalisation to repair.
    bool invalid_placement = false;
    // Holds each layer's terminal residual add back and fuses it into the next layer's first
    // LayerNorm; the last layer's add is put back at its end.
    bool fuse_residual_adds = false;
    // Picks each GEMM's output block width with `choose_gemm_output_block_columns` (requesting
    // `gemm_output_block_columns`, 0 for the automatic choice) and keeps every weight slice of a
    // step within one exchange transfer. Off: 64-column blocks.
    bool choose_gemm_output_blocks = false;
    u16 gemm_output_block_columns = 0;
    // Eight-bit weights only: initial data for every weight block, F143 bytes in blocks of
    // `F143_BLOCK_VALUES` values with one scale each (see `SiglipModel::weight_block_scales`).
    bool f143_weight_data = false;
};

// Values that share one F143 scale in the model's weight data.
inline constexpr u32 F143_BLOCK_VALUES = 32;

// Phase indices [start, end).
struct PhaseRange {
    word start = 0;
    word end = 0;
    friend bool operator==(const PhaseRange&, const PhaseRange&) = default;
};

struct SiglipModel {
    vek_runtime::ExecutableGraph graph;
    vek_exchange::Topology topology;
    // One range per layer, adjacent, each starting with an exchange phase: the template regions.
    std::vector<PhaseRange> layer_phases;
    // Exchanges alternating with one identical argument-free two-input kernel, after the layers.
    PhaseRange compact_run_phases;
    word exchange_phases = 0;
    word transfers = 0;
    word commands = 0;
    // Output block width of each GEMM of a layer: qkv, attention output, MLP up, MLP down.
    std::array<u32, 4> gemm_output_block_columns{64, 64, 64, 64};
    // With `f143_weight_data`: the F143 scales of the weight initial buffers, which are the
    // last `weight_block_scales.size()` entries of `graph.initial_buffers`; one scale per
    // `F143_BLOCK_VALUES` bytes of the matching buffer.
    std::vector<std::vector<i8>> weight_block_scales;
};

// Builds the schedule deterministically. Sizes that cannot be scheduled (a per-tile budget that
// does not fit, a receive window too small for one step) are rejected with a message naming the
// shortfall. `threads` bounds the task pool (0: all cores); the model is the same for any count.
std::expected<SiglipModel, std::string> build_siglip_model(const SiglipConfig& config,
                                                           std::size_t threads = 1);

// The checks of `build_siglip_model` that need no schedule: sizes, row blocks, output block
// widths, resident weights and every GEMM's receive window, with the same messages. Cheap, so
// that sizes can be searched with it.
std::expected<void, std::string> check_siglip_fit(const SiglipConfig& config);

// A single tile holds activation rows but no weights.
inline constexpr u16 MIN_SIGLIP_TILES = 2;

// The sizes a user fixed; the others are derived by `fit_siglip_config`.
struct FixedSizes {
    bool tokens = false;
    bool hidden = false;
    bool mlp = false;
    bool heads = false;
};

// `requested` with its free sizes derived for its tile and layer count: one row block per
// 1472/81 tiles, and the largest hidden size (with MLP size and heads in the default proportions)
// that passes `check_siglip_fit`, never larger than the default model. The full card with 27
// layers keeps the default sizes. When nothing fits, the error is the smallest candidate's
// with the largest layer count that fits appended, or else the largest fitting value of the first
// fixed size (hidden, MLP, tokens, heads) with the others held.
std::expected<SiglipConfig, std::string> fit_siglip_config(const SiglipConfig& requested,
                                                           FixedSizes fixed = {});

// The template region whose instances are the model's layers.
vek_runtime::static_codegen::StaticTemplateRegion layer_template_region(const SiglipModel& model);

// Sizes shrunk with the tile count so that a few tiles hold a whole model; for tests.
SiglipConfig small_config(u16 tiles, u32 layers);

// Peak bytes of live non-alias allocations per tile, indexed by tile; tiles on at most `threads`
// threads (0: all cores).
std::vector<u32> peak_tile_memory(const vek_compiler::Schedule& schedule, std::size_t threads = 1);

}  // namespace vek_models
