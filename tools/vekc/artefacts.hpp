#pragma once
// The files of `vekc compile -o DIR`: per-tile code and static area images with their
// placements, initial data, the memory profile and whatever the caller adds. Docs:
// docs/artefacts.md.
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vek/package/memory_profile.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement_road.hpp"

namespace vekc {

// A file the caller adds (summary.json, pages, ...), relative to the output folder.
struct ArtefactFile {
    std::string relative_path;
    std::string bytes;
    // When set, writes the file's bytes to the sink instead of `bytes`, so that a large file is
    // never held in memory whole.
    std::function<void(const std::function<void(std::string_view)>& sink)> stream = {};
};

// Its presence marks a folder that a later compile may replace.
inline constexpr std::string_view OUTPUT_MARKER = ".vekc-output";

// Writes everything into a fresh sibling folder and renames it to `dir` at the end, so `dir` is
// either the complete new output or as it was. An existing `dir` is replaced only when it is
// empty or a previous output.
std::expected<void, std::string> write_artefacts(
    const std::filesystem::path& dir, const vek_runtime::PlacedProgram& placed,
    const vek_runtime::ExecutableGraph& graph,
    const vek_package::memory_profile::MemoryProfile& profile, std::span<const ArtefactFile> extra);

// memory-profile.json, handed to `sink` in pieces so that no document is built in memory.
void write_memory_profile_json(const vek_package::memory_profile::MemoryProfile& profile,
                               const std::function<void(std::string_view)>& sink);

}  // namespace vekc
