/*
 * Builds a read-only index that groups a slice of allocations into contiguous runs per (tensor,
 * tile) pair and answers lowering's home-address queries from those runs. The constructor
 * counting-sorts allocation positions by tensor slot, stably sorts each slot by tile, and records
 * where each pair's run starts. run finds a pair by slot and tile, and every query walks that run
 * in increasing allocation index. live_home and home_address_at share live_home_member, while
 * compute_input_address makes its own walk and falls back to home_address_at for the missing-home
 * error. Members hold copied addresses, so refresh_addresses must run after allocation addresses
 * change.
 */
#include "vek/compiler/allocation_index.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "vek/compiler/tensor_table.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/hex.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_compiler {

namespace {

// Names both conflicting addresses in hex; each caller passes the earlier member of the run first,
// so the message reads in allocation-index order.
CompileError ambiguous_home(TensorId tensor, u16 tile, word phase, const Allocation& first,
                            const Allocation& second) {
    return CompileError::memory(
        fmt::format("tensor {} has ambiguous live home addresses on tile {} at phase {}: {} and {}",
                    tensor, tile, phase, vek::hex(first.address), vek::hex(second.address)));
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
    const word n = allocations.size();
    // An empty slice leaves dense_ false and every table empty, so slot finds no tensor in the
    // empty map and every query sees an empty run.
    if (n == 0) {
        return;
    }
    // 32-bit positions: a slice of four billion allocations would not fit in memory anyway.
    VEK_INVARIANT(n < std::numeric_limits<u32>::max(),
                  "an allocation index holds fewer than 2^32 - 1 allocations");
    word largest = 0;
    for (const Allocation& a : allocations) {
        largest = std::max(largest, a.tensor.value);
    }
    // Dense numbering is chosen only when the largest tensor number is within dense_tensor_bound
    // of the count; the tests show ten allocations accepting numbers up to 4096 and two thousand
    // up to 8000. Dense slots take one entry per number up to the largest, even for numbers with
    // no allocations.
    dense_ = largest <= dense_tensor_bound(n);
    // Slots number the tensors: by tensor number when dense, else in order of first appearance.
    word slot_count = largest + 1;
    if (!dense_) {
        sparse_slots_.reserve(n);
        for (const Allocation& a : allocations) {
            // The slot is the map's size before insertion, and try_emplace leaves an existing
            // entry alone, so tensors seen in the order 7, 3, 7 get slots 0 and 1.
            sparse_slots_.try_emplace(a.tensor, sparse_slots_.size());
        }
        slot_count = sparse_slots_.size();
    }
    const auto slot_of = [&](const Allocation& a) {
        return dense_ ? a.tensor.value : sparse_slots_.find(a.tensor)->second;
    };

    // Group by slot, keeping index order: a counting sort.
    std::vector<u32> slot_starts(slot_count + 1, 0);
    for (const Allocation& a : allocations) {
        // Counts land one place to the right, so the prefix sum below turns slot_starts[s] into
        // the first position of slot s. With chain_fixture(3, 1), slot 1 counts 7 and slot 3
        // counts 3, giving starts 0, 0, 7, 7, 10.
        ++slot_starts[slot_of(a) + 1];
    }
    for (word s = 0; s < slot_count; ++s) {
        slot_starts[s + 1] += slot_starts[s];
    }
    // Each allocation's tile rides along, so that cutting the pairs reads no allocation again.
    members_.resize(n);
    std::vector<u16> tiles(n);
    {
        // Each slot's cursor starts at its first position and advances as allocations are placed
        // in index order, so every slot holds its allocations in increasing index, which the
        // stable tile sort below keeps.
        std::vector<u32> cursor(slot_starts.begin(), slot_starts.end() - 1);
        for (word i = 0; i < n; ++i) {
            const u32 position = cursor[slot_of(allocations[i])]++;
            members_[position] = IndexedAllocation(static_cast<u32>(i), allocations[i]);
            tiles[position] = allocations[i].tile;
        }
    }

    // Within each slot, order by tile (stably, so index order holds per tile) and cut the pairs.
    slot_pairs_.resize(slot_count + 1);
    std::vector<std::pair<u16, IndexedAllocation>> run;
    for (word s = 0; s < slot_count; ++s) {
        // Recorded before the slot's pairs are cut, so a slot with no allocations gets the same
        // start as the next slot and owns no pairs.
        slot_pairs_[s] = static_cast<u32>(pair_tiles_.size());
        const u32 begin = slot_starts[s];
        const u32 end = slot_starts[s + 1];
        // Slots whose tiles already ascend skip the copy and sort. In the chain fixture, slot 3
        // holds indices 2, 5 and 7 on tiles 0, 1, 0; the stable sort gives 2 and 7 on tile 0, then
        // 5 on tile 1.
        if (!std::is_sorted(tiles.begin() + begin, tiles.begin() + end)) {
            run.clear();
            for (u32 k = begin; k < end; ++k) {
                run.emplace_back(tiles[k], members_[k]);
            }
            std::ranges::stable_sort(run, {}, &std::pair<u16, IndexedAllocation>::first);
            for (u32 k = 0; k < run.size(); ++k) {
                tiles[begin + k] = run[k].first;
                members_[begin + k] = run[k].second;
            }
        }
        for (u32 k = begin; k < end; ++k) {
            // A new pair starts at each change of tile; since tiles ascend within the slot, each
            // tile has at most one pair per slot, which lets run search them.
            if (k == begin || tiles[k] != tiles[k - 1]) {
                pair_tiles_.push_back(tiles[k]);
                pair_starts_.push_back(k);
            }
        }
    }
    // Closing starts for the last slot and the last pair, so slot s + 1 and pair + 1 can always be
    // read.
    slot_pairs_[slot_count] = static_cast<u32>(pair_tiles_.size());
    pair_starts_.push_back(static_cast<u32>(n));
    pair_tiles_.shrink_to_fit();
    pair_starts_.shrink_to_fit();
}

word AllocationIndex::slot(TensorId tensor) const {
    if (dense_) {
        // A number below the slot count but with no allocations still gets a slot; its pair range
        // is empty, so run returns nothing.
        return tensor.value < slot_pairs_.size() - 1 ? tensor.value : ALL_ONES;
    }
    const auto it = sparse_slots_.find(tensor);
    return it == sparse_slots_.end() ? ALL_ONES : it->second;
}

std::span<const IndexedAllocation> AllocationIndex::run(TensorId tensor, u16 tile) const {
    const word s = slot(tensor);
    if (s == ALL_ONES) {
        return {};
    }
    const auto begin = pair_tiles_.begin() + slot_pairs_[s];
    const auto end = pair_tiles_.begin() + slot_pairs_[s + 1];
    // Most tensors live on a few tiles; a scan beats a search there.
    const auto found =
        end - begin <= 8 ? std::find(begin, end, tile) : std::lower_bound(begin, end, tile);
    // The slot's pair tiles ascend, as lower_bound needs; either search may stop on another tile
    // or at the end, so the tile found must be checked.
    if (found == end || *found != tile) {
        return {};
    }
    const auto pair = static_cast<word>(found - pair_tiles_.begin());
    // pair_starts_ runs in parallel with pair_tiles_, so the found tile's offset picks the bounds
    // of its run.
    return {members_.data() + pair_starts_[pair], members_.data() + pair_starts_[pair + 1]};
}

AllocationCandidates AllocationIndex::at(TensorId tensor, u16 tile) const {
    return AllocationCandidates(allocations_, run(tensor, tile));
}

void AllocationIndex::refresh_addresses(std::size_t threads) {
    constexpr word CHUNK = word{1} << 16;
    // Members are split into chunks of 65536 so each task writes a disjoint range; 100000 members
    // give two chunks, the second covering members 65536 to 99999. The slice is read again by each
    // member's index, so it must still hold the same allocations in the same order.
    vek::parallel_for((members_.size() + CHUNK - 1) / CHUNK, threads, [&](word c) {
        const word last = std::min(members_.size(), (c + 1) * CHUNK);
        for (word k = c * CHUNK; k < last; ++k) {
            members_[k].set_address(allocations_[members_[k].index()].address);
        }
    });
}

std::expected<const IndexedAllocation*, CompileError> AllocationIndex::live_home_member(
    TensorId tensor, u16 tile, word phase) const {
    const IndexedAllocation* first = nullptr;
    for (const IndexedAllocation& m : run(tensor, tile)) {
        // Staging buffers and members not live at phase are skipped; the walk runs in index order,
        // so the first live home kept is the earliest.
        if (!m.has_home_address() || !m.is_live_at(phase, allocations_.data())) {
            continue;
        }
        if (!first) {
            first = &m;
        } else if (m.address() != first->address()) {
            return std::unexpected(ambiguous_home(tensor, tile, phase, allocations_[first->index()],
                                                  allocations_[m.index()]));
        }
    }
    return first;
}

std::expected<const Allocation*, CompileError> AllocationIndex::live_home(TensorId tensor, u16 tile,
                                                                          word phase) const {
    VEK_TRY_ASSIGN(const IndexedAllocation* home, live_home_member(tensor, tile, phase));
    // Maps the member back to its allocation in the slice through the stored index.
    return home ? &allocations_[home->index()] : nullptr;
}

std::expected<u32, CompileError> AllocationIndex::home_address_at(TensorId tensor, u16 tile,
                                                                  word phase) const {
    VEK_TRY_ASSIGN(const IndexedAllocation* home, live_home_member(tensor, tile, phase));
    // The error lists the pair's home lifetimes so the windows that miss phase can be seen.
    if (!home) {
        return std::unexpected(CompileError::memory(
            fmt::format("missing live home allocation for tensor {} on tile {} at phase {}; "
                        "homes: {}",
                        tensor, tile, phase, home_lifetimes(tensor, tile))));
    }
    return home->address();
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
    // A pair with no home-address allocations, or with no allocations at all, reads as none.
    return out.empty() ? "none" : out;
}

std::expected<u32, CompileError> AllocationIndex::compute_input_address(TensorId tensor, u16 tile,
                                                                        word phase) const {
    // One walk for both questions: a staging buffer read window wins wherever it lies in the
    // chain; failing one, the live home, judged as home_address_at judges it.
    const IndexedAllocation* home = nullptr;
    const IndexedAllocation* conflict = nullptr;
    for (const IndexedAllocation& m : run(tensor, tile)) {
        // A staging member whose read window holds phase returns at once, even after a home
        // conflict was seen, so it wins over both homes and conflicts.
        if (m.staging() && m.is_read_at(phase, allocations_.data())) {
            return m.address();
        }
        // Once a conflict is recorded, the rest of the run is scanned only for a staging window.
        if (conflict || !m.has_home_address() || !m.is_live_at(phase, allocations_.data())) {
            continue;
        }
        if (!home) {
            home = &m;
        } else if (m.address() != home->address()) {
            conflict = &m;
        }
    }
    if (conflict) {
        return std::unexpected(ambiguous_home(tensor, tile, phase, allocations_[home->index()],
                                              allocations_[conflict->index()]));
    }
    if (!home) {
        // With no live home and no staging window, delegating gives the missing-home error with
        // its listing of home lifetimes, since the second walk finds no home either.
        return home_address_at(tensor, tile, phase);
    }
    return home->address();
}

}  // namespace vek_compiler
