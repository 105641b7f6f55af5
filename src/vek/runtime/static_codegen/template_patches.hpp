#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vek/runtime/static_codegen/template_alignment.hpp"
#include "vek/runtime/static_codegen/template_records.hpp"

namespace vek_runtime::static_codegen {

// The change of one record slot between two consecutive instances.
struct StaticTemplatePatchValue {
    // Both words plain, next - previous fits 16 signed bits.
    struct Delta {
        i16 delta;
        friend bool operator==(const Delta&, const Delta&) = default;
    };
    // Both words plain; next - previous modulo 2^32.
    struct Delta32 {
        u32 delta;
        friend bool operator==(const Delta32&, const Delta32&) = default;
    };
    // At least one word is a symbol: the difference is known once symbols are resolved.
    class Difference {
      public:
        Difference(StaticTemplateRecordWord previous, StaticTemplateRecordWord next)
            : previous_(previous), next_(next) {}
        const StaticTemplateRecordWord& previous() const { return previous_; }
        const StaticTemplateRecordWord& next() const { return next_; }
        friend bool operator==(const Difference&, const Difference&) = default;

      private:
        StaticTemplateRecordWord previous_;
        StaticTemplateRecordWord next_;
    };

    std::variant<Delta, Delta32, Difference> value;

    bool narrow() const { return std::holds_alternative<Delta>(value); }
    friend bool operator==(const StaticTemplatePatchValue&,
                           const StaticTemplatePatchValue&) = default;
};

struct TemplatePatchEntry {
    u16 slot = 0;
    StaticTemplatePatchValue value;
    friend bool operator==(const TemplatePatchEntry&, const TemplatePatchEntry&) = default;
};

// The slots whose words differ, in increasing slot order.
using TemplateRecordPatch = std::vector<TemplatePatchEntry>;

// Maps a record word to the value stored in tile memory (a symbol to its address).
using TemplateWordResolver =
    std::function<std::expected<u32, RuntimeError>(const StaticTemplateRecordWord&)>;

std::expected<TemplateRecordPatch, RuntimeError> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next);

// The primary [0, split) and secondary [split, count) segments, each omitted when empty.
std::vector<IndexRange> template_patch_ranges(word record_words, u16 split);

// The local span [start, end) of stored groups; absent when nothing in the segment changes.
std::optional<IndexRange> template_patch_group_span(IndexRange segment,
                                                    const TemplateRecordPatch& patch);

word template_patch_storage_words_range(IndexRange segment, const TemplateRecordPatch& patch);

std::expected<std::vector<u32>, RuntimeError> serialize_template_patch_range(
    IndexRange segment, const TemplateRecordPatch& patch, const TemplateWordResolver& resolver);

// The reference decoder of the tile-side patch routine: applies one serialised segment patch and
// returns the number of words it consumed. A failure may leave the segment partly patched, but
// nothing outside `segment` is ever written and nothing outside `serialized` is read.
std::expected<word, RuntimeError> apply_serialized_template_patch(std::span<u32> segment,
                                                                  std::span<const u32> serialized);

}  // namespace vek_runtime::static_codegen
