/*
 * Builds and applies compact per-segment patches that turn one instance of a static template
 * record into the next. template_record_patch compares two equal-length rows word by word. In
 * increasing slot order it records, for each differing slot, a 16-bit delta, a 32-bit delta, or
 * the pair of words when either is a symbol. template_patch_ranges splits a record into primary
 * and secondary segments, and serialize_template_patch_range writes each as a header, one 32-slot
 * change mask per group, packed type bits, narrow deltas two per word, then wide deltas;
 * template_patch_storage_words_range predicts that length. apply_serialized_template_patch decodes
 * the same layout, checking each section against the input size before reading it, and adds every
 * delta into the segment.
 */
#include "vek/runtime/static_codegen/template_patches.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"

namespace vek_runtime::static_codegen {

namespace {

// Slots per group: one u32 change mask covers 32 consecutive local slots, so a bit index within a
// group is always below 32.
constexpr word GROUP_SLOTS = 32;

// Rounds up for non-negative values, e.g. ceil_div(71, 32) = 2 + 1 = 3; the divisor must be
// non-zero.
word ceil_div(word value, word divisor) {
    return value / divisor + (value % divisor != 0);
}

RuntimeError conversion_error() {
    return RuntimeError(std::string(INTEGER_CONVERSION_MESSAGE));
}

// The patch entries whose slots lie in `segment`.
std::span<const TemplatePatchEntry> entries_in(IndexRange segment,
                                               const TemplateRecordPatch& patch) {
    // Binary search, so the patch must be sorted by slot, as template_record_patch produces it;
    // the first search finds the first slot at or after segment.start, the second searches only
    // from there for the first slot at or after segment.end.
    const auto first = std::partition_point(patch.begin(), patch.end(),
                                            [&](const auto& e) { return e.slot < segment.start; });
    const auto last = std::partition_point(first, patch.end(),
                                           [&](const auto& e) { return e.slot < segment.end; });
    return {first, last};
}

// [offset, offset + count) of `words`, or absent when the bound overflows or runs past the end.
struct Section {
    word offset = 0;
    word count = 0;
};

}  // namespace

std::expected<TemplateRecordPatch, RuntimeError> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next) {
    // Slots are matched by position, so both rows must describe the same record layout.
    VEK_INVARIANT(previous.size() == next.size(), "patched record rows have equal lengths");
    TemplateRecordPatch patch;
    for (word slot = 0; slot < previous.size(); ++slot) {
        if (previous[slot] == next[slot]) {
            continue;
        }
        // Entries store the slot as u16, so a differing slot at 65536 or beyond fails the whole
        // patch instead of wrapping; equal slots past that bound are never cast.
        auto local = checked_cast<u16>(slot);
        if (!local) {
            return std::unexpected(conversion_error());
        }
        const u32* before = previous[slot].as_value();
        const u32* after = next[slot].as_value();
        auto change = [&]() -> StaticTemplatePatchValue {
            // A symbol has no numeric value until it is resolved, so both words are kept and the
            // delta is worked out at serialisation.
            if (!before || !after) {
                return {StaticTemplatePatchValue::Difference{previous[slot], next[slot]}};
            }
            // Computed in i64 so the signed difference is exact: 40000 -> 7232 gives -32768, which
            // still fits i16.
            const i64 delta = static_cast<i64>(*after) - static_cast<i64>(*before);
            if (std::in_range<i16>(delta)) {
                return {StaticTemplatePatchValue::Delta{static_cast<i16>(delta)}};
            }
            // Unsigned subtraction wraps modulo 2^32: 0xFFFFFFFF -> 0 stores 1, and adding 1 on
            // apply wraps back to 0.
            return {StaticTemplatePatchValue::Delta32{*after - *before}};
        };
        patch.push_back(TemplatePatchEntry{*local, change()});
    }
    // Plans keep millions of entries for the whole road; growth slack would be a third more.
    patch.shrink_to_fit();
    return patch;
}

std::vector<IndexRange> template_patch_ranges(word record_words, u16 split) {
    std::vector<IndexRange> ranges;
    // A split at or beyond the record length makes the whole record primary; split 0 makes all of
    // it secondary.
    const word primary_end = std::min<word>(split, record_words);
    if (primary_end > 0) {
        ranges.push_back(IndexRange{0, primary_end});
    }
    if (record_words > primary_end) {
        ranges.push_back(IndexRange{primary_end, record_words});
    }
    return ranges;
}

std::optional<IndexRange> template_patch_group_span(IndexRange segment,
                                                    const TemplateRecordPatch& patch) {
    const auto entries = entries_in(segment, patch);
    if (entries.empty()) {
        return std::nullopt;
    }
    // Offsets local to the segment; the entries are sorted, so front and back hold the lowest and
    // highest changed slots.
    const word lowest = entries.front().slot - segment.start;
    const word highest = entries.back().slot - segment.start;
    // The lowest slot is rounded down and the highest rounded up to a group boundary, then the end
    // is clipped to the segment so the last group may be partial: local 67 and 70 in a 192-slot
    // segment give [64, 96).
    const word start = lowest / GROUP_SLOTS * GROUP_SLOTS;
    const word end = std::min(ceil_div(highest + 1, GROUP_SLOTS) * GROUP_SLOTS, segment.size());
    return IndexRange{start, end};
}

