// F143 encoding of 64 Mi floats in blocks of 32, each block with its own scale, against a plain
// float -> uint8_t conversion loop over the same data as the yardstick (target: within 4x).
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <vector>

#include "vek/runtime/blocked_data/f143.hpp"

namespace {

using namespace vek;
using namespace vek_runtime::blocked_data;

constexpr word VALUES = word{64} << 20;
constexpr word BLOCK = 32;

// Weight-like data: mostly small, with the spread of each block varying over many octaves.
const std::vector<float>& values() {
    static const std::vector<float> data = [] {
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::uniform_int_distribution<int> octave(-12, 6);
        std::vector<float> out(VALUES);
        for (word b = 0; b < VALUES; b += BLOCK) {
            const float spread = std::ldexp(1.0f, octave(rng));
            for (word i = b; i < b + BLOCK; ++i) {
                out[i] = normal(rng) * spread;
            }
        }
        return out;
    }();
    return data;
}

void BM_F143EncodeBlocks(benchmark::State& state) {
    const auto& in = values();
    std::vector<u8> bytes(VALUES);
    std::vector<i8> scales(VALUES / BLOCK);
    for (auto _ : state) {
        for (word b = 0; b < VALUES / BLOCK; ++b) {
            const std::span<const float> block(in.data() + b * BLOCK, BLOCK);
            const i8 scale = f143_scale(block);
            scales[b] = scale;
            u8* out = bytes.data() + b * BLOCK;
            for (word i = 0; i < BLOCK; ++i) {
                out[i] = f143_from_f32(block[i], scale);
            }
        }
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(scales.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * VALUES));
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * VALUES * sizeof(float)));
}
BENCHMARK(BM_F143EncodeBlocks)->Unit(benchmark::kMillisecond);

// The yardstick: one truncating conversion per value (through i32, which is defined for
// negative values too).
void BM_PlainFloatToU8(benchmark::State& state) {
    const auto& in = values();
    std::vector<u8> bytes(VALUES);
    for (auto _ : state) {
        for (word i = 0; i < VALUES; ++i) {
            bytes[i] = static_cast<u8>(static_cast<i32>(in[i]));
        }
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * VALUES));
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * VALUES * sizeof(float)));
}
BENCHMARK(BM_PlainFloatToU8)->Unit(benchmark::kMillisecond);

}  // namespace
