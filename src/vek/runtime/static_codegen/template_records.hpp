#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"
#include "vek/support/shared_string.hpp"

namespace vek_runtime::static_codegen {

using namespace vek;

// One word of a record or shared table: a plain value, or a runtime symbol whose address is
// stored when the word is written to tile memory. Tiles hold millions of record words, nearly all
// plain values, so a word is 8 bytes: a value sits in the low half under an all-ones high half;
// a symbol is the address of its interned name, which in user space never has that high half.
class StaticTemplateRecordWord {
  public:
    StaticTemplateRecordWord() = default;

    static StaticTemplateRecordWord value(u32 v) { return {v, VALUE_MARK}; }
    static StaticTemplateRecordWord symbol(std::string_view name);

    const u32* as_value() const { return high_ == VALUE_MARK ? &low_ : nullptr; }
    const std::string* as_symbol() const {
        return high_ == VALUE_MARK ? nullptr
                                   : reinterpret_cast<const std::string*>(  // NOLINT
                                         (std::uintptr_t{high_} << 32) | low_);
    }
    // 0 for a value, 1 for a symbol.
    word kind_index() const { return high_ == VALUE_MARK ? 0 : 1; }

    // Names are interned, so equal symbols are equal addresses.
    friend bool operator==(const StaticTemplateRecordWord&,
                           const StaticTemplateRecordWord&) = default;

  private:
    static constexpr u32 VALUE_MARK = ~u32{0};
    StaticTemplateRecordWord(u32 low, u32 high) : low_(low), high_(high) {}

    u32 low_ = 0;
    u32 high_ = VALUE_MARK;
};

struct StaticTemplateRecordWordHash {
    std::size_t operator()(const StaticTemplateRecordWord& word) const;
};

// How generated code obtains an operand.
struct TemplateValue {
    // Materialised with an immediate load.
    struct Constant {
        u32 value;
        friend bool operator==(const Constant&, const Constant&) = default;
    };
    // A slot of the executing instance's record.
    struct Record {
        u16 slot;
        friend bool operator==(const Record&, const Record&) = default;
    };
    // A slot of the template's shared table.
    struct Shared {
        u16 slot;
        friend bool operator==(const Shared&, const Shared&) = default;
    };

    std::variant<Constant, Record, Shared> value;

    static TemplateValue constant(u32 v) { return {Constant{v}}; }
    static TemplateValue record(u16 slot) { return {Record{slot}}; }
    static TemplateValue shared(u16 slot) { return {Shared{slot}}; }
    bool is_record() const { return std::holds_alternative<Record>(value); }
    friend bool operator==(const TemplateValue&, const TemplateValue&) = default;
};

using RecordColumn = std::vector<StaticTemplateRecordWord>;

u64 hash_value_words(std::span<const u32> values);
u64 hash_record_words(std::span<const StaticTemplateRecordWord> words);

// Turns per-instance operand columns into template values while one template is planned.
// Identical columns share one slot; a failed call leaves everything unchanged.
struct TemplateRecords {
    // One row per instance; all rows have the same length.
    std::vector<RecordColumn> rows;
    std::unordered_map<u64, std::vector<std::pair<RecordColumn, u16>>> columns;
    RecordColumn shared_table;
    std::unordered_map<StaticTemplateRecordWord, u16, StaticTemplateRecordWordHash> shared_values;

    explicit TemplateRecords(word instance_count) : rows(instance_count) {}

    word instance_count() const { return rows.size(); }
    word record_length() const { return rows.empty() ? 0 : rows[0].size(); }

    // Appends a column without interning; one word per instance.
    std::expected<u16, RuntimeError> push_column(std::span<const StaticTemplateRecordWord> column);
    // Interns one word of the shared table.
    std::expected<TemplateValue, RuntimeError> shared(const StaticTemplateRecordWord& word);
    // A column that may hold symbols, one word per instance.
    std::expected<TemplateValue, RuntimeError> words(
        std::span<const StaticTemplateRecordWord> column);
    // A numeric operand, one number per instance.
    std::expected<TemplateValue, RuntimeError> values(std::span<const u32> column);
};

}  // namespace vek_runtime::static_codegen
