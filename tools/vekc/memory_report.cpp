/*
 * Turns a runtime memory failure into a note and a page. tile_failure matches the failure's
 * allocation indices to regions of the allocator's memory profile for the failing tile, and the
 * note, page and report functions all read the TileFailure it returns. The note finds the peak by
 * sweeping region start and end events, counting only bytes inside the arena ranges, then lists
 * what is live there. The page reuses that note as its caption and marks the request, blockers and
 * arenas on the tile's memory map. Blockers must be sorted and unique before the note runs, since
 * it looks them up with binary_search; tile_failure makes them so.
 */
#include "memory_report.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "files.hpp"
#include "memory_html.hpp"
#include "vek/runtime/memory_profile.hpp"

namespace vekc {

using namespace vek;
using vek_package::memory_profile::MemoryProfile;
using vek_package::memory_profile::MemoryRegion;

namespace {

// The region the profile made of an allocation.
std::optional<word> region_of(const TileFailure& failure, const vek_compiler::Allocation& a) {
    const auto& regions = failure.tile.regions;
    // Returns the index into tile.regions, which is what request and blockers hold; the first
    // region equal on tensor, address, size and both lifetime bounds wins, and nullopt means no
    // region matched all five.
    for (word i = 0; i < regions.size(); ++i) {
        const MemoryRegion& r = regions[i];
        if (r.tensor == a.tensor.value && r.address == a.address && r.size == a.size &&
            r.live_from == a.live_from && r.live_until == a.live_until) {
            return i;
        }
    }
    return std::nullopt;
}

bool owns_bytes(const MemoryRegion& r) {
    // An alias views its source's bytes; counting it would count them twice.
    return r.category != "home_alias" && r.size != 0;
}

// Regions that live to the end carry live_until == ALL_ONES; clamping gives the sweep a finite
// end, e.g. [0, ALL_ONES) with 4 phases becomes [0, 4).
word until(const MemoryRegion& r, word phases) {
    return std::min(r.live_until, phases);
}

// Sums the overlap with each half-open arena range, so storage across an arena edge counts only
// its inside part: 0x20 bytes at 0x6fff0 against 0x60000..0x70000 gives 0x70000 - 0x6fff0 = 16
// bytes.
u64 bytes_in(const MemoryRegion& r, std::span<const vek_runtime::AddressRange> arenas) {
    const u64 start = r.address;
    const u64 end = start + r.size;
    u64 total = 0;
    for (const auto& [s, e] : arenas) {
        const u64 lo = std::max<u64>(start, s);
        const u64 hi = std::min<u64>(end, e);
        total += lo < hi ? hi - lo : 0;
    }
    return total;
}

// An ALL_ONES end prints as "end", e.g. [0, end).
std::string lifetime(const MemoryRegion& r) {
    return r.live_until == ALL_ONES ? fmt::format("[{}, end)", r.live_from)
                                    : fmt::format("[{}, {})", r.live_from, r.live_until);
}

// The tensor as t<number>, or - without one, then the quoted name and category, e.g. t4 "earlier"
// home.
std::string label(const MemoryRegion& r) {
    return fmt::format("{} \"{}\" {}", r.tensor ? fmt::format("t{}", *r.tensor) : "-", r.name,
                       r.category);
}

// Returns the ranges joined with commas and their total size; an inverted range still prints as
// given but adds no bytes.
std::pair<std::string, u64> ranges_text(std::span<const vek_runtime::AddressRange> ranges) {
    std::string text;
    u64 bytes = 0;
    for (const auto& [start, end] : ranges) {
        // A code arena above the static areas is empty once they pass the end of memory.
        bytes += end > start ? end - start : 0;
        text += fmt::format("{}0x{:x}..0x{:x}", text.empty() ? "" : ", ", start, end);
    }
    return {text, bytes};
}

// The fallback covers a Kind value outside the listed enumerators.
std::string kind_name(vek_runtime::MemoryFailure::Kind kind) {
    using Kind = vek_runtime::MemoryFailure::Kind;
    switch (kind) {
        case Kind::Compaction:
            return "compaction";
        case Kind::Relocation:
            return "relocation";
        case Kind::Placement:
            return "code placement";
        case Kind::Overlap:
            return "allocation overlap";
    }
    return "memory";
}

// Every count but one takes an s, so 0 gives "0 allocations".
std::string noun(u64 count, std::string_view one) {
    return fmt::format("{} {}{}", count, one, count == 1 ? "" : "s");
}

}  // namespace

// Moves the failing tile out of a fresh allocator profile; an error from the profile, or a tile
// index past its tiles, becomes the error text.
std::expected<TileFailure, std::string> tile_failure(const vek_runtime::ExecutableGraph& graph,
                                                     const vek_runtime::MemoryFailure& failure) {
    auto profile = vek_runtime::allocator_memory_profile(graph);
    if (!profile) {
        return std::unexpected(profile.error().message);
    }
    if (failure.tile >= profile->tiles.size()) {
        return std::unexpected(fmt::format("tile {} is not in the memory profile", failure.tile));
    }
    TileFailure out;
    out.tile = std::move(profile->tiles[failure.tile]);
    // At least one phase, and enough that every region's first phase lies inside [0, phases): a
    // region starting at phase 5 in a 3-phase schedule raises phases to 6.
    out.phases = std::max<word>(graph.schedule.phases.size(), 1);
    for (const MemoryRegion& r : out.tile.regions) {
        out.phases = std::max(out.phases, r.live_from + 1);
    }
    out.arena_name = failure.arena_name;
    out.arenas = failure.arenas;
    out.bytes = failure.bytes;
    out.reserved = failure.reserved;
    out.kind = failure.kind;
    // out.tile must already be filled, since region_of searches out.tile.regions. Indices past the
    // schedule's allocations, and allocations with no matching region, are dropped, not reported.
    const auto allocations = graph.schedule.allocations.values();
    if (failure.allocation && *failure.allocation < allocations.size()) {
        out.request = region_of(out, allocations[*failure.allocation]);
    }
    for (const word index : failure.blockers) {
        if (index < allocations.size()) {
            if (const auto region = region_of(out, allocations[index])) {
                out.blockers.push_back(*region);
            }
        }
    }
    // Sorted and unique because the note looks blockers up with binary_search and counts them for
    // "stand in the way".
    std::ranges::sort(out.blockers);
    const auto repeated = std::ranges::unique(out.blockers);
    out.blockers.erase(repeated.begin(), repeated.end());
    return out;
}

// The first line gives the arena ranges, capacity and peak; then the request, any reserved ranges,
// and up to SHOWN regions live at the peak with the rest summed. With nothing live it stops after
// the reserved line.
std::string memory_failure_note(const TileFailure& failure) {
    constexpr word SHOWN = 10;
    const auto& regions = failure.tile.regions;

    // Live bytes in the arena per phase; the first phase reaching the largest sum is the peak.
    std::vector<std::pair<word, i64>> events;
    for (const MemoryRegion& r : regions) {
        const u64 bytes = owns_bytes(r) ? bytes_in(r, failure.arenas) : 0;
        // Regions with no bytes in the arena, or an empty clamped lifetime, add no events.
        if (bytes != 0 && r.live_from < until(r, failure.phases)) {
            events.emplace_back(r.live_from, static_cast<i64>(bytes));
            events.emplace_back(until(r, failure.phases), -static_cast<i64>(bytes));
        }
    }
    // Half-open lifetimes: what ends at a phase is gone before what starts there.
    std::ranges::sort(events);
    i64 live = 0;
    i64 peak = 0;
    word peak_phase = 0;
    // The running sum is compared only after a phase's last event, so a phase where one region
    // ends and another starts is judged by its net total; the strict > keeps the earliest of equal
    // peaks.
    for (word k = 0; k < events.size(); ++k) {
        live += events[k].second;
        if ((k + 1 == events.size() || events[k + 1].first != events[k].first) && live > peak) {
            peak = live;
            peak_phase = events[k].first;
        }
    }

    const auto [ranges, capacity] = ranges_text(failure.arenas);
    // An "arena" name is pluralised when there are several ranges, e.g. "transient arenas"; other
    // names such as "executable memory" stay as given.
    std::string out = fmt::format(
        "vekc: note: tile {}: {}{} {} ({} bytes); ", failure.tile.logical_tile, failure.arena_name,
        failure.arenas.size() > 1 && failure.arena_name.ends_with("arena") ? "s" : "", ranges,
        capacity);
    out += peak == 0 ? "nothing live there\n"
                     : fmt::format("peak {} bytes live at phase {}\n", peak, peak_phase);

    const std::string in_the_way =
        noun(failure.blockers.size(), "allocation") +
        (failure.blockers.size() == 1 ? " stands in the way" : " stand in the way");
    if (failure.request) {
        // request indexes tile.regions and is set by tile_failure only from a matched region.
        const MemoryRegion& r = regions[*failure.request];
        out += fmt::format("  request: {} bytes for {}, phases {} at 0x{:x}; {}\n", failure.bytes,
                           label(r), lifetime(r), r.address, in_the_way);
    } else {
        // Only code is asked for without an allocation.
        out += fmt::format("  request: {} bytes of code; {}\n", failure.bytes, in_the_way);
    }
    if (!failure.reserved.empty()) {
        const auto [reserved, bytes] = ranges_text(failure.reserved);
        out += fmt::format("  kept free there: {} ({} bytes)\n", reserved, bytes);
    }
    // A zero peak means no region has bytes live in the arena, so there is nothing to list.
    if (peak == 0) {
        return out;
    }

    std::vector<word> at_peak;
    for (word i = 0; i < regions.size(); ++i) {
        const MemoryRegion& r = regions[i];
        if (owns_bytes(r) && r.live_from <= peak_phase && peak_phase < until(r, failure.phases) &&
            bytes_in(r, failure.arenas) != 0) {
            at_peak.push_back(i);
        }
    }
    // Largest size first, lower address first among equal sizes; stable so full ties keep region
    // order.
    std::ranges::stable_sort(at_peak, [&](word a, word b) {
        return std::pair{regions[b].size, regions[a].address} <
               std::pair{regions[a].size, regions[b].address};
    });
    out += fmt::format("  largest live allocations at phase {}:\n", peak_phase);
    // Listed and summed sizes are whole region sizes, while the peak counts only in-arena bytes,
    // so a region straddling the arena edge shows its full size here.
    for (word k = 0; k < std::min(SHOWN, at_peak.size()); ++k) {
        const MemoryRegion& r = regions[at_peak[k]];
        const bool blocker = std::ranges::binary_search(failure.blockers, at_peak[k]);
        out += fmt::format("    {:>8}  {}  phases {}{}\n", r.size, label(r), lifetime(r),
                           blocker ? "  (in the way)" : "");
    }
    if (at_peak.size() > SHOWN) {
        u64 rest = 0;
        for (word k = SHOWN; k < at_peak.size(); ++k) {
            rest += regions[at_peak[k]].size;
        }
        out += fmt::format("    (and {} more, {} bytes)\n", at_peak.size() - SHOWN, rest);
    }
    return out;
}

// The profile holds just this tile, so the page draws only the failing tile.
std::string memory_failure_page(const TileFailure& failure) {
    MemoryProfile profile;
    profile.tiles.push_back(failure.tile);
    MemoryMapMarks marks;
    // Only the note's first line starts with the prefix, so erasing from position 0 removes it
    // once.
    std::string caption = memory_failure_note(failure);
    // The note without its prefix reads as the page's caption.
    caption.erase(0, std::string_view("vekc: note: ").size());
    marks.caption = std::move(caption);
    if (failure.request) {
        marks.request.push_back(*failure.request);
    }
    marks.blockers = failure.blockers;
    marks.arenas = failure.arenas;
    return memory_html(profile, {},
                       fmt::format("vekc {} failure on tile {}", kind_name(failure.kind),
                                   failure.tile.logical_tile),
                       &marks);
}

// Normalising resolves .. segments and turns a trailing slash into an empty filename, which
// parent_path drops: out/model/ becomes out/model. += extends the last component instead of adding
// a path element, giving out/model.failure.html.
std::filesystem::path failure_page_path(const std::filesystem::path& output) {
    std::filesystem::path folder = output.lexically_normal();
    if (!folder.has_filename()) {
        folder = folder.parent_path();
    }
    folder += ".failure.html";
    return folder;
}

// An unresolvable tile yields a single note line in place of the report, and a failed write
// becomes a note too, so the caller always gets text to print.
std::string report_memory_failure(const vek_runtime::ExecutableGraph& graph,
                                  const vek_runtime::MemoryFailure& failure,
                                  const std::optional<std::filesystem::path>& output) {
    auto resolved = tile_failure(graph, failure);
    if (!resolved) {
        return fmt::format("vekc: note: no memory report for tile {}: {}\n", failure.tile,
                           resolved.error());
    }
    std::string out = memory_failure_note(*resolved);
    if (output) {
        const auto path = failure_page_path(*output);
        const auto written = write_file_atomically(path, memory_failure_page(*resolved));
        out += written ? fmt::format("vekc: note: memory map of tile {} written to {}\n",
                                     failure.tile, path.string())
                       : fmt::format("vekc: note: {}\n", written.error());
    }
    return out;
}

}  // namespace vekc
