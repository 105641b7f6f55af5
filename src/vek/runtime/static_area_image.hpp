#pragma once
// What a tile's static area holds before its program starts, as words at addresses and as one
// image of the whole area.
#include <expected>
#include <vector>

#include "vek/runtime/placement_road.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/runtime/static_codegen/template_plan.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime {

using namespace vek;

// Consecutive words laid from `address`.
struct StaticWords {
    u32 address = 0;
    std::vector<u32> words;
    friend bool operator==(const StaticWords&, const StaticWords&) = default;
};

// A template's data with symbols resolved through `symbols`: instance 0's record segments, each
// serialised patch segment, the patch table and the shared table.
std::expected<std::vector<StaticWords>, RuntimeError> template_data_words(
    const static_codegen::StaticTemplatePlan& plan, const static_codegen::RuntimeSymbols& symbols);

// Everything laid into a static area: plan programs, template data, compact-run tables and host
// phase descriptors.
std::expected<std::vector<StaticWords>, RuntimeError> static_area_words(
    const PlacedStaticArea& area, const static_codegen::RuntimeSymbols& symbols);

// The bytes of [base, end) of one tile's static area; what no content covers, the stack included,
// is zero.
struct StaticAreaImage {
    u32 base = static_codegen::STATIC_AREA_BASE;
    std::vector<u8> bytes;

    u32 end() const { return base + static_cast<u32>(bytes.size()); }
    friend bool operator==(const StaticAreaImage&, const StaticAreaImage&) = default;
};

// Fails when content is unaligned, lies outside [0x58000, stack_base) or overlaps other content.
std::expected<StaticAreaImage, RuntimeError> static_area_image(
    const PlacedStaticArea& area, const static_codegen::RuntimeSymbols& symbols);

}  // namespace vek_runtime
