#pragma once
// Profiled runs as pictures: the JSON form of a `ProfileLayout` (written by `vekc compile`, read
// by `vekc profile-trace`) and the trace-event JSON of a run's sample buffer.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vek/runtime/profile_layout.hpp"
#include "vek/support/int.hpp"

namespace vekc {

// Every field of the layout, steps with their metadata in order; reads back equal.
std::string profile_layout_json(const vek_runtime::ProfileLayout& layout);

// One tile of that text.
std::string profile_tile_layout_json(const vek_runtime::ProfileTileLayout& tile);

// The same text, handed to `sink` a tile at a time: `tile(i)` gives the `i`th tile's text
// (`profile_tile_layout_json`) only when it is written, so a full card's step profile never
// stands in memory at once.
void write_profile_layout_json(vek::word output_offset, vek::word tile_count,
                               const std::function<std::string(vek::word)>& tile,
                               const std::function<void(std::string_view)>& sink);

// Errors name the JSON path of the offending value, e.g. "tiles[2].steps[0].kind: expected one of
// exchange, compute, synchronization, idle". A step's "kernel", "metadata", "local_index" and
// "epoch" may be left out.
std::expected<vek_runtime::ProfileLayout, std::string> read_profile_layout_json(
    std::string_view text);

// Decodes `result` with `layout` and writes trace-event JSON: one track per tile, one complete
// event per step. Cycle counts wrap at 2^32; they are unwrapped along each tile's sample order
// (every step is shorter than 2^32 cycles), and tiles are aligned on their first samples, taken
// as less than 2^31 cycles apart. Time starts at 1 µs, and each step's ts + dur, read as doubles,
// ends by its own end's timestamp, so no step reaches into the next. Decoding errors pass through
// with their text.
std::expected<std::string, std::string> profile_trace_json(const vek_runtime::ProfileLayout& layout,
                                                           std::span<const vek::u8> result,
                                                           vek::u64 clock_hz);

}  // namespace vekc
