#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "vek/support/int.hpp"

namespace vek_package {

using namespace vek;

// An effective memory element: 16 KiB below interleaved memory, 32 KiB from there up.
struct EffectiveMemoryElement {
    u8 index = 0;
    u32 start = 0;
    u32 end = 0;
    friend bool operator==(const EffectiveMemoryElement&, const EffectiveMemoryElement&) = default;
};

// The element holding `address`; absent outside SRAM.
std::optional<EffectiveMemoryElement> vek21_effective_memory_element(u32 address);

// The elements touched by [address, address + bytes), ascending; absent for an empty span or one
// that leaves SRAM.
std::optional<std::vector<EffectiveMemoryElement>> vek21_effective_memory_elements(u32 address,
                                                                                   u32 bytes);

// The first and last element index of the same span, without building the list: the elements a
// span touches are always consecutive.
std::optional<std::pair<u8, u8>> vek21_effective_memory_element_indices(u32 address, u32 bytes);

}  // namespace vek_package
