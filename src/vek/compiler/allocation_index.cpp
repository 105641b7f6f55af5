#include "vek/compiler/allocation_index.hpp"

#include <algorithm>
#include <optional>

#include "vek/compiler/tensor_table.hpp"
#include "vek/support/hex.hpp"

namespace vek_compiler {

word AllocationHeads::head(TensorId tensor) const {
    if (const auto* dense = std::get_if<Dense>(&value)) {
        return tensor.value < dense->heads.size() ? dense->heads[tensor.value] : ALL_ONES;
    }
    const auto& sparse = std::get<Sparse>(value).heads;
    auto it = sparse.find(tensor);
    return it == sparse.end() ? ALL_ONES : it->second;
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), ALL_ONES) {
    std::optional<word> largest;
    for (const Allocation& a : allocations) {
        largest = std::max(largest.value_or(0), a.tensor.value);
    }
    if (largest && *largest <= dense_tensor_bound(allocations.size())) {
        std::vector<word> heads(*largest + 1, ALL_ONES);
        for (word i = allocations.size(); i-- > 0;) {
            word& head = heads[allocations[i].tensor.value];
            next_[i] = head;
            head = i;
        }
        heads_.value = AllocationHeads::Dense{std::move(heads)};
    } else {
        std::unordered_map<TensorId, word> heads;
        heads.reserve(allocations.size());
        for (word i = allocations.size(); i-- > 0;) {
            auto [it, inserted] = heads.try_emplace(allocations[i].tensor, i);
            if (!inserted) {
                next_[i] = it->second;
                it->second = i;
            }
        }
        heads_.value = AllocationHeads::Sparse{std::move(heads)};
    }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, u16 tile) const {
    return AllocationCandidates(allocations_, next_, heads_.head(tensor), tile);
}

std::expected<const Allocation*, CompileError> AllocationIndex::live_home(TensorId tensor, u16 tile,
                                                                          word phase) const {
    const Allocation* first = nullptr;
    for (const Allocation& a : at(tensor, tile)) {
        if (!a.kind.has_home_address() || !a.is_live_at(phase)) {
            continue;
        }
        if (!first) {
            first = &a;
        } else if (a.address != first->address) {
            return std::unexpected(CompileError::memory(fmt::format(
                "tensor {} has ambiguous live home addresses on tile {} at phase {}: {} and {}",
                tensor, tile, phase, vek::hex(first->address), vek::hex(a.address))));
        }
    }
    return first;
}

std::expected<u32, CompileError> AllocationIndex::home_address_at(TensorId tensor, u16 tile,
                                                                  word phase) const {
    auto home = live_home(tensor, tile, phase);
    if (!home) {
        return std::unexpected(std::move(home).error());
    }
    if (!*home) {
        return std::unexpected(CompileError::memory(
            fmt::format("missing live home allocation for tensor {} on tile {} at phase {}; "
                        "homes: {}",
                        tensor, tile, phase, home_lifetimes(tensor, tile))));
    }
    return (*home)->address;
}

std::string AllocationIndex::home_lifetimes(TensorId tensor, u16 tile) const {
    std::string out;
    for (const Allocation& a : at(tensor, tile)) {
        if (!a.kind.has_home_address()) {
            continue;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += fmt::format("{}/{}..{}/{}", vek::hex(a.address), a.live_from, a.live_until,
                           a.kind.debug());
    }
    return out.empty() ? "none" : out;
}

std::expected<u32, CompileError> AllocationIndex::compute_input_address(TensorId tensor, u16 tile,
                                                                        word phase) const {
    for (const Allocation& a : at(tensor, tile)) {
        // A compute phase reads a staging buffer after its first phase, up to its live_until.
        if (a.kind.staging() && a.live_from < phase && phase <= a.live_until) {
            return a.address;
        }
    }
    return home_address_at(tensor, tile, phase);
}

}  // namespace vek_compiler
