#pragma once

#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime::static_codegen {

using namespace vek;

// A half-open byte range [start, end) of a generated program.
struct ByteRange {
    word start = 0;
    word end = 0;

    word size() const { return end > start ? end - start : 0; }
    bool contains(word offset) const { return start <= offset && offset < end; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One tile's static code: little-endian instruction words, cut into objects that placement may
// put anywhere, each in one piece. The objects are in order, adjacent and cover every byte.
struct GeneratedProgram {
    std::vector<u8> bytes;
    std::vector<ByteRange> objects;

    word len() const { return bytes.size(); }
    friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

// Where each object of a program was placed.
struct GeneratedCodeLayout {
    struct Object {
        ByteRange range;
        u32 start = 0;
        friend bool operator==(const Object&, const Object&) = default;
    };
    std::vector<Object> objects;

    // One placement (start, end) per object, in object order, each at least as long as its
    // object.
    static std::expected<GeneratedCodeLayout, RuntimeError> create(
        const GeneratedProgram& program, std::span<const AddressRange> placements);

    // Address of word `word_index` inside the object holding it.
    std::expected<u32, RuntimeError> address(word word_index) const;

    friend bool operator==(const GeneratedCodeLayout&, const GeneratedCodeLayout&) = default;
};

// How addresses of a program's own words are computed: one base for the whole program, or the
// placement of each object. Both give the same number of words, since every code address loads
// with one instruction.
struct GeneratedAddressMap {
    struct Contiguous {
        u32 base = 0;
        friend bool operator==(const Contiguous&, const Contiguous&) = default;
    };
    struct Segmented {
        GeneratedCodeLayout layout;
        friend bool operator==(const Segmented&, const Segmented&) = default;
    };
    std::variant<Contiguous, Segmented> value;

    static GeneratedAddressMap contiguous(u32 base) { return {Contiguous{base}}; }
    static GeneratedAddressMap segmented(GeneratedCodeLayout layout) {
        return {Segmented{std::move(layout)}};
    }
    friend bool operator==(const GeneratedAddressMap&, const GeneratedAddressMap&) = default;
};

std::expected<u32, RuntimeError> generated_address(const GeneratedAddressMap& map, word word_index);

}  // namespace vek_runtime::static_codegen
