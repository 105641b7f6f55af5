#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vek/compiler/compile_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime {

// What a failure for lack of tile memory was about, so that a driver can point at the tile
// without reading the message back.
struct MemoryFailure {
    enum class Kind : vek::u8 {
        // SRAM allocation of compaction (around static areas, or normalising a layout).
        Compaction,
        // Moving transient storage out of the elements of placed code.
        Relocation,
        // Generated and support code found no room, or did not settle.
        Placement,
        // Two live allocations share bytes.
        Overlap,
    };
    Kind kind = Kind::Compaction;
    vek::u16 tile = 0;
    // The memory the request had to fit in, as [start, end) ranges, and its name in reports
    // ("transient arena", "executable memory", ...).
    std::string arena_name;
    std::vector<std::pair<vek::u32, vek::u32>> arenas;
    // The allocation asked for (an index into the schedule's allocations), when there is one,
    // and the bytes asked for.
    std::optional<vek::word> allocation;
    vek::u32 bytes = 0;
    // Allocations (indices) live with the request and standing in its memory; sorted.
    std::vector<vek::word> blockers;
    // Parts of `arenas` the pass had to keep free (static areas, elements of code); sorted.
    std::vector<std::pair<vek::u32, vek::u32>> reserved;

    friend bool operator==(const MemoryFailure&, const MemoryFailure&) = default;
};

// The error of the runtime passes: an English message. Compiler errors passing through keep
// their display text. `memory` is set where a failure for lack of memory is detected; it never
// changes the message.
struct RuntimeError {
    std::string message;
    std::optional<MemoryFailure> memory;

    RuntimeError(std::string text) : message(std::move(text)) {}
    RuntimeError(const char* text) : message(text) {}
    RuntimeError(const vek_compiler::CompileError& e) : message(e.to_string()) {}

    const std::string& to_string() const { return message; }
    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

}  // namespace vek_runtime

template <>
struct fmt::formatter<vek_runtime::RuntimeError> : fmt::formatter<std::string_view> {
    auto format(const vek_runtime::RuntimeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
