#pragma once

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "vek/compiler/allocation.hpp"

namespace vek_compiler {

// Largest tensor number a dense, tensor-indexed table may hold for `count` allocations:
// max(4 × count, 4096), the product saturating. Beyond it tables switch to a hash map so that a
// few huge tensor numbers cannot make them large.
inline word dense_tensor_bound(word count) {
    const word product = count > ALL_ONES / 4 ? ALL_ONES : count * 4;
    return std::max<word>(product, 4096);
}

// Per-tensor values: a dense vector for tensor numbers within the dense bound of the number of
// insertions so far, a hash map for the rest. Entries move from the map into the vector as the
// bound grows, so each tensor lives in exactly one of the two.
template <class V>
class TensorTable {
  public:
    // The value of `tensor`, created empty on first use; counts as one insertion.
    V& entry(TensorId tensor) {
        ++insertions_;
        const word t = tensor.value;
        if (t < dense_.size()) {
            return dense_[t];
        }
        if (t <= dense_tensor_bound(insertions_)) {
            const word old_size = dense_.size();
            if (dense_.capacity() < t + 1) {
                dense_.reserve(std::max<word>(t + 1, dense_.capacity() * 2));
            }
            dense_.resize(t + 1);
            for (word k = old_size; !sparse_.empty() && k <= t; ++k) {
                if (auto it = sparse_.find(k); it != sparse_.end()) {
                    dense_[k] = std::move(it->second);
                    sparse_.erase(it);
                }
            }
            return dense_[t];
        }
        return sparse_[t];
    }

    const V* find(TensorId tensor) const {
        if (tensor.value < dense_.size()) {
            return &dense_[tensor.value];
        }
        auto it = sparse_.find(tensor.value);
        return it == sparse_.end() ? nullptr : &it->second;
    }

    word dense_size() const { return dense_.size(); }
    word sparse_size() const { return sparse_.size(); }

  private:
    std::vector<V> dense_;
    std::unordered_map<word, V> sparse_;
    word insertions_ = 0;
};

}  // namespace vek_compiler
