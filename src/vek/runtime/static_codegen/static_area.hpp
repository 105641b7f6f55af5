#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vek_runtime::static_codegen {

// Where a tile's static area begins: right after the exchange receive window.
inline constexpr u32 STATIC_AREA_BASE = 0x58000;

// One plan program buffer and the words it holds when the program is loaded.
struct StaticAreaPlanProgram {
    u32 address = 0;
    std::vector<u32> words;
};

// A tile's exchange plan programs laid out in its static area, and the exchange inputs of
// template planning and compact runs derived from that layout.
struct StaticAreaPlans {
    // Per exchange step of the program, in order.
    std::vector<u32> plan_addresses;
    // The normalised row of each exchange step: its lowered program (views into the program).
    std::vector<std::span<const u32>> plan_rows;
    // No exchange carries a sender patch.
    std::vector<std::optional<StaticPlanPatch>> plan_patches;
    // Every distinct buffer, in address order.
    std::vector<StaticAreaPlanProgram> programs;
    // End of the last plan program.
    u32 plan_end = 0;
    // The memory-element boundary from which template data and tables follow.
    u32 data_cursor = 0;
};

// Lays out the plan programs of `program` from `cursor`. Identical programs share one copy,
// except that every exchange step of a template gets a buffer of its own, sized for its longest
// instance and holding the first instance's program, because templates rewrite it at run time.
// Each buffer lies inside one 16 KiB element and clear of the element's fetch guard.
std::expected<StaticAreaPlans, RuntimeError> layout_static_plan_programs(
    const vek_compiler::LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions,
    u32 cursor = STATIC_AREA_BASE);

}  // namespace vek_runtime::static_codegen
