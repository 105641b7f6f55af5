#pragma once
// `vekc compile`: one graph through the whole road to placed code, a summary, and artefacts.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vek/models/siglip_model.hpp"
#include "vek/package/profile_step.hpp"

namespace vekc {

struct CompileOptions {
    // A graph as JSON; without it the built-in model of `model` is compiled.
    std::optional<std::filesystem::path> input;
    vek_models::SiglipConfig model;
    vek_package::ProfileGranularity profile = vek_package::ProfileGranularity::Graph;
    vek::u32 invocations = 1;
    bool cyclic = false;
    // Task pool threads (0: all cores).
    std::size_t threads = 0;
    std::optional<std::filesystem::path> output;
    // "off", "info" or "debug": structured events on stderr.
    std::string log_level = "off";
    // Runs every tile's placed code in the emulator against the final lowering.
    bool verify = false;
    // A line per long stage on stderr.
    bool progress = false;
};

// Why a compile failed: the error message, and notes to print after it (each line complete,
// "vekc: note: ..." and its indented lines).
struct CompileFailure {
    std::string message;
    std::string notes;

    CompileFailure(std::string text) : message(std::move(text)) {}
};

// Compiles and, with an output folder, writes the artefacts; returns the summary for stdout.
// A failure for lack of tile memory adds a report of the failing tile to the notes and, with an
// output folder DIR, writes DIR.failure.html (DIR itself stays untouched).
std::expected<std::string, CompileFailure> compile(const CompileOptions& options);

}  // namespace vekc
