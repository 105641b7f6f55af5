/*
 * Tests the F143 byte codec and its block scale. Listed cases cover encoding and decoding. Every
 * non-NaN byte must round-trip at every scale in the clamp range. The branch-free encoder is
 * compared with a stepwise reference over every sign, exponent and top-three-mantissa pattern. The
 * scale is range-checked on listed blocks and on random rapidcheck blocks. A final property checks
 * that encoding and decoding never reverse the order of two values.
 */
#include "vek/runtime/blocked_data/f143.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace vek_runtime::blocked_data {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// The encoding step by step, straight from its definition, for comparison with the
// branch-free one.
u8 reference_from_scaled(float x) {
    // The sign is read before any other case so that saturated and subnormal results keep it; NaN,
    // zero and underflow to zero return without it.
    const u8 sign = std::signbit(x) ? 0x80 : 0;
    const float a = std::fabs(x);
    if (std::isnan(a)) {
        return 0x80;
    }
    if (a == 0.0f) {
        return 0;
    }
    // The format has no infinity, so infinities and everything from 240 up saturate to 0x7f with
    // the sign.
    if (std::isinf(a) || a >= 240.0f) {
        return sign | 0x7f;
    }
    // Below 2^-7 the byte holds a multiple of 2^-10 directly, rounded half to even by lrint in the
    // default rounding mode. A quotient of 8 is byte 0x08, the smallest normal value 2^-7. A zero
    // quotient drops the sign, so no negative zero comes out.
    if (a < 0.0078125f) {
        const long q = std::min(std::lrint(a * 1024.0f), 8L);
        return q == 0 ? 0 : static_cast<u8>(sign | q);
    }
    // e is the unbiased float exponent, and the F143 field adds bias 8. Example: 7.25 = 1.8125 *
    // 2^2 gives (0.8125 * 8) = 6.5, rounded to even 6, so the byte is 10 << 3 | 6 = 0x56.
    const int e = static_cast<int>((std::bit_cast<u32>(a) >> 23) & 0xff) - 127;
    int exponent = e + 8;
    long f = std::lrint((a / std::ldexp(1.0f, e) - 1.0f) * 8.0f);
    // A mantissa rounding up to 8 carries into the exponent: 7.75 gives 7.5, rounded to 8, so
    // exponent 11 with mantissa 0, byte 0x58.
    if (f == 8) {
        f = 0;
        ++exponent;
    }
    if (exponent > 15) {
        return sign | 0x7f;
    }
    return static_cast<u8>(sign | exponent << 3 | f);
}

// Each value goes through both entry points; at scale 0 the factor of f143_from_f32 is exactly 1,
// so both must agree.
TEST(F143, EncodesTheListedValuesAtScaleZero) {
    const std::vector<std::pair<float, u8>> cases{
        // Ties go to the even mantissa.
        {7.0f, 0x56},
        {7.25f, 0x56},
        {7.5f, 0x57},
        {7.75f, 0x58},
        {8.0f, 0x58},
        {8.5f, 0x58},
        {9.0f, 0x59},
        {9.5f, 0x5a},
        {232.0f, 0x7e},
        {239.9f, 0x7f},
        {-7.75f, 0xd8},
        // Saturation and the single NaN.
        {240.0f, 0x7f},
        {1e9f, 0x7f},
        {INF, 0x7f},
        {-240.5f, 0xff},
        {-INF, 0xff},
        {std::numeric_limits<float>::quiet_NaN(), 0x80},
        {-std::numeric_limits<float>::quiet_NaN(), 0x80},
        // Subnormal boundaries; nothing rounds to negative zero.
        {0.0078125f, 0x08},
        {0.00390625f, 0x04},
        {std::ldexp(1.0f, -10), 0x01},
        {std::ldexp(1.0f, -11), 0x00},
        {std::ldexp(3.0f, -11), 0x02},
        {std::nextafter(0.0078125f, 0.0f), 0x08},
        {-0.0001f, 0x00},
        {-0.0f, 0x00},
        {0.0f, 0x00},
        {-std::ldexp(1.0f, -10), 0x81},
        {std::numeric_limits<float>::denorm_min(), 0x00}};
    for (auto [value, byte] : cases) {
        EXPECT_EQ(f143_from_scaled_f32(value), byte) << value;
        EXPECT_EQ(f143_from_f32(value, 0), byte) << value;
    }
    // 464 at scale 1 becomes 232, byte 0x7e; 2^-42 at scale -32 becomes 2^-10, the smallest
    // subnormal byte 0x01.
    EXPECT_EQ(f143_from_f32(464.0f, 1), 0x7e);
    EXPECT_EQ(f143_from_f32(std::ldexp(1.0f, -42), -32), 0x01);
}

