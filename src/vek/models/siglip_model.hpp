#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vek/exchange/topology.hpp"
#include "vek/runtime/executable_graph.hpp"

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
};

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
};

// Builds the schedule deterministically. Sizes that cannot be scheduled (a per-tile budget that
// does not fit, a receive window too small for one step) are rejected with a message naming the
// shortfall.
std::expected<SiglipModel, std::string> build_siglip_model(const SiglipConfig& config);

// Sizes shrunk with the tile count so that a few tiles hold a whole model; for tests.
SiglipConfig small_config(u16 tiles, u32 layers);

// Peak bytes of live non-alias allocations per tile, indexed by tile.
std::vector<u32> peak_tile_memory(const vek_compiler::Schedule& schedule);

}  // namespace vek_models
