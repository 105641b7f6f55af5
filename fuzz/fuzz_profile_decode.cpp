// Decoding a sample buffer against a layout, both drawn from the input: the first bytes describe
// the layout (offsets, step counts, arrangement), the rest is the host result.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_bytes.hpp"
#include "profile_trace.hpp"

namespace {

using Bytes = FuzzBytes;

// Small values mostly, with the edges of the word now and then.
vek::word offset(Bytes& in) {
    const auto kind = in.take(1);
    switch (kind % 8) {
        case 0:
            return ~vek::word{0} - in.take(1);
        case 1:
            return vek::word{1} << (in.take(1) % 64);
        default:
            return in.take(2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in({data, size});
    vek_runtime::ProfileLayout layout;
    layout.output_offset = offset(in);
    const auto tiles = in.take(1) % 8;
    for (std::uint64_t t = 0; t < tiles; ++t) {
        vek_runtime::ProfileTileLayout tile;
        tile.file_offset = offset(in);
        tile.physical_tile = static_cast<vek::u32>(in.take(2));
        const auto flags = in.take(1);
        tile.boundary_samples = (flags & 1) != 0;
        tile.steps.resize(flags >> 1);
        layout.tiles.push_back(std::move(tile));
    }
    const auto clock_hz = in.take(1);
    const auto result = in.rest();

    auto report = vek_runtime::ProfileLayout(layout).decode(result, clock_hz);
    auto trace = vekc::profile_trace_json(layout, result, clock_hz);
    // The trace decodes the same way: both fail or neither, apart from a zero clock.
    if (clock_hz != 0 && report.has_value() != trace.has_value()) {
        __builtin_trap();
    }
    return 0;
}
