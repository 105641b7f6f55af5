/*
 * Turns a profiled run's host result into per-tile cycle samples. sample_bytes sizes each tile's
 * sample range with overflow checks, and decode checks every range against the area that starts at
 * output_offset. Only after all ranges pass does decode read the u32 words with read_u32_le and
 * move each step into the report. Decode is rvalue-qualified because it moves the steps out of the
 * layout.
 */
#include "vek/runtime/profile_layout.hpp"

#include <optional>
#include <utility>

namespace vek_runtime {

using vek_package::ProfileStep;

namespace {

// Bytes of one tile's samples; absent when the count does not fit a machine word.
std::optional<word> sample_bytes(const ProfileTileLayout& tile) {
    // Boundary samples take n + 1 four-byte values and pairs take 8 bytes per step. For example, 2
    // steps need 12 bytes with boundary samples and 16 bytes without.
    const word n = tile.steps.size();
    word values = 0;
    word bytes = 0;
    if (tile.boundary_samples) {
        if (__builtin_add_overflow(n, word{1}, &values) ||
            __builtin_mul_overflow(values, word{4}, &bytes)) {
            return std::nullopt;
        }
    } else if (__builtin_mul_overflow(n, word{8}, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// The caller must ensure that offset + 4 lies within bytes. For the last step, decode reads up to
// 4n + 4 (boundary) or 8n (pairs), which is exactly sample_bytes.
u32 read_u32_le(std::span<const u8> bytes, word offset) {
    const auto value = bytes.subspan(offset, 4);
    return u32{value[0]} | u32{value[1]} << 8 | u32{value[2]} << 16 | u32{value[3]} << 24;
}

}  // namespace

std::expected<ProfileReport, RuntimeError> ProfileLayout::decode(std::span<const u8> host_result,
                                                                 u64 clock_hz) && {
    // An offset equal to the size is accepted and leaves an empty area, which still fits tiles
    // that need zero bytes.
    if (output_offset > host_result.size()) {
        return std::unexpected(RuntimeError("profile output offset exceeds host result"));
    }
    const auto area = host_result.subspan(output_offset);

    // Every range is checked before anything is taken out of the layout.
    std::vector<std::span<const u8>> tile_bytes;
    tile_bytes.reserve(tiles.size());
    for (const ProfileTileLayout& tile : tiles) {
        const auto size = sample_bytes(tile);
        if (!size) {
            return std::unexpected(RuntimeError("profile sample size overflow"));
        }
        // The test is written as a subtraction so that a file_offset near the word maximum cannot
        // wrap file_offset + size back into range.
        if (tile.file_offset > area.size() || *size > area.size() - tile.file_offset) {
            return std::unexpected(RuntimeError("profile tile range exceeds host result"));
        }
        tile_bytes.push_back(area.subspan(tile.file_offset, *size));
    }

    ProfileReport report{{}, clock_hz};
    report.tiles.reserve(tiles.size());
    for (word t = 0; t < tiles.size(); ++t) {
        ProfileTileLayout& tile = tiles[t];
        const auto bytes = tile_bytes[t];
        // Boundary samples share each step's end with the next step's start.
        const word stride = tile.boundary_samples ? 4 : 8;
        TileProfile profile{{}, tile.physical_tile};
        profile.samples.reserve(tile.steps.size());
        // Step i reads its start at stride * i and its end 4 bytes later. With a stride of 4, step
        // i's end word is step i + 1's start word.
        for (word i = 0; i < tile.steps.size(); ++i) {
            profile.samples.push_back(CycleSample{std::move(tile.steps[i]),
                                                  read_u32_le(bytes, stride * i),
                                                  read_u32_le(bytes, stride * i + 4)});
        }
        report.tiles.push_back(std::move(profile));
    }
    return report;
}

}  // namespace vek_runtime
