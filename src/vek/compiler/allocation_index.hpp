#pragma once

#include <algorithm>
#include <expected>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/compile_error.hpp"

namespace vek_compiler {

// One allocation of the index: its position in the slice, its address, whether it is a staging
// buffer and its lifetime, so that queries read a run of the index instead of every allocation in
// it. Packed: live_from (clamped to PHASE_LIMIT) in bits 0..29, the staging flag in bit 31,
// live_until (clamped to 2^32 - 1) above. Tests of phases below PHASE_LIMIT give the allocation's
// own answers; others read the allocation.
class IndexedAllocation {
  public:
    static constexpr word PHASE_LIMIT = (word{1} << 30) - 1;

    IndexedAllocation() = default;
    IndexedAllocation(u32 index, const Allocation& a)
        : index_(index),
          address_(a.address),
          life_(std::min(a.live_from, PHASE_LIMIT) | (a.kind.staging() ? STAGING : u64{0}) |
                std::min<u64>(a.live_until, 0xFFFFFFFF) << 32) {}

    u32 index() const { return index_; }
    u32 address() const { return address_; }
    void set_address(u32 address) { address_ = address; }
    bool staging() const { return (life_ & STAGING) != 0; }
    bool has_home_address() const { return !staging(); }
    // The allocation's own tests; `allocations` is read only for phases beyond the packed range.
    bool is_live_at(word phase, const Allocation* allocations) const {
        return phase < PHASE_LIMIT ? (life_ & PHASE_LIMIT) <= phase && phase < (life_ >> 32)
                                   : allocations[index_].is_live_at(phase);
    }
    // live_from < phase <= live_until: when a compute phase reads a staging buffer.
    bool is_read_at(word phase, const Allocation* allocations) const {
        return phase < PHASE_LIMIT ? (life_ & PHASE_LIMIT) < phase && phase <= (life_ >> 32)
                                   : allocations[index_].live_from < phase &&
                                         phase <= allocations[index_].live_until;
    }

  private:
    static constexpr u64 STAGING = u64{1} << 31;
    u32 index_ = 0;
    u32 address_ = 0;
    u64 life_ = 0;
};

// One tensor's allocations on one tile, in increasing allocation index.
class AllocationCandidates {
  public:
    AllocationCandidates(std::span<const Allocation> allocations,
                         std::span<const IndexedAllocation> members)
        : allocations_(allocations), members_(members) {}

    class iterator {
      public:
        using value_type = Allocation;
        using difference_type = std::ptrdiff_t;
        using reference = const Allocation&;

        iterator() = default;
        reference operator*() const { return allocations_[member_->index()]; }
        const Allocation* operator->() const { return &**this; }
        // Position of the current allocation in the indexed sequence.
        word index() const { return member_->index(); }
        iterator& operator++() {
            ++member_;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return member_ == end_; }

        // The allocation's own answers, mostly without loading it.
        bool staging() const { return member_->staging(); }
        bool has_home_address() const { return member_->has_home_address(); }
        bool is_live_at(word phase) const { return member_->is_live_at(phase, allocations_); }

      private:
        friend class AllocationCandidates;
        iterator(const Allocation* allocations, const IndexedAllocation* member,
                 const IndexedAllocation* end)
            : allocations_(allocations), member_(member), end_(end) {}
        const Allocation* allocations_ = nullptr;
        const IndexedAllocation* member_ = nullptr;
        const IndexedAllocation* end_ = nullptr;
    };

    iterator begin() const {
        return iterator(allocations_.data(), members_.data(), members_.data() + members_.size());
    }
    std::default_sentinel_t end() const { return {}; }
    std::size_t size() const { return members_.size(); }

  private:
    std::span<const Allocation> allocations_;
    std::span<const IndexedAllocation> members_;
};

// Read-only (tensor, tile) groups over a fixed allocation slice, with the home-address queries
// of lowering. Never outlives the slice. It copies addresses when built, and again only when
// refreshed; queries do not change it, so it is safe to share.
class AllocationIndex {
  public:
    explicit AllocationIndex(std::span<const Allocation> allocations);

    std::span<const Allocation> allocations() const { return allocations_; }
    // Reads every allocation's address again: storage moves change only addresses, so an index
    // outlives them once refreshed.
    void refresh_addresses(std::size_t threads);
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
    // The pair's run of `members_`.
    std::span<const IndexedAllocation> run(TensorId tensor, u16 tile) const;
    // The pair's live home member at `phase`, nullptr when there is none.
    std::expected<const IndexedAllocation*, CompileError> live_home_member(TensorId tensor,
                                                                           u16 tile,
                                                                           word phase) const;

    std::span<const Allocation> allocations_;
    // Every allocation index once, grouped by tensor slot, then by tile in increasing order, then
    // in increasing index: each (tensor, tile) pair is one contiguous run, so a query reads a
    // short array instead of chasing links through the allocations.
    std::vector<IndexedAllocation> members_;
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
