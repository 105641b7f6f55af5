/*
 * Tests the patch pipeline from record diffing through segment serialisation to the decoder.
 * Example tests pin the delta classification, segment splitting, span rounding, the exact word
 * layout, resolver order, error propagation, and the order in which malformed input is rejected,
 * with guard words showing that no write lands past the segment. Two rapidcheck properties check
 * that serialising each segment of a random record and applying it gives the next record with
 * exactly the predicted length, and that arbitrary short input never writes outside the segment or
 * claims more words than it was given.
 */
#include "vek/runtime/static_codegen/template_patches.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using Word = StaticTemplateRecordWord;
using Change = StaticTemplatePatchValue;

// Resolver that accepts only plain values; a symbol fails with its name, which the
// error-propagation test compares.
std::expected<u32, RuntimeError> plain_only(const Word& word) {
    if (const u32* value = word.as_value()) {
        return *value;
    }
    return std::unexpected(RuntimeError("unresolved symbol " + *word.as_symbol()));
}

// Maps a success to a marker string, so comparing the message also fails when no error occurred.
std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

TEST(TemplatePatches, RecordPatchClassifiesChanges) {
    struct Case {
        u32 previous;
        u32 next;
        Change change;
    };
    // Edges of the i16 range: 32767 and -32768 stay narrow, while 32768 and -32769 go wide; the
    // last case wraps to 1.
    const std::vector<Case> cases{
        {100, 104, {Change::Delta{4}}},
        {40000, 40000 - 32768, {Change::Delta{-32768}}},
        {0, 32767, {Change::Delta{32767}}},
        {0, 32768, {Change::Delta32{32768}}},
        {32769, 0, {Change::Delta32{u32(-32769)}}},
        {0xFFFFFFFF, 0, {Change::Delta32{1}}},
    };
    for (const auto& c : cases) {
        // Slot 0 is equal in both rows, so only slot 1 may appear in the patch.
        const std::vector<Word> previous{Word::value(7), Word::value(c.previous)};
        const std::vector<Word> next{Word::value(7), Word::value(c.next)};
        EXPECT_EQ(template_record_patch(previous, next).value(),
                  (TemplateRecordPatch{{1, c.change}}))
            << c.previous << " -> " << c.next;
    }
    // A symbol replaced by a value keeps both words as a Difference.
    const std::vector<Word> previous{Word::symbol("vek_stack_a"), Word::value(1)};
    const std::vector<Word> next{Word::value(3), Word::value(1)};
    EXPECT_EQ(template_record_patch(previous, next).value(),
              (TemplateRecordPatch{{0, {Change::Difference{previous[0], next[0]}}}}));
}

TEST(TemplatePatches, SegmentsSpansAndStorageSize) {
    // 5 words split at 3 give both segments; length 1 split at 1 leaves the secondary empty;
    // length 0 gives none.
    EXPECT_EQ(template_patch_ranges(5, 3), (std::vector<IndexRange>{{0, 3}, {3, 5}}));
    EXPECT_EQ(template_patch_ranges(1, 1), (std::vector<IndexRange>{{0, 1}}));
    EXPECT_EQ(template_patch_ranges(0, 0), (std::vector<IndexRange>{}));

    const TemplateRecordPatch patch{{131, {Change::Delta{4}}}, {134, {Change::Delta32{9}}}};
    const IndexRange segment{64, 256};
    // Slots 131 and 134 are local 67 and 70: start 64, end ceil(71/32)*32 = 96.
    EXPECT_EQ(template_patch_group_span(segment, patch), (IndexRange{64, 96}));
    // 1 header + 1 mask + 1 type word + 1 narrow word + 1 wide word = 5.
    EXPECT_EQ(template_patch_storage_words_range(segment, patch), 5u);
    // Mask bits 3 and 6 are slots 131 and 134 relative to the absolute base 128; type word 1 marks
    // the first change narrow and the second wide.
    EXPECT_EQ(serialize_template_patch_range(segment, patch, plain_only).value(),
              (std::vector<u32>{64 | (1 << 16), (1u << 3) | (1u << 6), 1, 4, 9}));
    // Nothing of the patch in the primary segment: the zero header alone.
    EXPECT_EQ(template_patch_group_span({0, 64}, patch), std::nullopt);
    EXPECT_EQ(template_patch_storage_words_range({0, 64}, patch), 1u);
    EXPECT_EQ(serialize_template_patch_range({0, 64}, patch, plain_only).value(),
              std::vector<u32>{0});
}

