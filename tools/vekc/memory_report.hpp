#pragma once
// What vekc says when a compile fails for lack of tile memory: a note on stderr about the failing
// tile (its arena, the peak phase there and the largest allocations live at it) and, with an
// output folder, that tile's memory map with the request and its blockers marked.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vek/package/memory_profile.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vekc {

// A memory failure resolved against the failing tile's regions.
struct TileFailure {
    vek_package::memory_profile::TileMemory tile;
    // Phases of the schedule; regions live to the end live to here.
    vek::word phases = 1;
    std::string arena_name;
    std::vector<vek_runtime::AddressRange> arenas;
    // Indices into `tile.regions`.
    std::optional<vek::word> request;
    vek::u32 bytes = 0;
    std::vector<vek::word> blockers;
    std::vector<vek_runtime::AddressRange> reserved;
    vek_runtime::MemoryFailure::Kind kind = vek_runtime::MemoryFailure::Kind::Compaction;
};

std::expected<TileFailure, std::string> tile_failure(const vek_runtime::ExecutableGraph& graph,
                                                     const vek_runtime::MemoryFailure& failure);

// The note, "vekc: note: " and the lines under it, each ending in a newline.
std::string memory_failure_note(const TileFailure& failure);

// The failing tile's memory map page, marked.
std::string memory_failure_page(const TileFailure& failure);

// "DIR.failure.html" beside the output folder DIR.
std::filesystem::path failure_page_path(const std::filesystem::path& output);

// Everything printed after the error line: the note and, with `output`, the page written (or
// why it was not).
std::string report_memory_failure(const vek_runtime::ExecutableGraph& graph,
                                  const vek_runtime::MemoryFailure& failure,
                                  const std::optional<std::filesystem::path>& output);

}  // namespace vekc
