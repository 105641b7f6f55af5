#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/tensor_table.hpp"

namespace vek_compiler {

// A byte range [first, second) of one tile.
using TileByteRange = std::pair<u32, u32>;

// Per-tensor and per-tile lists over an allocation sequence; all indices are positions in it.
struct AllocationStoreIndex {
    // Every allocation of a tensor, in append order.
    TensorTable<std::vector<word>> by_tensor;
    // Per tile, the allocations of kind Home (not aliases, not staging).
    std::vector<std::vector<word>> homes_by_tile;
    // Per tile, the byte ranges of all non-empty allocations, in append order.
    std::vector<std::vector<TileByteRange>> all_by_tile;
    std::unordered_map<word, std::vector<word>> finite_by_live_until;
    std::vector<word> live_forever;
    word live_forever_count = 0;
    // Maintained by appends only while present; nothing here makes it present.
    std::optional<std::vector<std::vector<TileByteRange>>> live_forever_by_tile;
    std::optional<TensorId> maximum_tensor;

    static AllocationStoreIndex build(std::span<const Allocation> allocations);
    void add(word index, const Allocation& allocation);

    // The indices of the allocations of `tensor`; empty for a tensor never seen.
    std::span<const word> of_tensor(TensorId tensor) const;
};

// The schedule's allocation sequence with a lazily built index. Editing in place goes through
// `values_mut`, which drops the index; `push` keeps a present index current.
class AllocationStore {
  public:
    AllocationStore() = default;
    explicit AllocationStore(std::vector<Allocation> values) : values_(std::move(values)) {}
    AllocationStore(const AllocationStore& other) : values_(other.values_) {}
    AllocationStore(AllocationStore&& other) noexcept : values_(std::move(other.values_)) {}
    AllocationStore& operator=(const AllocationStore& other);
    AllocationStore& operator=(AllocationStore&& other) noexcept;

    std::span<const Allocation> values() const { return values_; }
    auto begin() const { return values_.cbegin(); }
    auto end() const { return values_.cend(); }
    word size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const Allocation& operator[](word i) const { return values_[i]; }

    // Write access: discards the index first.
    std::vector<Allocation>& values_mut();
    void push(Allocation allocation);

    // Runs `query` with the index (built if absent) while holding the index lock.
    template <class Query>
    decltype(auto) with_index(Query&& query) const {
        std::lock_guard lock(mutex_);
        if (!index_) {
            index_ = AllocationStoreIndex::build(values_);
        }
        return std::forward<Query>(query)(std::as_const(*index_));
    }

    // True when some allocation of `tensor` on `tile` is live at `phase`.
    bool is_live_at(TensorId tensor, u16 tile, word phase) const;

    bool has_index() const;

  private:
    std::vector<Allocation> values_;
    mutable std::mutex mutex_;
    mutable std::optional<AllocationStoreIndex> index_;
};

}  // namespace vek_compiler
