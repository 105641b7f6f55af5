#pragma once

#include <bit>
#include <span>

#include "vek/support/int.hpp"

namespace vek_runtime::blocked_data {

using namespace vek;

// F143: one byte per value (sign, 4 exponent bits with bias 8, 3 mantissa bits) with one shared
// power-of-two scale per block. 0x80 is the only NaN; there is no negative zero or infinity.

// The block scale: the largest finite magnitude maps into (120, 240] unless the clamp to
// -32..=31 applies; 0 for a block without a non-zero finite value.
i8 f143_scale(std::span<const float> values);

// The byte of `value`, already divided by 2^scale: round half to even, saturating at +-240.
// Defined here and branch-free so that block loops vectorise.
inline u8 f143_from_scaled_f32(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 24) & 0x80;
    const u32 a = bits & 0x7fffffff;
    // Normal range: round the float mantissa to three bits; a carry moves into the exponent.
    // 952 = (127 - 8) << 3 rebiases the exponent.
    const u32 normal = ((a + 0x7ffff + ((a >> 20) & 1)) >> 20) - 952;
    // Below 2^-7: multiples of 2^-10, rounded by the float addition of 2^23.
    const float scaled = std::bit_cast<float>(a) * 1024.0f + 8388608.0f;
    const u32 subnormal = std::bit_cast<u32>(scaled) - 0x4b000000;
    // Selection by masks rather than branches; `a` fits i32, whose compares every vector
    // unit has.
    const i32 magnitude_bits = static_cast<i32>(a);
    const u32 is_normal = 0u - u32{magnitude_bits >= 0x3c000000};     // 2^-7
    const u32 is_saturated = 0u - u32{magnitude_bits >= 0x43700000};  // 240.0f
    const u32 is_nan = 0u - u32{magnitude_bits > 0x7f800000};
    u32 magnitude = (normal & is_normal) | (subnormal & ~is_normal);
    magnitude = (magnitude & ~is_saturated) | (0x7f & is_saturated);
    const u32 byte = (sign | magnitude) & (0u - u32{magnitude != 0});
    return static_cast<u8>((byte & ~is_nan) | (0x80 & is_nan));
}

// The byte of `value` at block scale `scale`. The factor 2^-scale is built from its exponent
// field, 127 - scale, with a zero mantissa.
inline u8 f143_from_f32(float value, i8 scale) {
    const float factor = std::bit_cast<float>(static_cast<u32>(127 - i32{scale}) << 23);
    return f143_from_scaled_f32(value * factor);
}

// The value of `bits` at block scale `scale`; 0x80 gives a quiet NaN.
float f143_to_f32(u8 bits, i8 scale);

}  // namespace vek_runtime::blocked_data
