/*
 * Turns per-instance operand columns into template values. Uniform columns become immediate
 * constants or shared-table slots, and varying ones are appended as record columns, deduplicated
 * through an XXH3 hash of their words. The values and words entry points use the same columns map
 * but encode their keys differently, so equal content entered both ways gets two slots. A record
 * word holds either a value or the address of an interned std::string, and hashing and equality
 * read that encoding. Slots are u16, and each growing call checks the conversion before it changes
 * any state.
 */
#include "vek/runtime/static_codegen/template_records.hpp"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"

namespace vek_runtime::static_codegen {

namespace {

// Bound at which an immediate load needs one instruction word.
constexpr u32 ONE_WORD_CONSTANT_LIMIT = 0x100000;

// The bytes a key is hashed from: on the stack for the usual short columns.
class ByteBuffer {
  public:
    // Reserves heap space only when the content will not fit inline.
    void reserve(std::size_t size) {
        if (size > INLINE) {
            heap_.reserve(size);
        }
    }
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        // Stays inline until the total would pass 256 bytes; the inline prefix is then copied to
        // the heap once, and later appends go there. For example, hash_value_words keeps 27 values
        // (135 bytes) inline but spills at 52 (260 bytes).
        if (heap_.empty() && size_ + size <= INLINE) {
            std::memcpy(inline_ + size_, p, size);
        } else {
            if (heap_.empty()) {
                heap_.assign(inline_, inline_ + size_);
            }
            heap_.insert(heap_.end(), p, p + size);
        }
        size_ += size;
    }
    // The heap is non-empty only after a spill, so this picks the store that holds the bytes.
    u64 hash() const { return XXH3_64bits(heap_.empty() ? inline_ : heap_.data(), size_); }

  private:
    static constexpr std::size_t INLINE = 256;
    // Left uninitialised; only the first size_ bytes are read.
    unsigned char inline_[INLINE];
    std::size_t size_ = 0;
    std::vector<unsigned char> heap_;
};

void feed(ByteBuffer& bytes, const void* data, std::size_t size) {
    bytes.append(data, size);
}

template <class T>
void feed_value(ByteBuffer& bytes, T value) {
    feed(bytes, &value, sizeof value);
}

RuntimeError conversion_error() {
    return RuntimeError(std::string(INTEGER_CONVERSION_MESSAGE));
}

}  // namespace

StaticTemplateRecordWord StaticTemplateRecordWord::symbol(std::string_view name) {
    static_assert(sizeof(std::uintptr_t) <= sizeof(u64));
    // Stores the address of the std::string that SharedString yields for the name, split into
    // 32-bit halves; as_symbol joins them again.
    const auto address = reinterpret_cast<std::uintptr_t>(&SharedString(name).str());  // NOLINT
    const auto high = static_cast<u32>(static_cast<u64>(address) >> 32);
    // An address whose high half equalled VALUE_MARK would read back as a plain value.
    VEK_INVARIANT(high != VALUE_MARK, "an interned symbol name lies outside the value marker");
    return {static_cast<u32>(address), high};
}

std::size_t StaticTemplateRecordWordHash::operator()(const StaticTemplateRecordWord& word) const {
    if (const u32* value = word.as_value()) {
        // Symbols are hashed by their name bytes with seed 1, which is consistent with equality by
        // address, since equal addresses mean equal names.
        return static_cast<std::size_t>(XXH3_64bits(value, sizeof *value));
    }
    const std::string& name = *word.as_symbol();
    return static_cast<std::size_t>(XXH3_64bits_withSeed(name.data(), name.size(), 1));
}

u64 hash_value_words(std::span<const u32> values) {
    ByteBuffer bytes;
    // Five bytes per value: a tag byte 1 followed by the four value bytes.
    bytes.reserve(values.size() * 5);
    for (const u32 value : values) {
        feed_value<u8>(bytes, 1);
        feed_value(bytes, value);
    }
    return bytes.hash();
}