word template_patch_storage_words_range(IndexRange segment, const TemplateRecordPatch& patch) {
    const auto span = template_patch_group_span(segment, patch);
    if (!span) {
        // A segment without changes still costs the single zero header word.
        return 1;
    }
    const auto entries = entries_in(segment, patch);
    const word narrow = static_cast<word>(std::count_if(
        entries.begin(), entries.end(), [](const auto& e) { return e.value.narrow(); }));
    const word wide = entries.size() - narrow;
    // Header, one mask per group including empty inner groups, one type word per 32 changes,
    // narrow deltas two per word, and one word per wide change, with Difference entries counted as
    // wide; this must stay in step with serialize_template_patch_range.
    return 1 + ceil_div(span->size(), GROUP_SLOTS) + ceil_div(narrow + wide, GROUP_SLOTS) +
           ceil_div(narrow, 2) + wide;
}

std::expected<std::vector<u32>, RuntimeError> serialize_template_patch_range(
    IndexRange segment, const TemplateRecordPatch& patch, const TemplateWordResolver& resolver) {
    const auto span = template_patch_group_span(segment, patch);
    if (!span) {
        return std::vector<u32>{0};
    }
    const word groups = ceil_div(span->size(), GROUP_SLOTS);
    // Both header fields must fit u32; the header keeps start in the low 16 bits and the group
    // count above them.
    auto start = checked_cast<u32>(span->start);
    auto group_count = checked_cast<u32>(groups);
    if (!start || !group_count) {
        return std::unexpected(conversion_error());
    }
    std::vector<u32> masks;
    std::vector<bool> types;
    std::vector<u16> narrow;
    std::vector<u32> wide;
    masks.reserve(groups);
    const auto entries = entries_in(segment, patch);
    auto entry = entries.begin();
    for (word g = 0; g < groups; ++g) {
        // Absolute first slot of group g. Entries are consumed in order and each group stops at
        // its end, so the shift entry->slot - base stays below 32.
        const word base = segment.start + span->start + g * GROUP_SLOTS;
        const word end = std::min(base + GROUP_SLOTS, segment.end);
        u32 mask = 0;
        for (; entry != entries.end() && entry->slot < end; ++entry) {
            mask |= u32{1} << (entry->slot - base);
            if (const auto* d = std::get_if<StaticTemplatePatchValue::Delta>(&entry->value.value)) {
                // Type bit 1 marks a narrow delta; the i16 is stored as its two's-complement bit
                // pattern, e.g. -1 as 0xFFFF.
                types.push_back(true);
                narrow.push_back(static_cast<u16>(d->delta));
            } else if (const auto* d32 =
                           std::get_if<StaticTemplatePatchValue::Delta32>(&entry->value.value)) {
                types.push_back(false);
                wide.push_back(d32->delta);
            } else {
                const auto& diff =
                    std::get<StaticTemplatePatchValue::Difference>(entry->value.value);
                // The next word is resolved before the previous one, so when both fail, the error
                // for the next word is returned; either error aborts the whole segment.
                auto next = resolver(diff.next());
                if (!next) {
                    return std::unexpected(std::move(next).error());
                }
                auto previous = resolver(diff.previous());
                if (!previous) {
                    return std::unexpected(std::move(previous).error());
                }
                types.push_back(false);
                // A resolved difference wraps modulo 2^32 and is always stored wide, even when it
                // is small.
                wide.push_back(*next - *previous);
            }
        }
        masks.push_back(mask);
    }
    std::vector<u32> words;
    words.reserve(1 + masks.size() + ceil_div(types.size(), 32) + ceil_div(narrow.size(), 2) +
                  wide.size());
    // Sections are written in the order apply_serialized_template_patch reads them.
    words.push_back(*start | (*group_count << 16));
    words.insert(words.end(), masks.begin(), masks.end());
    for (word i = 0; i < types.size(); i += 32) {
        u32 bits = 0;
        for (word b = 0; b < 32 && i + b < types.size(); ++b) {
            // Change i of the segment sets bit i % 32 of type word i / 32.
            bits |= u32{types[i + b]} << b;
        }
        words.push_back(bits);
    }
    for (word i = 0; i < narrow.size(); i += 2) {
        // Narrow value 2k takes the low half of word k and 2k+1 the high half; an odd count leaves
        // the last high half zero.
        const u32 high = i + 1 < narrow.size() ? narrow[i + 1] : 0;
        words.push_back(u32{narrow[i]} | (high << 16));
    }
    words.insert(words.end(), wide.begin(), wide.end());
    return words;
}

