#pragma once

#include <expected>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/compile_error.hpp"

namespace vek_compiler {

// The first allocation index of each tensor's chain.
struct AllocationHeads {
    // Indexed by tensor number; ALL_ONES for a tensor without allocations.
    struct Dense {
        std::vector<word> heads;
    };
    struct Sparse {
        std::unordered_map<TensorId, word> heads;
    };
    std::variant<Dense, Sparse> value;

    word head(TensorId tensor) const;
    bool is_dense() const { return std::holds_alternative<Dense>(value); }
};

// One tensor's allocations on one tile, in increasing allocation index.
class AllocationCandidates {
  public:
    AllocationCandidates(std::span<const Allocation> allocations, const std::vector<word>& next,
                         word current, u16 tile)
        : allocations_(allocations), next_(&next), current_(current), tile_(tile) {
        skip_other_tiles();
    }

    class iterator {
      public:
        using value_type = Allocation;
        using difference_type = std::ptrdiff_t;
        using reference = const Allocation&;

        iterator() = default;
        reference operator*() const { return owner_->allocations_[owner_->current_]; }
        const Allocation* operator->() const { return &**this; }
        // Position of the current allocation in the indexed sequence.
        word index() const { return owner_->current_; }
        iterator& operator++() {
            owner_->advance();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return owner_->current_ == ALL_ONES; }

      private:
        friend class AllocationCandidates;
        explicit iterator(AllocationCandidates* owner) : owner_(owner) {}
        AllocationCandidates* owner_ = nullptr;
    };

    // Single pass: iterating consumes the candidates.
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

  private:
    void advance() {
        current_ = (*next_)[current_];
        skip_other_tiles();
    }
    void skip_other_tiles() {
        while (current_ != ALL_ONES && allocations_[current_].tile != tile_) {
            current_ = (*next_)[current_];
        }
    }

    std::span<const Allocation> allocations_;
    const std::vector<word>* next_;
    word current_;
    u16 tile_;
};

// Read-only per-tensor chains over a fixed allocation slice, with the home-address queries of
// lowering. Never outlives the slice; immutable after construction, so safe to share.
class AllocationIndex {
  public:
    explicit AllocationIndex(std::span<const Allocation> allocations);

    std::span<const Allocation> allocations() const { return allocations_; }
    const std::vector<word>& next() const { return next_; }
    const AllocationHeads& heads() const { return heads_; }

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
    // Chains shorter than this are walked whole; filtering them by tile costs less than an index.
    static constexpr u32 LONG_CHAIN = 32;

    void build_tile_chains(std::span<const word> long_heads);

    std::span<const Allocation> allocations_;
    std::vector<word> next_;
    AllocationHeads heads_;
    // Tensors spread over many tiles would make every query walk all of them, so for long chains
    // `at` follows a chain per (tensor, tile): the next allocation of the same tensor on the same
    // tile. Filled only for allocations of long-chain tensors.
    std::vector<word> tile_next_;
    // Per tensor, a run [count, first index on each tile...] sorted by tile.
    std::vector<word> tile_heads_;
    // The tile of each `tile_heads_` entry, searched instead of the allocations to stay in cache.
    std::vector<u16> tile_head_tiles_;
    // Where each long-chain tensor's run starts in `tile_heads_`.
    std::unordered_map<TensorId, word> tile_runs_;
};

}  // namespace vek_compiler
