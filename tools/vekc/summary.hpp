#pragma once
// Figures of one compile, for people (stdout) and for tools (summary.json).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vek/support/int.hpp"

namespace vekc {

// min / median / max of per-tile figures.
struct Spread {
    vek::u64 min = 0;
    vek::u64 median = 0;
    vek::u64 max = 0;
};
Spread spread(std::vector<vek::u64> values);
std::string min_median_max(std::vector<vek::u64> values);

struct Summary {
    std::string input;
    vek::u64 tiles = 0;
    vek::u64 phases = 0;
    vek::u64 exchange_phases = 0;
    vek::u64 allocations = 0;
    vek::u64 kernel_commands = 0;
    vek::u64 transfers = 0;
    std::optional<vek::u64> exchange_launches;
    std::optional<vek::u64> phase_cache_hits;
    std::optional<vek::u64> phase_cache_misses;
    vek::u64 templates = 0;
    vek::u64 templated_tiles = 0;
    vek::u64 compact_runs = 0;
    Spread code_bytes;
    Spread static_area_bytes;
    vek::u64 runtime_end = 0;
    vek::u64 rounds = 0;
    vek::u64 normalized_allocations = 0;
    vek::u64 moved_allocations = 0;
    Spread peak_sram_bytes;
    // Host phases of weights, inputs and outputs.
    vek::u64 host_phases[3] = {0, 0, 0};
    std::string profile;
    vek::u64 profiled_tiles = 0;
    // Wall seconds per stage, in order; the road's inner stages are indented by name.
    std::vector<std::pair<std::string, double>> stages;
    double total_seconds = 0;
    vek::u64 peak_rss_bytes = 0;
};

std::string summary_text(const Summary& summary);
// The figures of the result: the same for the same graph and options.
std::string summary_json(const Summary& summary);
// Where the time went: input, stages, total and peak memory.
std::string timings_json(const Summary& summary);

}  // namespace vekc
