/*
 * Maps word indices of generated tile code to 32-bit addresses, either from one base address or
 * through a layout that records where each code object was placed. Creating a layout checks that
 * placements match the objects one to one and are large enough. Lookups then find the object
 * holding the word's byte offset and add the word's distance from that object's start. Every
 * addition is checked so that no address wraps past 32 bits.
 */
#include "vek/runtime/static_codegen/generated_code.hpp"

#include <limits>

#include "vek/support/checked_cast.hpp"

namespace vek_runtime::static_codegen {

namespace {

// u64 so the 64-bit contiguous offset can be compared against it directly.
constexpr u64 U32_MAX = std::numeric_limits<u32>::max();

RuntimeError offset_overflow() {
    return RuntimeError("generated code offset overflow");
}

RuntimeError address_overflow() {
    return RuntimeError("generated code address overflow");
}

}  // namespace

std::expected<GeneratedCodeLayout, RuntimeError> GeneratedCodeLayout::create(
    const GeneratedProgram& program, std::span<const AddressRange> placements) {
    if (placements.size() != program.objects.size()) {
        return std::unexpected(
            RuntimeError("generated object placement count differs from the program"));
    }
    GeneratedCodeLayout layout;
    layout.objects.reserve(placements.size());
    for (word i = 0; i < placements.size(); ++i) {
        const auto [start, end] = placements[i];
        const ByteRange range = program.objects[i];
        // A reversed placement is rejected before end - start is used, and the same error covers
        // both cases.
        if (end < start || word{end - start} < range.size()) {
            return std::unexpected(RuntimeError("generated object placement is too small"));
        }
        layout.objects.push_back({range, start});
    }
    return layout;
}

std::expected<u32, RuntimeError> GeneratedCodeLayout::address(word word_index) const {
    // Rejects indices whose byte offset 4 * word_index would not fit in a word.
    if (word_index > std::numeric_limits<word>::max() / 4) {
        return std::unexpected(offset_overflow());
    }
    const word offset = 4 * word_index;
    // Objects are searched in object order, which placement need not follow: a later object may
    // sit lower in memory.
    for (const auto& object : objects) {
        if (object.range.contains(offset)) {
            const word delta = offset - object.range.start;
            // object.start is a u32, so U32_MAX - object.start cannot underflow; a start of
            // 0xFFFFFFFC allows a delta of at most 3.
            if (delta > U32_MAX - object.start) {
                return std::unexpected(address_overflow());
            }
            return static_cast<u32>(object.start + delta);
        }
    }
    return std::unexpected(RuntimeError("generated code target is outside its objects"));
}

std::expected<u32, RuntimeError> generated_address(const GeneratedAddressMap& map,
                                                   word word_index) {
    if (const auto* segmented = std::get_if<GeneratedAddressMap::Segmented>(&map.value)) {
        return segmented->layout.address(word_index);
    }
    const u32 base = std::get<GeneratedAddressMap::Contiguous>(map.value).base;
    const auto index = vek::checked_cast<u32>(word_index);
    if (!index) {
        return std::unexpected(RuntimeError(std::string(index.error().message())));
    }
    // The multiplication happens in 64 bits: base 0xFFFFFFF0 with index 3 gives 0xFFFFFFFC, while
    // index 4 overflows the sum.
    const u64 offset = u64{*index} * 4;
    if (offset > U32_MAX) {
        return std::unexpected(offset_overflow());
    }
    if (offset > U32_MAX - base) {
        return std::unexpected(address_overflow());
    }
    return static_cast<u32>(base + offset);
}

}  // namespace vek_runtime::static_codegen
