#pragma once

#include <expected>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/compile_error.hpp"

namespace vek_compiler {

// One tensor's allocations on one tile, in increasing allocation index.
class AllocationCandidates {
  public:
    AllocationCandidates(std::span<const Allocation> allocations, std::span<const u32> members)
        : allocations_(allocations), members_(members) {}

    class iterator {
      public:
        using value_type = Allocation;
        using difference_type = std::ptrdiff_t;
        using reference = const Allocation&;

        iterator() = default;
        reference operator*() const { return allocations_[*member_]; }
        const Allocation* operator->() const { return &**this; }
        // Position of the current allocation in the indexed sequence.
        word index() const { return *member_; }
        iterator& operator++() {
            ++member_;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return member_ == end_; }

      private:
        friend class AllocationCandidates;
        iterator(const Allocation* allocations, const u32* member, const u32* end)
            : allocations_(allocations), member_(member), end_(end) {}
        const Allocation* allocations_ = nullptr;
        const u32* member_ = nullptr;
        const u32* end_ = nullptr;
    };

    iterator begin() const {
        return iterator(allocations_.data(), members_.data(), members_.data() + members_.size());
    }
    std::default_sentinel_t end() const { return {}; }
    std::size_t size() const { return members_.size(); }

  private:
    std::span<const Allocation> allocations_;
    std::span<const u32> members_;
};

// Read-only (tensor, tile) groups over a fixed allocation slice, with the home-address queries
// of lowering. Never outlives the slice; immutable after construction, so safe to share.
class AllocationIndex {
  public:
    explicit AllocationIndex(std::span<const Allocation> allocations);

    std::span<const Allocation> allocations() const { return allocations_; }
    // Whether tensors are found by number in a table rather than through a hash map: tensor
    // numbers up to the dense bound of the allocation count.
    bool dense_tensors() const { return dense_; }

    AllocationCandidates at(TensorId tensor, u16 tile) const;

    // The live home of the pair at `phase`, nullptr when there is none.
    std::expected<const Allocation*, CompileError> live_home(TensorId tensor, u16 tile,
                                                             word phase) const;
    std::expected<u32, CompileError> home_address_at(TensorId tensor, u16 tile, word phase) const;
    // Every home-address allocation of the pair as "0x5000/2..4/Home", joined with ",".
    std::string home_lifetimes(TensorId tensor, u16 tile) const;
    // Where a compute kernel at `phase` reads `tensor`: a staging buffer read window first.
    std::expected<u32, CompileError> compute_input_address(TensorId tensor, u16 tile,
                                                           word phase) const;

  private:
    // The slot of `tensor` in `slot_pairs_`, or ALL_ONES when it has no allocations.
    word slot(TensorId tensor) const;

    std::span<const Allocation> allocations_;
    // Every allocation index once, grouped by tensor slot, then by tile in increasing order, then
    // in increasing index: each (tensor, tile) pair is one contiguous run, so a query reads a
    // short array instead of chasing links through the allocations.
    std::vector<u32> members_;
    // Per pair, its tile and where its run starts in `members_` (one more start ends the last).
    std::vector<u16> pair_tiles_;
    std::vector<u32> pair_starts_;
    // Per tensor slot, where its pairs start in `pair_tiles_` (one more start ends the last).
    // A slot is the tensor number when tensors are dense, else its entry in `sparse_slots_`.
    std::vector<u32> slot_pairs_;
    std::unordered_map<TensorId, word> sparse_slots_;
    bool dense_ = false;
};

}  // namespace vek_compiler
