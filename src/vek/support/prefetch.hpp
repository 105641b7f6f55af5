#pragma once

#include <cstddef>
#include <span>

namespace vek {

// How far ahead a walk over scattered positions asks for the records it will read.
inline constexpr std::size_t PREFETCH_DISTANCE = 16;

// Asks for the cache lines of `records[positions[k + PREFETCH_DISTANCE]]` while the walk reads
// position k: a per-tile walk of the allocation list touches records scattered over hundreds of
// megabytes, and would otherwise wait on memory at every step.
template <class Record, class Position>
inline void prefetch_ahead(std::span<const Record> records, std::span<const Position> positions,
                           std::size_t k) {
    if (k + PREFETCH_DISTANCE < positions.size()) {
        const auto* record =
            reinterpret_cast<const char*>(records.data() + positions[k + PREFETCH_DISTANCE]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + sizeof(Record) - 1);
    }
}

}  // namespace vek
