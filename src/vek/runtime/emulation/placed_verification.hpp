#pragma once

#include <cstddef>
#include <expected>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/emulation/tile_emulator.hpp"
#include "vek/runtime/placement_road.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime::emulation {

// Lays one placed tile's plans, template data, run tables and code where placement put them;
// returns the entry address.
std::expected<u32, RuntimeError> load_placed_tile(TileEmulator& emulator, const PlacedTile& tile);

// One tile's placed code, run where it was placed.
std::expected<EmulatedRun, RuntimeError> run_placed_tile(const PlacedTile& tile);

// Runs the tile's placed code and checks that it makes `program`'s kernel calls and exchanges in
// order, `invocations` times. A difference reads "tile T, invocation I, step S: what ran but
// expected what the lowering does"; one past the last step reads "tile T, after the last step".
std::expected<void, RuntimeError> verify_placed_tile(
    const PlacedTile& tile, const vek_compiler::LoweredTileProgram& program, u32 invocations);

// Every tile of `placed` against its final lowering, tiles in parallel on `threads` (0: all
// cores). Returns the number of tiles verified, or the difference of the lowest failing tile.
std::expected<word, RuntimeError> verify_placed_program(const PlacedProgram& placed,
                                                        u32 invocations, std::size_t threads);

}  // namespace vek_runtime::emulation
