#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/generated_code.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/runtime/static_codegen/template_plan.hpp"
#include "vek/runtime/static_codegen/tile_code.hpp"

namespace vek_runtime::static_codegen {

// Largest code segment: one executable memory element.
inline constexpr word TEMPLATE_SEGMENT_LIMIT_BYTES = 16384;
// A body segment holding more than this many bytes is closed before the next step.
inline constexpr word TEMPLATE_SEGMENT_SPLIT_BYTES = 8191;

// Template call frame slots (main program), addressed from STACK_POINTER_REGISTER.
inline constexpr i32 TEMPLATE_CALL_FRAME_BYTES = 32;
inline constexpr u16 CALL_FRAME_PRIMARY_SLOT = 0;
inline constexpr u16 CALL_FRAME_SECONDARY_SLOT = 1;
inline constexpr u16 CALL_FRAME_SPLIT_SLOT = 2;
inline constexpr u16 CALL_FRAME_SECONDARY_LENGTH_SLOT = 3;
inline constexpr u16 CALL_FRAME_REMAINING_SLOT = 4;
inline constexpr u16 CALL_FRAME_PATCH_CURSOR_SLOT = 5;

// Template body frame slots; the caller's call frame follows it.
inline constexpr i32 TEMPLATE_BODY_FRAME_BYTES = 16;
inline constexpr u16 BODY_FRAME_PRIMARY_SLOT = 0;
inline constexpr u16 BODY_FRAME_SECONDARY_SLOT = 1;
inline constexpr u16 BODY_FRAME_RETURN_SLOT = 2;
inline constexpr u16 BODY_FRAME_CALLER_SLOTS = 4;

// Words of the template exchange routine.
inline constexpr word TEMPLATE_EXCHANGE_ROUTINE_WORDS = 5;

// Which record and table bases a template body currently holds in their registers.
struct TemplateLoadBases {
    bool primary_record = false;
    bool secondary_record = false;
    bool shared = false;

    // A load into a base register forgets that base.
    void invalidate(u8 reg);
    friend bool operator==(const TemplateLoadBases&, const TemplateLoadBases&) = default;
};

// Loads `value` into `target`, loading the base it needs unless `bases` says it is loaded.
std::expected<void, RuntimeError> emit_template_value(TileCode& code, const TemplateValue& value,
                                                      u8 target, u32 shared_address,
                                                      u16 record_split, TemplateLoadBases& bases);

// A sample that every instance takes, none takes, or that the instance's value decides.
std::expected<void, RuntimeError> emit_template_cycle_sample(
    TileCode& code, const RuntimeSymbols& symbols, const StaticTemplatePlan& plan,
    const std::optional<TemplateValue>& sample, const GeneratedAddressMap& map);

// The routine shared by every template's exchanges: barrier when active, then the plan.
std::expected<void, RuntimeError> emit_static_template_exchange(TileCode& code,
                                                                u32 worker_barrier_address,
                                                                const GeneratedAddressMap& map);

// The body of one template; returns its segments as word ranges of `code`, each one code
// object.
std::expected<std::vector<IndexRange>, RuntimeError> emit_static_template_body(
    TileCode& code, const StaticTemplatePlan& plan, const RuntimeSymbols& symbols,
    u32 template_exchange_address, const GeneratedAddressMap& map,
    bool record_addresses_in_parent_frame,
    std::span<const std::optional<TemplateValue>> sync_samples,
    std::span<const std::optional<TemplateValue>> step_samples);

// Applies the next patch-table entry to the record segments `segment_ranges`.
std::expected<void, RuntimeError> emit_template_patches(TileCode& code,
                                                        const RuntimeSymbols& symbols,
                                                        std::span<const IndexRange> segment_ranges,
                                                        u16 record_split);

// Overwrites the placeholder at `index` with its instruction aimed at `target`.
std::expected<void, RuntimeError> aim_brz(TileCode& code, word index, u8 reg, u32 target);
std::expected<void, RuntimeError> aim_call(TileCode& code, word index, u8 return_register,
                                           u32 target);

}  // namespace vek_runtime::static_codegen
