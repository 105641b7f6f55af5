// Decoding a sample buffer against a layout, both drawn from the input: the first bytes describe
// the layout (offsets, step counts, arrangement), the rest is the host result.
#include <cstddef>
#include <cstdint>
#include <span>

#include "profile_trace.hpp"

namespace {

class Bytes {
  public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t take(std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n && !data_.empty(); ++i) {
            value |= std::uint64_t{data_.front()} << (8 * i);
            data_ = data_.subspan(1);
        }
        return value;
    }
    std::span<const std::uint8_t> rest() const { return data_; }

  private:
    std::span<const std::uint8_t> data_;
};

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
