/*
 * Checks at compile time that tile SRAM ends at 0xE8000.
 */
#include "vek/package/memory_map.hpp"

namespace vek_package {

static_assert(TILE_MEMORY_END == 0xE8000);

}  // namespace vek_package
