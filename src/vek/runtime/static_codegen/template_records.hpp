#pragma once

#include <expected>
#include <span>
#include <string>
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
// stored when the word is written to tile memory.
struct StaticTemplateRecordWord {
    struct Value {
        u32 value;
        friend bool operator==(const Value&, const Value&) = default;
    };
    // Tiles hold millions of record words, nearly all plain values: a symbol's name is shared
    // so that a word stays small.
    struct Symbol {
        SharedString name;
        friend bool operator==(const Symbol&, const Symbol&) = default;
    };

    std::variant<Value, Symbol> word;

    static StaticTemplateRecordWord value(u32 v) { return {Value{v}}; }
    static StaticTemplateRecordWord symbol(std::string name) {
        return {Symbol{SharedString(std::move(name))}};
    }
    const u32* as_value() const {
        const auto* v = std::get_if<Value>(&word);
        return v ? &v->value : nullptr;
    }
    const std::string* as_symbol() const {
        const auto* s = std::get_if<Symbol>(&word);
        return s ? &s->name.str() : nullptr;
    }
    friend bool operator==(const StaticTemplateRecordWord&,
                           const StaticTemplateRecordWord&) = default;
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