u64 hash_record_words(std::span<const StaticTemplateRecordWord> words) {
    ByteBuffer bytes;
    // Length first, then for each word a kind tag and either the value or the name length and
    // bytes. Because this encoding differs from hash_value_words, the same numbers normally land
    // under different keys.
    feed_value<u64>(bytes, words.size());
    for (const auto& word : words) {
        feed_value<u64>(bytes, word.kind_index());
        if (const u32* value = word.as_value()) {
            feed_value(bytes, *value);
        } else {
            const std::string& name = *word.as_symbol();
            feed_value<u64>(bytes, name.size());
            feed(bytes, name.data(), name.size());
        }
    }
    return bytes.hash();
}

std::expected<u16, RuntimeError> TemplateRecords::push_column(
    std::span<const StaticTemplateRecordWord> column) {
    VEK_INVARIANT(column.size() == rows.size(), "template record column has one word per instance");
    // The new slot is the current record length; at 65536 words the u16 conversion fails before
    // any row is touched.
    auto slot = checked_cast<u16>(record_length());
    if (!slot) {
        return std::unexpected(conversion_error());
    }
    for (word i = 0; i < rows.size(); ++i) {
        rows[i].push_back(column[i]);
    }
    return *slot;
}

std::expected<TemplateValue, RuntimeError> TemplateRecords::shared(
    const StaticTemplateRecordWord& word) {
    if (const auto found = shared_values.find(word); found != shared_values.end()) {
        return TemplateValue::shared(found->second);
    }
    // The table size becomes the new slot, and it is checked before the push, so a full table
    // still finds existing words.
    auto slot = checked_cast<u16>(shared_table.size());
    if (!slot) {
        return std::unexpected(conversion_error());
    }
    shared_table.push_back(word);
    shared_values.emplace(word, *slot);
    return TemplateValue::shared(*slot);
}

std::expected<TemplateValue, RuntimeError> TemplateRecords::words(
    std::span<const StaticTemplateRecordWord> column) {
    VEK_INVARIANT(!column.empty(), "a template has at least one instance");
    // A uniform column goes to the shared table even for a small value: words never yields a
    // constant.
    if (std::all_of(column.begin(), column.end(), [&](const auto& w) { return w == column[0]; })) {
        return shared(column[0]);
    }
    const u64 key = hash_record_words(column);
    // operator[] creates the bucket, so it is erased again if a failure leaves it empty; this
    // keeps columns unchanged on error.
    auto& candidates = columns[key];
    // Hash collisions are resolved by comparing whole columns.
    for (const auto& [stored, slot] : candidates) {
        if (std::ranges::equal(stored, column)) {
            return TemplateValue::record(slot);
        }
    }
    auto slot = push_column(column);
    if (!slot) {
        if (candidates.empty()) {
            columns.erase(key);
        }
        return std::unexpected(std::move(slot).error());
    }
    candidates.emplace_back(RecordColumn(column.begin(), column.end()), *slot);
    return TemplateValue::record(*slot);
}

std::expected<TemplateValue, RuntimeError> TemplateRecords::values(std::span<const u32> column) {
    VEK_INVARIANT(!column.empty(), "a template has at least one instance");
    if (std::all_of(column.begin(), column.end(), [&](u32 v) { return v == column[0]; })) {
        // Below 0x100000 the value is an immediate, for example 0xFFFFF; 0x100000 and above take a
        // shared-table slot.
        if (column[0] < ONE_WORD_CONSTANT_LIMIT) {
            return TemplateValue::constant(column[0]);
        }
        return shared(StaticTemplateRecordWord::value(column[0]));
    }
    const u64 key = hash_value_words(column);
    auto& candidates = columns[key];
    for (const auto& [stored, slot] : candidates) {
        // A stored symbol word never matches a number.
        const bool same = std::ranges::equal(stored, column, [](const auto& w, u32 v) {
            const u32* value = w.as_value();
            return value && *value == v;
        });
        if (same) {
            return TemplateValue::record(slot);
        }
    }
    RecordColumn words;
    words.reserve(column.size());
    for (const u32 v : column) {
        words.push_back(StaticTemplateRecordWord::value(v));
    }
    auto slot = push_column(words);
    if (!slot) {
        if (candidates.empty()) {
            columns.erase(key);
        }
        return std::unexpected(std::move(slot).error());
    }
    candidates.emplace_back(std::move(words), *slot);
    return TemplateValue::record(*slot);
}

}  // namespace vek_runtime::static_codegen