std::expected<word, RuntimeError> apply_serialized_template_patch(std::span<u32> segment,
                                                                  std::span<const u32> serialized) {
    if (serialized.empty()) {
        return std::unexpected(RuntimeError("static template patch is empty"));
    }
    const u32 header = serialized[0];
    // A zero header is the patch for a segment without changes: one word is consumed, nothing is
    // written, and later words are left to the caller.
    if (header == 0) {
        return 1;
    }
    const u64 start = header & 0xFFFF;
    const u64 groups = header >> 16;
    // A non-zero header with no groups is rejected; the input {5} fails here.
    if (groups == 0 || start + 32 * groups > std::numeric_limits<u32>::max()) {
        return std::unexpected(RuntimeError("static template patch has an invalid span"));
    }
    // Each section follows the previous one; `count` words are needed from `offset`.
    auto section = [&](u64 offset, u64 count, const char* overflow,
                       const char* truncated) -> std::expected<Section, RuntimeError> {
        // Rejects an end offset that would wrap u64 before it is compared with the input size.
        if (count > std::numeric_limits<u64>::max() - offset) {
            return std::unexpected(RuntimeError(overflow));
        }
        if (offset + count > serialized.size()) {
            return std::unexpected(RuntimeError(truncated));
        }
        return Section{static_cast<word>(offset), static_cast<word>(count)};
    };
    auto masks = section(1, groups, "static template patch mask size overflow",
                         "static template patch truncates changed masks");
    if (!masks) {
        return std::unexpected(std::move(masks).error());
    }
    word changes = 0;
    // The number of changes is the number of set mask bits; it fixes the size of every later
    // section.
    for (word g = 0; g < masks->count; ++g) {
        changes += static_cast<word>(std::popcount(serialized[masks->offset + g]));
    }
    auto types = section(masks->offset + masks->count, ceil_div(changes, 32),
                         "static template patch type size overflow",
                         "static template patch truncates type masks");
    if (!types) {
        return std::unexpected(std::move(types).error());
    }
    word narrow_count = 0;
    for (word i = 0; i < types->count; ++i) {
        const u32 bits = serialized[types->offset + i];
        // Bits at or past the last change in the final type word are invalid. valid is at least 1
        // because types holds ceil(changes / 32) words; with 1 change and bits 0b11, bit 1 is
        // rejected.
        const word valid = std::min<word>(32, changes - 32 * i);
        if (valid < 32 && (bits >> valid) != 0) {
            // More narrow values than changes: the counts below would not hold together.
            return std::unexpected(
                RuntimeError("static template patch type masks mark slots beyond its changes"));
        }
        narrow_count += static_cast<word>(std::popcount(bits));
    }
    auto narrow = section(types->offset + types->count, ceil_div(narrow_count, 2),
                          "static template patch narrow size overflow",
                          "static template patch truncates narrow values");
    if (!narrow) {
        return std::unexpected(std::move(narrow).error());
    }
    // After the check above, narrow_count never exceeds changes, so this subtraction cannot wrap.
    auto wide = section(narrow->offset + narrow->count, changes - narrow_count,
                        "static template patch wide size overflow",
                        "static template patch truncates wide values");
    if (!wide) {
        return std::unexpected(std::move(wide).error());
    }
    word change = 0;
    word narrow_index = 0;
    word wide_index = 0;
    // Every section is bounds-checked by now, so this loop reads only inside serialized; it walks
    // set bits lowest first, matching the serialiser's slot and value order.
    for (word g = 0; g < groups; ++g) {
        u32 mask = serialized[masks->offset + g];
        while (mask != 0) {
            const int b = std::countr_zero(mask);
            mask &= mask - 1;
            const u64 slot = start + 32 * g + static_cast<u64>(b);
            // Checked before each write: slots patched earlier stay patched when a later one is
            // out of range, and nothing outside segment is written.
            if (slot >= segment.size()) {
                return std::unexpected(
                    RuntimeError("static template patch writes beyond its record segment"));
            }
            const bool is_narrow = (serialized[types->offset + change / 32] >> (change % 32)) & 1;
            ++change;
            if (is_narrow) {
                const u32 packed = serialized[narrow->offset + narrow_index / 2];
                const auto half = static_cast<u16>(narrow_index % 2 ? packed >> 16 : packed);
                ++narrow_index;
                // Sign-extends the 16-bit half: 0xFFFF adds 0xFFFFFFFF, which subtracts 1 modulo
                // 2^32.
                segment[slot] += static_cast<u32>(static_cast<i32>(static_cast<i16>(half)));
            } else {
                segment[slot] += serialized[wide->offset + wide_index++];
            }
        }
    }
    // Words consumed, so a caller can step to the next serialised patch.
    return wide->offset + wide->count;
}

}  // namespace vek_runtime::static_codegen