TEST(F143, DecodesMagnitudesSignsAndScales) {
    EXPECT_TRUE(std::isnan(f143_to_f32(0x80, 0)));
    EXPECT_TRUE(std::isnan(f143_to_f32(0x80, 5)));
    // 0x7f is exponent 15, mantissa 7: 1.875 * 2^7 = 240, the largest magnitude. 0x08 is exponent
    // 1, mantissa 0: 2^-7. 0x07 is the subnormal 7 * 2^-10.
    EXPECT_EQ(f143_to_f32(0x7f, 0), 240.0f);
    EXPECT_EQ(f143_to_f32(0xff, 1), -480.0f);
    EXPECT_EQ(f143_to_f32(0x08, 0), 0.0078125f);
    EXPECT_EQ(f143_to_f32(0x07, 0), 7.0f / 1024.0f);
    EXPECT_EQ(f143_to_f32(0x81, -3), -std::ldexp(1.0f, -13));
    EXPECT_EQ(f143_to_f32(0x00, 9), 0.0f);
    EXPECT_FALSE(std::signbit(f143_to_f32(0x00, -9)));
    // Scales outside the -32..31 that f143_scale returns still decode; 2^-128 is a float
    // subnormal.
    EXPECT_EQ(f143_to_f32(0x40, 127), std::ldexp(1.0f, 127));
    EXPECT_EQ(f143_to_f32(0x40, -128), std::ldexp(1.0f, -128));
}

// At these scales the factor's exponent field 127 - scale stays within 96..159, a normal float, so
// each value converts exactly. 0x80 is skipped because it decodes to NaN.
TEST(F143, EveryByteRoundTripsAtEveryBlockScale) {
    for (int scale = -32; scale <= 31; ++scale) {
        for (int byte = 0; byte < 256; ++byte) {
            if (byte == 0x80) {
                continue;
            }
            const float value = f143_to_f32(static_cast<u8>(byte), static_cast<i8>(scale));
            ASSERT_EQ(f143_from_f32(value, static_cast<i8>(scale)), byte)
                << "scale " << scale << " value " << value;
        }
    }
}

TEST(F143, BranchFreeEncodingMatchesTheStepwiseDefinition) {
    // Rounding depends on the bits below the third mantissa bit: cover every sign, exponent and
    // top-three-mantissa combination with the low bits at and around the halfway point.
    const u32 lows[] = {0, 1, 0x7ffff, 0x80000, 0x80001, 0xfffff, 0x12345, 0xabcde};
    // high spans 12 bits: the sign, the eight exponent bits and the top three mantissa bits,
    // shifted to bit 20. Exponent 255 brings in infinities and NaNs. The low parts sit at, just
    // below and just above the halfway point 0x80000, plus two arbitrary patterns: 4096 * 8 cases.
    for (u32 high = 0; high < (1u << 12); ++high) {
        for (u32 low : lows) {
            const float x = std::bit_cast<float>(high << 20 | low);
            ASSERT_EQ(f143_from_scaled_f32(x), reference_from_scaled(x))
                << std::hex << (high << 20 | low);
        }
    }
}

