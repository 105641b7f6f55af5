/*
 * Checks TemplateRecords directly: how repeated, offset and uniform value columns map to record,
 * shared or constant values, and how the words and values entry points keep separate keys. It also
 * checks that reaching the 65536-slot limit of the record or the shared table fails with the
 * integer conversion message and leaves rows and keys unchanged.
 */
#include "vek/runtime/static_codegen/template_records.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using Word = StaticTemplateRecordWord;

std::vector<Word> value_words(std::vector<u32> values) {
    std::vector<Word> words;
    for (const u32 v : values) {
        words.push_back(Word::value(v));
    }
    return words;
}

TEST(TemplateRecords, ValuesInternColumnsAndShareUniformWords) {
    TemplateRecords records(3);
    // A varying column takes record slot 0, asking again returns slot 0, and a new column takes
    // slot 1.
    EXPECT_EQ(records.values(std::vector<u32>{10, 20, 30}), TemplateValue::record(0));
    EXPECT_EQ(records.values(std::vector<u32>{10, 20, 30}), TemplateValue::record(0));
    EXPECT_EQ(records.values(std::vector<u32>{11, 21, 31}), TemplateValue::record(1));
    // The column is uniform but not below 0x100000, so it goes to the shared table.
    EXPECT_EQ(records.values(std::vector<u32>(3, 0x3F800000)), TemplateValue::shared(0));
    // rows holds one row per instance, so each column appears transposed: instance 0's row is {10,
    // 11}.
    EXPECT_EQ(records.rows, (std::vector<RecordColumn>{value_words({10, 11}), value_words({20, 21}),
                                                       value_words({30, 31})}));
    EXPECT_EQ(records.shared_table, value_words({0x3F800000}));
}

TEST(TemplateRecords, OffsetColumnsAreSeparateSlots) {
    std::vector<u32> column(27);
    // The values 1 to 27, then the same values plus 0x20000; different content gets its own slot.
    std::iota(column.begin(), column.end(), 1u);
    TemplateRecords records(27);
    EXPECT_EQ(records.values(column), TemplateValue::record(0));
    for (u32& v : column) {
        v += 0x20000;
    }
    EXPECT_EQ(records.values(column), TemplateValue::record(1));
    for (const auto& row : records.rows) {
        EXPECT_EQ(row.size(), 2u);
    }
}

TEST(TemplateRecords, UniformValuesAreConstantsBelowTheOneWordBound) {
    TemplateRecords records(2);
    // 0xFFFFF is the largest constant. 0x100000 and 0x200000 take shared slots 0 and 1, and asking
    // for 0x100000 again finds slot 0, with no record word written.
    EXPECT_EQ(records.values(std::vector<u32>{0xFFFFF, 0xFFFFF}), TemplateValue::constant(0xFFFFF));
    EXPECT_EQ(records.values(std::vector<u32>{0x100000, 0x100000}), TemplateValue::shared(0));
    EXPECT_EQ(records.values(std::vector<u32>{0x200000, 0x200000}), TemplateValue::shared(1));
    EXPECT_EQ(records.values(std::vector<u32>{0x100000, 0x100000}), TemplateValue::shared(0));
    EXPECT_EQ(records.record_length(), 0u);

    // A single instance never needs a record.
    TemplateRecords single(1);
    // With one instance every column is uniform, so values gives constants, words gives shared
    // slots, and the row stays empty.
    EXPECT_EQ(single.values(std::vector<u32>{7}), TemplateValue::constant(7));
    EXPECT_EQ(single.words(std::vector<Word>{Word::symbol("vek_stack_gelu")}),
              TemplateValue::shared(0));
    EXPECT_EQ(single.rows, std::vector<RecordColumn>(1));
}

TEST(TemplateRecords, WordsNeverBecomeConstantsAndKeepTheirOwnKeys) {
    TemplateRecords records(2);
    // words sends a uniform column to the shared table even for 5, which values would turn into a
    // constant.
    EXPECT_EQ(records.words(value_words({5, 5})), TemplateValue::shared(0));
    const std::vector<Word> kernels{Word::symbol("vek_stack_gelu"), Word::value(0)};
    EXPECT_EQ(records.words(kernels), TemplateValue::record(0));
    EXPECT_EQ(records.words(kernels), TemplateValue::record(0));
    // Same content through the other entry point: not found again.
    EXPECT_EQ(records.values(std::vector<u32>{10, 20}), TemplateValue::record(1));
    EXPECT_EQ(records.words(value_words({10, 20})), TemplateValue::record(2));
    EXPECT_EQ(records.values(std::vector<u32>{10, 20}), TemplateValue::record(1));
    EXPECT_EQ(records.words(value_words({10, 20})), TemplateValue::record(2));
    EXPECT_NE(hash_value_words(std::vector<u32>{10, 20}), hash_record_words(value_words({10, 20})));
}

TEST(TemplateRecords, SlotLimitsFailWithTheConversionErrorAndChangeNothing) {
    TemplateRecords records(2);
    // Fills all 65536 u16 slots; push_column adds no key to columns.
    for (u32 i = 0; i < 65536; ++i) {
        ASSERT_EQ(records.push_column(value_words({i, i + 1})), u16(i));
    }
    const auto rows = records.rows;
    const word keys = records.columns.size();
    const std::string conversion = "out of range integral type conversion attempted";
    // Each entry point fails with the conversion message, and the later checks on rows and
    // columns.size() show that nothing was left behind.
    EXPECT_EQ(records.push_column(value_words({1, 2})).error().message, conversion);
    EXPECT_EQ(records.values(std::vector<u32>{1, 2}).error().message, conversion);
    EXPECT_EQ(records.words(value_words({1, 2})).error().message, conversion);
    EXPECT_EQ(records.rows, rows);
    EXPECT_EQ(records.columns.size(), keys);
    // Uniform columns still work: they do not need a record slot.
    EXPECT_EQ(records.values(std::vector<u32>{3, 3}), TemplateValue::constant(3));

    // The shared table has its own 65536-slot limit: once it is full a new word fails, but the
    // existing 0x100005 is still found at slot 5.
    for (u32 i = 0; i < 65536; ++i) {
        ASSERT_EQ(records.shared(Word::value(0x100000 + i)), TemplateValue::shared(u16(i)));
    }
    EXPECT_EQ(records.shared(Word::symbol("vek_stack_gelu")).error().message, conversion);
    EXPECT_EQ(records.shared_table.size(), 65536u);
    EXPECT_EQ(records.shared_values.size(), 65536u);
    EXPECT_EQ(records.shared(Word::value(0x100005)), TemplateValue::shared(5));
}

}  // namespace
}  // namespace vek_runtime::static_codegen