TEST(TemplatePatches, SpanStoresInnerEmptyGroupsAndClipsAtTheSegmentEnd) {
    // Changes at local 33 and 100 of a 200-slot segment: groups 1..3, group 2 stored empty.
    const TemplateRecordPatch gap{{10 + 33, {Change::Delta{-1}}}, {10 + 100, {Change::Delta{2}}}};
    const auto words = serialize_template_patch_range({10, 210}, gap, plain_only).value();
    // Masks 1<<1 (local 33), 0 (local 64..95) and 1<<4 (local 100); both changes are narrow, so -1
    // and 2 share one word as 0xFFFF low and 0x0002 high.
    EXPECT_EQ(words, (std::vector<u32>{32 | (3 << 16), 1u << 1, 0, 1u << 4, 0b11, 0x0002FFFF}));
    EXPECT_EQ(template_patch_group_span({10, 210}, gap), (IndexRange{32, 128}));

    // The last group of a 40-slot segment holds 8 slots.
    const TemplateRecordPatch tail{{39, {Change::Delta32{0x12345678}}}};
    // Local 39 rounds up to 64 but is clipped to the segment size 40.
    EXPECT_EQ(template_patch_group_span({0, 40}, tail), (IndexRange{32, 40}));
    // Bit 7 is slot 39 - 32, and type word 0 marks it wide.
    EXPECT_EQ(serialize_template_patch_range({0, 40}, tail, plain_only).value(),
              (std::vector<u32>{32 | (1 << 16), 1u << 7, 0, 0x12345678}));
}

TEST(TemplatePatches, DifferencesResolveNextFirstAndPassResolverErrors) {
    const TemplateRecordPatch patch{
        {0, {Change::Difference{Word::symbol("vek_stack_a"), Word::symbol("vek_stack_b")}}}};
    std::vector<std::string> order;
    auto resolver = [&](const Word& word) -> std::expected<u32, RuntimeError> {
        order.push_back(*word.as_symbol());
        // A symbol ending in 'a' maps to 0x70010 and any other to 0x70000, so the stored wide word
        // is next - previous, wrapped.
        return word.as_symbol()->back() == 'a' ? 0x70010u : 0x70000u;
    };
    EXPECT_EQ(serialize_template_patch_range({0, 1}, patch, resolver).value(),
              (std::vector<u32>{1 << 16, 1, 0, u32(0x70000 - 0x70010)}));
    EXPECT_EQ(order, (std::vector<std::string>{"vek_stack_b", "vek_stack_a"}));
    // plain_only fails on the first word it is asked for, which is the next word, vek_stack_b.
    EXPECT_EQ(error_of(serialize_template_patch_range({0, 1}, patch, plain_only)),
              "unresolved symbol vek_stack_b");
}

TEST(TemplatePatches, ApplyRejectsMalformedInputInOrder) {
    struct Case {
        std::vector<u32> serialized;
        std::string error;
    };
    // Each case passes every check before its own and trips exactly one: {1<<16, 0b111, 0b111} has
    // three narrow changes needing two narrow words but supplies none, and {1<<16, 1u<<4, 0, 1}
    // targets slot 4 of a four-word segment.
    const std::vector<Case> cases{
        {{}, "static template patch is empty"},
        {{5}, "static template patch has an invalid span"},
        {{1 << 16}, "static template patch truncates changed masks"},
        {{2 << 16, 1}, "static template patch truncates changed masks"},
        {{1 << 16, 1}, "static template patch truncates type masks"},
        {{1 << 16, 0b111, 0b111}, "static template patch truncates narrow values"},
        {{1 << 16, 0b111, 0b011, 0}, "static template patch truncates wide values"},
        // Type bits past the last change: more narrow values than changes.
        {{1 << 16, 0b1, 0b11, 0, 0},
         "static template patch type masks mark slots beyond its changes"},
        {{1 << 16, 0b11, 0b100, 0, 0, 0},
         "static template patch type masks mark slots beyond its changes"},
        {{1 << 16, 1u << 4, 0, 1}, "static template patch writes beyond its record segment"},
        {{0xFFFF | (1 << 16), 1, 0, 1}, "static template patch writes beyond its record segment"},
    };
    for (const auto& c : cases) {
        // A guard word after the segment and after the input must never be touched.
        std::vector<u32> memory(5, 0xAAAAAAAA);
        std::vector<u32> serialized = c.serialized;
        // The segment is the first four words; the fifth is the guard.
        EXPECT_EQ(error_of(apply_serialized_template_patch(std::span(memory).first(4), serialized)),
                  c.error);
        EXPECT_EQ(memory.back(), 0xAAAAAAAA);
    }
}

TEST(TemplatePatches, FailedApplicationKeepsEarlierWrites) {
    std::vector<u32> segment{10, 20, 30};
    // Mask 0b10001 changes slots 0 and 4, both wide (type word 0) with deltas 5 and 6; slot 0 is
    // written before slot 4 is found out of range in the three-word segment.
    const std::vector<u32> serialized{1 << 16, 0b10001, 0, 5, 6};
    EXPECT_EQ(error_of(apply_serialized_template_patch(segment, serialized)),
              "static template patch writes beyond its record segment");
    EXPECT_EQ(segment, (std::vector<u32>{15, 20, 30}));

    // The zero header: one word consumed, nothing changed, trailing words ignored.
    EXPECT_EQ(apply_serialized_template_patch(segment, std::vector<u32>{0, 99}).value(), 1u);
    EXPECT_EQ(segment, (std::vector<u32>{15, 20, 30}));
}

