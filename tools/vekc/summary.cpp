/*
 * Renders one compile's `Summary` three ways: an aligned text report, a JSON of the result
 * figures, and a separate JSON of timings and memory. `spread` and `min_median_max` reduce
 * per-tile lists to min / median / max. The text and figures JSON share the same optional-field
 * rule: the phase cache lines appear only when `exchange_launches` is set. Timing fields (stages,
 * total seconds, peak RSS) and the input name stay out of `summary_json` and go only to
 * `summary_text` and `timings_json`.
 */
#include "summary.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vekc {

// Takes the values by copy and sorts them. The median is the upper middle for even counts: {1, 2,
// 3, 4} gives index 2 → 3. An empty list yields all zeros.
Spread spread(std::vector<vek::u64> values) {
    if (values.empty()) {
        return {};
    }
    std::ranges::sort(values);
    return {values.front(), values[values.size() / 2], values.back()};
}

std::string min_median_max(std::vector<vek::u64> values) {
    // Empty input prints "-", whereas a zero `Spread` through `format_spread` would print "0 / 0 /
    // 0".
    if (values.empty()) {
        return "-";
    }
    const Spread s = spread(std::move(values));
    return fmt::format("{} / {} / {}", s.min, s.median, s.max);
}

namespace {

std::string format_spread(const Spread& s) {
    return fmt::format("{} / {} / {}", s.min, s.median, s.max);
}

nlohmann::json spread_json(const Spread& s) {
    return {{"min", s.min}, {"median", s.median}, {"max", s.max}};
}

}  // namespace

std::string summary_text(const Summary& s) {
    std::string out = fmt::format("vekc: compiled {}\n", s.input);
    // Names are padded to 30 columns after a two-space indent. Stage rows below use a four-space
    // indent with 28 columns, so every value starts at column 32.
    const auto line = [&](std::string_view name, const std::string& value) {
        out += fmt::format("  {:<30}{}\n", name, value);
    };
    line("tiles", fmt::format("{}", s.tiles));
    line("phases", fmt::format("{} ({} exchange)", s.phases, s.exchange_phases));
    line("allocations", fmt::format("{}", s.allocations));
    line("kernel commands", fmt::format("{}", s.kernel_commands));
    line("transfers", fmt::format("{}", s.transfers));
    // The cache hits and misses lines are tied to exchange launches, and a missing count prints as
    // 0.
    if (s.exchange_launches) {
        line("exchange launches", fmt::format("{}", *s.exchange_launches));
        line("phase cache", fmt::format("{} hits / {} misses", s.phase_cache_hits.value_or(0),
                                        s.phase_cache_misses.value_or(0)));
    }
    line("templates", fmt::format("{} on {} tiles", s.templates, s.templated_tiles));
    line("compact runs", fmt::format("{}", s.compact_runs));
    // Only the first spread line carries the legend; the later spread lines use the same order.
    line("code bytes per tile", format_spread(s.code_bytes) + "  (min / median / max)");
    line("static area bytes per tile", format_spread(s.static_area_bytes));
    line("runtime end",
         fmt::format("0x{:x} after {} round{}", s.runtime_end, s.rounds, s.rounds == 1 ? "" : "s"));
    line("moved allocations",
         fmt::format("{} (+ {} normalised)", s.moved_allocations, s.normalized_allocations));
    line("peak SRAM bytes per tile", format_spread(s.peak_sram_bytes));
    line("host phases", fmt::format("{} weights / {} inputs / {} outputs", s.host_phases[0],
                                    s.host_phases[1], s.host_phases[2]));
    // The tile count is appended only when some tile was profiled; otherwise the profile text
    // stands alone.
    line("profile", s.profiled_tiles > 0
                        ? fmt::format("{} on {} tiles", s.profile, s.profiled_tiles)
                        : s.profile);
    out += "  stages (seconds):\n";
    for (const auto& [name, seconds] : s.stages) {
        out += fmt::format("    {:<28}{:8.3f}\n", name, seconds);
    }
    out += fmt::format("    {:<28}{:8.3f}\n", "total", s.total_seconds);
    // Bytes divided by 2^30 give GiB with two decimals.
    line("peak resident memory", fmt::format("{:.2f} GiB", s.peak_rss_bytes / double(1u << 30)));
    return out;
}

std::string summary_json(const Summary& s) {
    // `ordered_json` keeps insertion order, so keys appear as written here rather than sorted.
    nlohmann::ordered_json j;
    j["tiles"] = s.tiles;
    j["phases"] = s.phases;
    j["exchange_phases"] = s.exchange_phases;
    j["allocations"] = s.allocations;
    j["kernel_commands"] = s.kernel_commands;
    j["transfers"] = s.transfers;
    if (s.exchange_launches) {
        j["exchange_launches"] = *s.exchange_launches;
        j["phase_cache_hits"] = s.phase_cache_hits.value_or(0);
        j["phase_cache_misses"] = s.phase_cache_misses.value_or(0);
    }
    j["templates"] = s.templates;
    j["templated_tiles"] = s.templated_tiles;
    j["compact_runs"] = s.compact_runs;
    j["code_bytes_per_tile"] = spread_json(s.code_bytes);
    j["static_area_bytes_per_tile"] = spread_json(s.static_area_bytes);
    j["runtime_end"] = s.runtime_end;
    j["rounds"] = s.rounds;
    j["moved_allocations"] = s.moved_allocations;
    j["normalized_allocations"] = s.normalized_allocations;
    j["peak_sram_bytes_per_tile"] = spread_json(s.peak_sram_bytes);
    j["host_phases"] = {
        {"weights", s.host_phases[0]}, {"inputs", s.host_phases[1]}, {"outputs", s.host_phases[2]}};
    // Only result figures are written; timings and the input name are left out so this text
    // depends on the compiled result alone.
    j["profile"] = s.profile;
    j["profiled_tiles"] = s.profiled_tiles;
    return j.dump(2) + "\n";
}

std::string timings_json(const Summary& s) {
    nlohmann::ordered_json j;
    j["input"] = s.input;
    nlohmann::ordered_json stages = nlohmann::ordered_json::array();
    for (const auto& [name, seconds] : s.stages) {
        // An array of objects keeps the stage order from `s.stages`, which a name-keyed object
        // would not.
        stages.push_back({{"name", name}, {"seconds", seconds}});
    }
    j["stages"] = std::move(stages);
    j["total_seconds"] = s.total_seconds;
    j["peak_rss_bytes"] = s.peak_rss_bytes;
    return j.dump(2) + "\n";
}

}  // namespace vekc
