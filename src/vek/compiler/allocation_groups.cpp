/*
 * Finds the largest tile number in an allocation list by taking the maximum within each fixed-size
 * chunk in parallel, then the maximum of those results.
 */
#include "vek/compiler/allocation_groups.hpp"

namespace vek_compiler {

word highest_allocation_tile(std::span<const Allocation> allocations, std::size_t threads) {
    const word count = allocations.size();
    const auto highest = vek::parallel_map(
        (count + GROUPING_CHUNK - 1) / GROUPING_CHUNK, threads,
        [&](std::size_t c) -> std::expected<word, bool> {
            word top = 0;
            for (const Allocation& a : allocations.subspan(
                     c * GROUPING_CHUNK, std::min(GROUPING_CHUNK, count - c * GROUPING_CHUNK))) {
                top = std::max<word>(top, a.tile);
            }
            return top;
        });
    // The lambda never fails, so the result is dereferenced directly. With no allocations there
    // are no chunks, and the result is 0.
    return highest->empty() ? 0 : *std::max_element(highest->begin(), highest->end());
}

}  // namespace vek_compiler
