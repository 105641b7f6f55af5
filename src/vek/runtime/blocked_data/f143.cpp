#include "vek/runtime/blocked_data/f143.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vek_runtime::blocked_data {

i8 f143_scale(std::span<const float> values) {
    // Non-negative floats order like their bit patterns, which fit i32; infinities and NaNs
    // lie at or above 0x7f800000 and count as zero. Branch-free so that the loop vectorises.
    i32 largest = 0;
    for (float v : values) {
        const auto a = static_cast<i32>(std::bit_cast<u32>(v) & 0x7fffffff);
        largest = std::max(largest, a < 0x7f800000 ? a : 0);
    }
    if (largest == 0) {
        return 0;
    }
    // ceil(log2(m / 240)) exactly: with m = 1.f * 2^e and 240 = 1.875 * 2^7 it is e - 7, plus
    // one when the mantissa exceeds 1.875. Subnormal maxima land far below the clamp.
    const i32 exponent = (largest >> 23) - 127;
    const i32 scale = exponent - 7 + ((largest & 0x7fffff) > 0x700000 ? 1 : 0);
    return static_cast<i8>(std::clamp(scale, -32, 31));
}

float f143_to_f32(u8 bits, i8 scale) {
    if (bits == 0x80) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const int exponent = (bits >> 3) & 0xf;
    const float mantissa = static_cast<float>(bits & 7);
    const float magnitude = exponent == 0 ? std::ldexp(mantissa, -10)
                                          : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
    const float value = (bits & 0x80) != 0 ? -magnitude : magnitude;
    return value * std::ldexp(1.0f, scale);
}

}  // namespace vek_runtime::blocked_data
