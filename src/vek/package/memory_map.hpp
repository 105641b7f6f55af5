/*
 * Fixed tile memory constants: SRAM base, size and end, element size, interleaved region bounds
 * and a supervisor fetch lookahead; memory element lookup and memory profile defaults build on
 * them.
 */
#pragma once

#include "vek/support/int.hpp"

namespace vek_package {

using namespace vek;  // integer aliases

// Tile SRAM: [TILE_MEMORY_BASE, TILE_MEMORY_BASE + TILE_MEMORY_SIZE) = [0x4C000, 0xE8000).
inline constexpr u32 TILE_MEMORY_BASE = 0x4C000;
inline constexpr u32 TILE_MEMORY_SIZE = 0x9C000;
inline constexpr u32 TILE_MEMORY_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;
inline constexpr u32 TILE_MEMORY_ELEMENT_SIZE = 0x4000;
inline constexpr u32 VEK21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr u32 VEK21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
inline constexpr u32 VEK21_SUPERVISOR_FETCH_LOOKAHEAD = 64;

}  // namespace vek_package
