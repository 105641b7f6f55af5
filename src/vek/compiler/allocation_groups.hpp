#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/support/parallel_map.hpp"

namespace vek_compiler {

// Leaves elements without an initialiser uninitialised when a vector grows, so that the parallel
// pass writing them is also the one that first touches their pages: zeroing hundreds of megabytes
// up front would be a serial pass of its own.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(at)) U;
        } else {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    }
};

// Values drawn from an allocation list, grouped into numbered buckets (usually tiles) in
// allocation order within a bucket: one flat list and the start of every bucket's run in it.
template <class Value>
struct AllocationGroups {
    std::vector<Value, UninitialisedAllocator<Value>> values;
    // The run of bucket b is [starts[b], starts[b + 1]).
    std::vector<word> starts{0};

    word bucket_count() const { return starts.size() - 1; }
    std::span<const Value> of(word bucket) const {
        return std::span<const Value>(values).subspan(starts[bucket],
                                                      starts[bucket + 1] - starts[bucket]);
    }
};

// Allocations per chunk of the scans below: large enough that a chunk's per-bucket counters cost
// little next to its scan.
inline constexpr word GROUPING_CHUNK = word{1} << 16;

// Groups value(i, allocation, bucket) under bucket(i, allocation) for every allocation whose
// bucket is below `buckets` (others are left out). A counting sort in two sequential scans over
// chunks of the list, on at most `threads` threads (0: all cores): the list is read in order, which
// is far cheaper than visiting it tile by tile. The result does not depend on the thread count.
template <class Bucket, class Make>
auto group_allocations(std::span<const Allocation> allocations, word buckets, std::size_t threads,
                       Bucket&& bucket, Make&& value)
    -> AllocationGroups<std::invoke_result_t<Make&, word, const Allocation&, word>> {
    using Value = std::invoke_result_t<Make&, word, const Allocation&, word>;
    const word count = allocations.size();
    // Many buckets make fewer, longer chunks, so that the counters stay small beside the list.
    const word chunk = std::max(GROUPING_CHUNK, 2 * buckets);
    const word chunks = (count + chunk - 1) / chunk;
    const auto each_chunk = [&](auto&& task) {
        (void)vek::parallel_map(chunks, threads, [&](std::size_t c) -> std::expected<bool, bool> {
            task(c, c * chunk, std::min(count, (c + 1) * chunk));
            return true;
        });
    };

    // Per chunk the size of every bucket, then (below) where its first value goes.
    std::vector<std::vector<word>> cursors(chunks);
    each_chunk([&](word c, word first, word last) {
        std::vector<word>& counts = cursors[c];
        counts.assign(buckets, 0);
        for (word i = first; i < last; ++i) {
            const word b = bucket(i, allocations[i]);
            if (b < buckets) {
                ++counts[b];
            }
        }
    });
    AllocationGroups<Value> groups;
    groups.starts.assign(buckets + 1, 0);
    word position = 0;
    for (word b = 0; b < buckets; ++b) {
        groups.starts[b] = position;
        for (word c = 0; c < chunks; ++c) {
            const word n = cursors[c][b];
            cursors[c][b] = position;
            position += n;
        }
    }
    groups.starts[buckets] = position;
    groups.values.resize(position);
    each_chunk([&](word c, word first, word last) {
        std::vector<word>& cursor = cursors[c];
        for (word i = first; i < last; ++i) {
            const Allocation& a = allocations[i];
            const word b = bucket(i, a);
            if (b < buckets) {
                groups.values[cursor[b]++] = value(i, a, b);
            }
        }
    });
    return groups;
}

// The largest tile number of any allocation; 0 without allocations.
word highest_allocation_tile(std::span<const Allocation> allocations, std::size_t threads = 1);

}  // namespace vek_compiler
