#pragma once

#include <expected>
#include <span>
#include <vector>

#include "vek/package/profile_step.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime {

using namespace vek;

// The sampled cycle counts of one profiled step.
struct CycleSample {
    vek_package::ProfileStep step;
    u32 start_cycle = 0;
    u32 end_cycle = 0;
    friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
    // One per step, in step order.
    std::vector<CycleSample> samples;
    u32 physical_tile = 0;
    friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
    // In the order of the layout's tiles.
    std::vector<TileProfile> tiles;
    // Device clock frequency, passed through.
    u64 clock_hz = 0;
    friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

// Where one tile's samples lie and how they are arranged. Samples are little-endian u32 cycle
// counts: with `boundary_samples` one per step boundary (n + 1 values, step i runs from value i
// to value i + 1), otherwise a start/end pair per step (2n values).
struct ProfileTileLayout {
    std::vector<vek_package::ProfileStep> steps;
    // Relative to the layout's `output_offset`.
    word file_offset = 0;
    u32 physical_tile = 0;
    bool boundary_samples = false;
    friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

struct ProfileLayout {
    std::vector<ProfileTileLayout> tiles;
    // Byte offset of the profile area within the host result.
    word output_offset = 0;

    // Pairs every step with its samples. Any layout is safe to decode: ranges outside
    // `host_result` are reported, never read. The first failing tile fails the whole call.
    std::expected<ProfileReport, RuntimeError> decode(std::span<const u8> host_result,
                                                      u64 clock_hz) &&;

    friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

}  // namespace vek_runtime
