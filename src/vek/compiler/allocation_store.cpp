/*
 * Maintains the per-tensor and per-tile lists of AllocationStoreIndex, built in one pass or
 * extended one allocation at a time, and keeps AllocationStore's lazily built index in step with
 * its values. Copying, moving and values_mut drop the index so the next with_index rebuilds it,
 * while push extends a present index in place.
 */
#include "vek/compiler/allocation_store.hpp"

#include <algorithm>

namespace vek_compiler {

namespace {

template <class T>
std::vector<T>& grown_to(std::vector<std::vector<T>>& table, u16 tile) {
    // Rows for all lower tiles are created empty along the way.
    if (table.size() <= tile) {
        table.resize(word{tile} + 1);
    }
    return table[tile];
}

}  // namespace

AllocationStoreIndex AllocationStoreIndex::build(std::span<const Allocation> allocations) {
    AllocationStoreIndex index;
    for (word i = 0; i < allocations.size(); ++i) {
        index.add(i, allocations[i]);
    }
    return index;
}

void AllocationStoreIndex::add(word index, const Allocation& allocation) {
    by_tensor.entry(allocation.tensor).push_back(index);
    if (allocation.kind.is_home()) {
        grown_to(homes_by_tile, allocation.tile).push_back(index);
    }
    const TileByteRange range{allocation.address, allocation.saturating_end()};
    auto& tile_ranges = grown_to(all_by_tile, allocation.tile);
    // The tile's row exists after grown_to even for an empty allocation, but only non-empty ranges
    // are recorded.
    if (allocation.size != 0) {
        tile_ranges.push_back(range);
    }
    if (allocation.live_forever()) {
        live_forever.push_back(index);
        ++live_forever_count;
        // Per-tile live-forever ranges are added only while that table already exists.
        if (live_forever_by_tile) {
            auto& forever_ranges = grown_to(*live_forever_by_tile, allocation.tile);
            if (allocation.size != 0) {
                forever_ranges.push_back(range);
            }
        }
    } else {
        finite_by_live_until[allocation.live_until].push_back(index);
    }
    if (!maximum_tensor || *maximum_tensor < allocation.tensor) {
        maximum_tensor = allocation.tensor;
    }
}

std::span<const word> AllocationStoreIndex::of_tensor(TensorId tensor) const {
    const std::vector<word>* list = by_tensor.find(tensor);
    return list ? std::span<const word>(*list) : std::span<const word>();
}

AllocationStore& AllocationStore::operator=(const AllocationStore& other) {
    // The copy drops its own index rather than copying the other's, so the next query rebuilds it
    // from the copied values.
    if (this != &other) {
        values_ = other.values_;
        index_.reset();
    }
    return *this;
}

AllocationStore& AllocationStore::operator=(AllocationStore&& other) noexcept {
    values_ = std::move(other.values_);
    index_.reset();
    return *this;
}

std::vector<Allocation>& AllocationStore::values_mut() {
    index_.reset();
    return values_;
}

void AllocationStore::push(Allocation allocation) {
    if (index_) {
        // The index is extended first, while values_.size() is still the position the new
        // allocation takes.
        index_->add(values_.size(), allocation);
    }
    values_.push_back(std::move(allocation));
}

bool AllocationStore::is_live_at(TensorId tensor, u16 tile, word phase) const {
    return with_index([&](const AllocationStoreIndex& index) {
        return std::ranges::any_of(index.of_tensor(tensor), [&](word i) {
            const Allocation& a = values_[i];
            return a.tile == tile && a.is_live_at(phase);
        });
    });
}

bool AllocationStore::has_index() const {
    // Locks because with_index may be building the index at the same time.
    std::lock_guard lock(mutex_);
    return index_.has_value();
}

}  // namespace vek_compiler