// Random records with plain values and symbols, each slot unchanged, moved by a small delta,
// replaced by an unrelated value, or swapped to or from a symbol.
RC_GTEST_PROP(TemplatePatches, SerialisedSegmentsReproduceTheNextRecord, ()) {
    // At most 600 slots keeps every slot index within u16 and every local span start within the
    // 16-bit header field.
    const word length = *rc::gen::inRange<word>(1, 601);
    std::vector<Word> previous;
    std::vector<Word> next;
    const std::vector<std::string> symbols{"vek_stack_a", "vek_stack_b", "vek_stack_c"};
    auto any_word = [&]() {
        if (*rc::gen::inRange(0, 8) == 0) {
            return Word::symbol(*rc::gen::elementOf(symbols));
        }
        return Word::value(*rc::gen::arbitrary<u32>());
    };
    for (word i = 0; i < length; ++i) {
        previous.push_back(any_word());
        switch (*rc::gen::inRange(0, 4)) {
            case 0:
                next.push_back(previous.back());
                break;
            case 1:
                if (const u32* v = previous.back().as_value()) {
                    // rapidcheck's inRange excludes the upper bound, so the delta spans exactly
                    // the i16 range; a zero delta leaves the slot unchanged.
                    next.push_back(Word::value(*v + u32(*rc::gen::inRange<i32>(-32768, 32768))));
                    break;
                }
                [[fallthrough]];
            default:
                next.push_back(any_word());
        }
    }
    auto resolver = [&](const Word& word) -> std::expected<u32, RuntimeError> {
        if (const u32* v = word.as_value()) {
            return *v;
        }
        // Each symbol gets a distinct address, so swaps between symbols produce real deltas.
        return 0x70000u + 0x100u * u32(word.as_symbol()->back() - 'a');
    };
    auto memory = [&](const std::vector<Word>& row) {
        std::vector<u32> words;
        for (const auto& w : row) {
            words.push_back(*resolver(w));
        }
        return words;
    };

    const auto patch = template_record_patch(previous, next).value();
    RC_ASSERT(std::is_sorted(patch.begin(), patch.end(),
                             [](const auto& a, const auto& b) { return a.slot < b.slot; }));
    std::vector<u32> record = memory(previous);
    // Rounds half up, so both segments are non-empty whenever length is at least 2.
    const u16 split = u16(length / 2 + length % 2);
    for (const IndexRange segment : template_patch_ranges(length, split)) {
        auto serialized = serialize_template_patch_range(segment, patch, resolver).value();
        // The storage prediction must match the emitted length exactly.
        RC_ASSERT(serialized.size() == template_patch_storage_words_range(segment, patch));
        // Trailing words belong to the next patch and must not be read as part of this one.
        serialized.push_back(0xFFFFFFFF);
        const auto consumed = apply_serialized_template_patch(
            std::span(record).subspan(segment.start, segment.size()), serialized);
        RC_ASSERT(consumed.has_value());
        // The consumed count excludes the appended guard word.
        RC_ASSERT(*consumed == serialized.size() - 1);
    }
    // Applying the primary and then the secondary patch to the previous row's memory must give the
    // next row's memory.
    RC_ASSERT(record == memory(next));
}

// Arbitrary input never touches memory outside the segment.
RC_GTEST_PROP(TemplatePatches, ArbitraryInputStaysInsideTheSegment, ()) {
    const word length = *rc::gen::inRange<word>(0, 100);
    // Small words keep the mask and type bit counts low and the section sizes short, so decoding
    // often reaches the later bounds checks.
    auto serialized = *rc::gen::container<std::vector<u32>>(rc::gen::inRange<u32>(0, 8));
    if (!serialized.empty()) {
        // The header has 0..3 groups and start 0..127, so both valid and invalid spans occur
        // against segments of 0..99 words.
        serialized[0] = *rc::gen::inRange<u32>(0, 4) << 16 | *rc::gen::inRange<u32>(0, 128);
    }
    std::vector<u32> memory(length + 1, 0xAAAAAAAA);
    const auto consumed =
        apply_serialized_template_patch(std::span(memory).first(length), serialized);
    // The guard word after the segment must be untouched whether or not decoding succeeded.
    RC_ASSERT(memory.back() == 0xAAAAAAAAu);
    if (consumed) {
        RC_ASSERT(*consumed <= serialized.size());
    }
}

}  // namespace
}  // namespace vek_runtime::static_codegen
