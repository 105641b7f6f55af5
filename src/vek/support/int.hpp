#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vek {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// The machine word: phase numbers, indices and lifetimes.
using word = std::size_t;

// All-ones machine word: "live to the end" for lifetimes, "none" for chain links.
inline constexpr word ALL_ONES = std::numeric_limits<word>::max();

}  // namespace vek
