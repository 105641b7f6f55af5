#include "vek/compiler/allocation_index.hpp"

#include <algorithm>
#include <optional>

#include "vek/compiler/tensor_table.hpp"
#include "vek/support/hex.hpp"

namespace vek_compiler {

namespace {

CompileError ambiguous_home(TensorId tensor, u16 tile, word phase, const Allocation& first,
                            const Allocation& second) {
    return CompileError::memory(
        fmt::format("tensor {} has ambiguous live home addresses on tile {} at phase {}: {} and {}",
                    tensor, tile, phase, vek::hex(first.address), vek::hex(second.address)));
}

}  // namespace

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
    // Heads of the tensors whose chains are long enough to deserve per-tile chains.
    std::vector<word> long_heads;
    if (largest && *largest <= dense_tensor_bound(allocations.size())) {
        std::vector<word> heads(*largest + 1, ALL_ONES);
        std::vector<u32> lengths(*largest + 1, 0);
        for (word i = allocations.size(); i-- > 0;) {
            const word t = allocations[i].tensor.value;
            next_[i] = heads[t];
            heads[t] = i;
            ++lengths[t];
        }
        for (word t = 0; t < heads.size(); ++t) {
            if (lengths[t] >= LONG_CHAIN) {
                long_heads.push_back(heads[t]);
            }
        }
        heads_.value = AllocationHeads::Dense{std::move(heads)};
    } else {
        std::unordered_map<TensorId, std::pair<word, u32>> heads;
        heads.reserve(allocations.size());
        for (word i = allocations.size(); i-- > 0;) {
            auto [it, inserted] = heads.try_emplace(allocations[i].tensor, i, 1);
            if (!inserted) {
                next_[i] = it->second.first;
                it->second = {i, it->second.second + 1};
            }
        }
        std::unordered_map<TensorId, word> plain;
        plain.reserve(heads.size());
        for (const auto& [tensor, head] : heads) {
            plain.emplace(tensor, head.first);
            if (head.second >= LONG_CHAIN) {
                long_heads.push_back(head.first);
            }
        }
        heads_.value = AllocationHeads::Sparse{std::move(plain)};
    }
    build_tile_chains(long_heads);
}

void AllocationIndex::build_tile_chains(std::span<const word> long_heads) {
    if (long_heads.empty()) {
        return;
    }
    const word n = allocations_.size();
    tile_next_.assign(n, ALL_ONES);
    u16 largest_tile = 0;
    for (const Allocation& a : allocations_) {
        largest_tile = std::max(largest_tile, a.tile);
    }
    // Which tensor run last touched a tile, and that tile's latest allocation in the run.
    std::vector<word> run_of_tile(word{largest_tile} + 1, ALL_ONES);
    std::vector<word> last_on_tile(word{largest_tile} + 1, ALL_ONES);
    auto tile_of = [this](word i) { return allocations_[i].tile; };
    for (const word head : long_heads) {
        const word run = tile_heads_.size();
        tile_heads_.push_back(0);
        for (word i = head; i != ALL_ONES; i = next_[i]) {
            const u16 tile = allocations_[i].tile;
            if (run_of_tile[tile] != run) {
                run_of_tile[tile] = run;
                tile_heads_.push_back(i);
            } else {
                tile_next_[last_on_tile[tile]] = i;
            }
            last_on_tile[tile] = i;
        }
        tile_heads_[run] = tile_heads_.size() - run - 1;
        std::ranges::sort(tile_heads_.begin() + static_cast<std::ptrdiff_t>(run) + 1,
                          tile_heads_.end(), {}, tile_of);
        tile_head_tiles_.push_back(0);
        for (word k = run + 1; k < tile_heads_.size(); ++k) {
            tile_head_tiles_.push_back(tile_of(tile_heads_[k]));
        }
        tile_runs_.emplace(allocations_[head].tensor, run);
    }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, u16 tile) const {
    const auto long_run = tile_runs_.empty() ? tile_runs_.end() : tile_runs_.find(tensor);
    if (long_run == tile_runs_.end()) {
        return AllocationCandidates(allocations_, next_, heads_.head(tensor), tile);
    }
    word first = ALL_ONES;
    {
        const word run = long_run->second;
        const auto begin = tile_head_tiles_.begin() + static_cast<std::ptrdiff_t>(run) + 1;
        const auto end = begin + static_cast<std::ptrdiff_t>(tile_heads_[run]);
        const auto it = std::lower_bound(begin, end, tile);
        if (it != end && *it == tile) {
            first = tile_heads_[static_cast<word>(it - tile_head_tiles_.begin())];
        }
    }
    return AllocationCandidates(allocations_, tile_next_, first, tile);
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
            return std::unexpected(ambiguous_home(tensor, tile, phase, *first, a));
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
    // One walk for both questions: a staging buffer read window wins wherever it lies in the
    // chain; failing one, the live home, judged as home_address_at judges it.
    const Allocation* home = nullptr;
    const Allocation* conflict = nullptr;
    for (const Allocation& a : at(tensor, tile)) {
        // A compute phase reads a staging buffer after its first phase, up to its live_until.
        if (a.kind.staging() && a.live_from < phase && phase <= a.live_until) {
            return a.address;
        }
        if (conflict || !a.kind.has_home_address() || !a.is_live_at(phase)) {
            continue;
        }
        if (!home) {
            home = &a;
        } else if (a.address != home->address) {
            conflict = &a;
        }
    }
    if (conflict) {
        return std::unexpected(ambiguous_home(tensor, tile, phase, *home, *conflict));
    }
    if (!home) {
        return home_address_at(tensor, tile, phase);
    }
    return home->address;
}

}  // namespace vek_compiler