TEST(F143, ScaleBringsTheLargestMagnitudeIntoRange) {
    for (float m : {0.001f, 0.1f, 1.0f, 100.0f, 10000.0f, 240.0f, 120.0f, 241.0f,
                    std::nextafter(480.0f, INF), std::ldexp(240.0f, -40)}) {
        for (float v : {m, -m}) {
            // INF counts as zero in the scale, so m stays the largest finite magnitude of each
            // block.
            const float block[] = {0.5f * v, v, -0.25f * v, INF};
            const i8 scale = f143_scale(block);
            const double scaled = std::ldexp(double{m}, -scale);
            // -32 means the clamp applied. For 240 * 2^-40 the unclamped scale is -40, so its
            // scaled value falls far below 120.
            if (scale != -32) {
                EXPECT_GT(scaled, 120.0) << m;
            }
            EXPECT_LE(scaled, 240.0) << m;
        }
    }
    const float nothing[] = {0.0f, -0.0f, INF, -INF, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(f143_scale(nothing), 0);
    EXPECT_EQ(f143_scale(std::span<const float>{}), 0);
    // The float maximum would need scale 121 and denorm_min would need -134; both clamp.
    const float huge[] = {std::numeric_limits<float>::max()};
    EXPECT_EQ(f143_scale(huge), 31);
    const float tiny[] = {std::numeric_limits<float>::denorm_min()};
    EXPECT_EQ(f143_scale(tiny), -32);
}

// A finite float of any exponent.
rc::Gen<float> finite_float() {
    return rc::gen::map(rc::gen::arbitrary<u32>(), [](u32 bits) {
        const float f = std::bit_cast<float>(bits);
        // Non-finite bit patterns become 1.0f, so the generator still reaches subnormals and every
        // finite exponent.
        return std::isfinite(f) ? f : 1.0f;
    });
}

RC_GTEST_PROP(F143, ScaleOfARandomBlockMapsItsLargestMagnitudeIntoRange, ()) {
    // Each of the 32 values is either an arbitrary finite float or a multiple of 1/64 below 1562.5
    // in magnitude, so blocks mix wildly different and similar exponents.
    const auto block = *rc::gen::container<std::vector<float>>(
        32,
        rc::gen::oneOf(finite_float(), rc::gen::map(rc::gen::inRange(-100000, 100000), [](int i) {
                           return static_cast<float>(i) / 64.0f;
                       })));
    // The largest magnitude is taken in double, independently of the bit tricks inside f143_scale.
    double largest = 0;
    for (float v : block) {
        largest = std::max(largest, std::fabs(double{v}));
    }
    const i8 scale = f143_scale(block);
    if (largest == 0) {
        RC_ASSERT(scale == 0);
        return;
    }
    const double scaled = std::ldexp(largest, -scale);
    // Each bound may fail only at the clamp that limits it: 31 for huge maxima, -32 for tiny ones.
    RC_ASSERT(scale == 31 || scaled <= 240.0);
    RC_ASSERT(scale == -32 || scaled > 120.0);
}

RC_GTEST_PROP(F143, EncodingIsMonotoneInTheValue, ()) {
    // rapidcheck's inRange excludes its upper end, so the scale runs over -32..31.
    const i8 scale = *rc::gen::inRange<i8>(-32, 32);
    const float a = *rc::gen::oneOf(finite_float(), rc::gen::element(INF, -INF, 0.0f, -0.0f));
    // Spreads from 2^(scale-14) to 2^(scale+9) make b fall both within one quantum of a and many
    // quanta above it.
    const float spread = std::ldexp(1.0f, scale + *rc::gen::inRange(-14, 10));
    const float b = a + spread * static_cast<float>(*rc::gen::inRange(0, 1000)) / 64.0f;
    RC_PRE(a <= b);
    // Decoded values are compared rather than bytes, because byte order puts every negative above
    // every positive.
    RC_ASSERT(f143_to_f32(f143_from_f32(a, scale), scale) <=
              f143_to_f32(f143_from_f32(b, scale), scale));
}

}  // namespace
}  // namespace vek_runtime::blocked_data
