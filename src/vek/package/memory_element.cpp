/*
 * Maps tile SRAM addresses to effective memory elements: 16 KiB elements from the SRAM base up to
 * the interleaved base, 32 KiB elements from there to the SRAM end. element_index numbers the low
 * elements from 0 and continues the high ones from FIRST_HIGH_INDEX. Each public function first
 * checks the address or span against SRAM, then derives one element, the ordered list of elements,
 * or only the first and last index.
 */
#include "vek/package/memory_element.hpp"

#include <algorithm>

#include "vek/package/memory_map.hpp"

namespace vek_package {

namespace {

constexpr u32 LOW_ELEMENT_SIZE = 0x4000;
constexpr u32 HIGH_ELEMENT_SIZE = 0x8000;
// (0x80000 - 0x4C000) / 0x4000 = 13 low elements, so the first high element is number 13.
constexpr u8 FIRST_HIGH_INDEX =
    (VEK21_INTERLEAVED_MEMORY_BASE - TILE_MEMORY_BASE) / LOW_ELEMENT_SIZE;

static_assert(FIRST_HIGH_INDEX == 13);

// Caller guarantees `address` lies in SRAM.
u8 element_index(u32 address) {
    // Example: 0x90000 lies above the interleaved base and gets 13 + 0x10000 / 0x8000 = 15.
    if (address < VEK21_INTERLEAVED_MEMORY_BASE) {
        return static_cast<u8>((address - TILE_MEMORY_BASE) / LOW_ELEMENT_SIZE);
    }
    return static_cast<u8>(FIRST_HIGH_INDEX +
                           (address - VEK21_INTERLEAVED_MEMORY_BASE) / HIGH_ELEMENT_SIZE);
}

bool span_in_sram(u32 address, u32 bytes) {
    // Summing in 64 bits keeps a span near the top of the u32 range from wrapping past the SRAM
    // check; an empty span is rejected.
    const u64 end = u64{address} + bytes;
    return bytes != 0 && address >= TILE_MEMORY_BASE && end <= TILE_MEMORY_END;
}

}  // namespace

std::optional<EffectiveMemoryElement> vek21_effective_memory_element(u32 address) {
    if (address < TILE_MEMORY_BASE || address >= TILE_MEMORY_END) {
        return std::nullopt;
    }
    const u32 size = address < VEK21_INTERLEAVED_MEMORY_BASE ? LOW_ELEMENT_SIZE : HIGH_ELEMENT_SIZE;
    // Masking works because both sizes are powers of two and the element boundaries are aligned to
    // them: 0x7FFFF & ~0x3FFF = 0x7C000.
    const u32 start = address & ~(size - 1);
    return EffectiveMemoryElement{element_index(address), start, start + size};
}

std::optional<std::vector<EffectiveMemoryElement>> vek21_effective_memory_elements(u32 address,
                                                                                   u32 bytes) {
    if (!span_in_sram(address, bytes)) {
        return std::nullopt;
    }
    const u32 end = address + bytes;
    std::vector<EffectiveMemoryElement> elements;
    // Each step appends the element under the cursor and jumps to that element's end, or to the
    // span's end if sooner. For 0x7FFF0 + 32 the steps yield element 12, then element 13 at
    // 0x80000, then stop at 0x80010.
    for (u32 cursor = address; cursor < end;) {
        // The dereference relies on span_in_sram having kept every cursor inside SRAM.
        const EffectiveMemoryElement element = *vek21_effective_memory_element(cursor);
        elements.push_back(element);
        cursor = std::min(end, element.end);
    }
    return elements;
}

std::optional<std::pair<u8, u8>> vek21_effective_memory_element_indices(u32 address, u32 bytes) {
    if (!span_in_sram(address, bytes)) {
        return std::nullopt;
    }
    // The last byte is address + bytes - 1, which is in range because span_in_sram rejected empty
    // spans.
    return std::pair{element_index(address), element_index(address + bytes - 1)};
}

}  // namespace vek_package
