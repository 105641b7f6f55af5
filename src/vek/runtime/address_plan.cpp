/*
 * Relocates a schedule's allocations after placement. AllocationReferenceIndex groups allocations
 * by tensor and tile and, per tile, sorts homes by address, so a tile address can be turned into
 * an owning allocation plus offset. AllocationAddressPlan starts from the placed addresses,
 * resolves alias chains tile by tile in parallel, and records the old ranges of storage that
 * moved. GraphAddressReferences::capture must run while the graph still holds the old addresses:
 * it records which staging addresses, initial buffers and binding slices lie in an allocation
 * whose address changed. apply then resolves all of them before writing any, and rewrites the
 * allocation addresses last.
 */
#include "vek/runtime/address_plan.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "vek/compiler/allocation_groups.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::TensorId;
using vek_compiler::Transfer;

namespace {

constexpr u32 U32_MAX = std::numeric_limits<u32>::max();

// Returns nothing when the sum would pass the u32 maximum: 0xFFFFFFF0 + 0x20 fails, while
// 0xFFFFFFF0 + 0xF gives 0xFFFFFFFF.
std::optional<u32> checked_add(u32 a, u32 b) {
    if (a > U32_MAX - b) {
        return std::nullopt;
    }
    return a + b;
}

// True when [start, end) lies inside the allocation, using its saturating end as the upper limit.
bool contains_span(const Allocation& a, u32 start, u32 end) {
    return a.address <= start && end <= a.saturating_end();
}

using OptionalRef = std::optional<AllocationAddressRef>;

// Orders allocation indices by tile; used on runs of one tensor.
struct TileOrder {
    // Three overloads let equal_range compare an allocation index with a tile number in either
    // order.
    std::span<const Allocation> allocations;
    bool operator()(word l, word r) const { return allocations[l].tile < allocations[r].tile; }
    bool operator()(word l, u16 tile) const { return allocations[l].tile < tile; }
    bool operator()(u16 tile, word r) const { return tile < allocations[r].tile; }
};

// The compiler's grouping chunk, reused as the amount of work per parallel task.
constexpr word CHUNK = vek_compiler::GROUPING_CHUNK;

// Runs task(first, last) over consecutive ranges of [0, count) in parallel.
template <class Task>
void for_each_range(word count, word per_task, std::size_t threads, Task&& task) {
    (void)vek::parallel_map((count + per_task - 1) / per_task, threads,
                            [&](std::size_t c) -> std::expected<bool, bool> {
                                // The last range is clamped to count: count 10000 with per_task
                                // 4096 gives the ranges [0, 4096), [4096, 8192) and [8192, 10000).
                                // The task always reports success, so the ignored result of
                                // parallel_map carries nothing.
                                task(c * per_task, std::min(count, (c + 1) * per_task));
                                return true;
                            });
}

}  // namespace

// Finds the tensor's run in `order`, either from dense_starts indexed by tensor number, where the
// run is [starts[t], starts[t + 1]), or by binary search in sparse_starts. The run is sorted by
// tile, so equal_range narrows it to the given tile's allocations. An unknown tensor yields an
// empty span.
std::span<const word> AllocationReferenceIndex::TensorTileTable::find(
    std::span<const Allocation> allocations, TensorId tensor, u16 tile) const {
    word begin = 0;
    word end = 0;
    if (!dense_starts.empty()) {
        // A tensor number past the highest one seen when building has no run.
        if (tensor.value + 1 >= dense_starts.size()) {
            return {};
        }
        begin = dense_starts[tensor.value];
        end = dense_starts[tensor.value + 1];
    } else {
        const auto it = std::lower_bound(
            sparse_starts.begin(), sparse_starts.end(), tensor.value,
            [](const std::pair<word, word>& entry, word value) { return entry.first < value; });
        if (it == sparse_starts.end() || it->first != tensor.value) {
            return {};
        }
        begin = it->second;
        // The sentinel entry that build appends after the last tensor supplies the end of the last
        // real run.
        end = std::next(it)->second;
    }
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
    const auto [lo, hi] = std::equal_range(first, last, tile, TileOrder{allocations});
    return {lo, hi};
}

namespace {

// The (address, size, live_from) order of a tile's homes, gathered with the index so that sorting
// does not revisit the allocations.
struct HomeKey {
    u32 address;
    u32 size;
    word live_from;
    word index;
    // The index is the last key, so equal addresses, sizes and start phases still order by
    // allocation index.
    friend bool operator<(const HomeKey& l, const HomeKey& r) {
        return std::tie(l.address, l.size, l.live_from, l.index) <
               std::tie(r.address, r.size, r.live_from, r.index);
    }
};

// The low 48 bits of a dense entry hold the allocation index and the tile sits above them: tile 3,
// index 5 becomes (3 << 48) | 5, which sorts after every tile-2 entry, and masking restores 5.
constexpr word INDEX_BITS = 48;
constexpr word INDEX_MASK = (word{1} << INDEX_BITS) - 1;

}  // namespace

// Builds both lookup structures over the given allocations, which the index refers to and does not
// copy, so the list must outlive it. `tiles` is the larger of tile_count and the highest tile seen
// plus one; homes are grouped over tile_count only.
AllocationReferenceIndex AllocationReferenceIndex::build(std::span<const Allocation> allocations,
                                                         word tile_count, std::size_t threads) {
    AllocationReferenceIndex index;
    index.allocations = allocations;
    const word count = allocations.size();

    struct Highest {
        word tensor = 0;
        word tile = 0;
    };
    // One parallel pass finds the highest tensor number and tile in each chunk; the loop below
    // folds the chunks together.
    const auto chunk_highest = vek::parallel_map(
        (count + CHUNK - 1) / CHUNK, threads, [&](std::size_t c) -> std::expected<Highest, bool> {
            Highest h;
            for (word i = c * CHUNK; i < std::min(count, (c + 1) * CHUNK); ++i) {
                h.tensor = std::max(h.tensor, allocations[i].tensor.value);
                h.tile = std::max<word>(h.tile, allocations[i].tile);
            }
            return h;
        });
    word highest = 0;
    index.tiles = tile_count;
    for (const Highest& h : *chunk_highest) {
        highest = std::max(highest, h.tensor);
        index.tiles = std::max(index.tiles, h.tile + 1);
    }

    // Group by tensor: counting sort when the numbers are dense, else a sort; both keep index
    // order within a tensor. Then order each tensor's run by tile, stably.
    TensorTileTable& table = index.by_tensor_tile;
    // Dense when tensor numbers are at most about four times the allocation count: 1000
    // allocations with a highest tensor of 3000 give 750 <= 1000 and use the counting sort, while
    // a highest tensor of 5000 gives 1250 and uses the sparse path. An empty list takes the sparse
    // path and gets only the sentinel.
    if (count > 0 && highest / 4 <= count) {
        // Each entry carries its tile above the index bits, so that a tensor's run sorts by
        // (tile, index) as plain numbers, without looking the allocations up again.
        VEK_INVARIANT(count <= INDEX_MASK, "too many allocations for the reference index");
        auto grouped = vek_compiler::group_allocations(
            allocations, highest + 1, threads,
            [](word, const Allocation& a) { return a.tensor.value; },
            [](word i, const Allocation& a, word) { return word{a.tile} << INDEX_BITS | i; });
        table.order = std::move(grouped.values);
        table.dense_starts = std::move(grouped.starts);
        // Tensors are split into ranges of 4096 per task; each tensor's run is a disjoint part of
        // `order`, so tasks never touch the same entries. Each run is sorted as packed numbers,
        // then its tile bits are masked away.
        for_each_range(highest + 1, 4096, threads, [&](word first, word last) {
            const auto at = [&](word k) {
                return table.order.begin() + static_cast<std::ptrdiff_t>(table.dense_starts[k]);
            };
            for (word t = first; t < last; ++t) {
                std::sort(at(t), at(t + 1));
            }
            for (auto it = at(first); it != at(last); ++it) {
                *it &= INDEX_MASK;
            }
        });
    } else {
        // Sparse path: all indices sorted by (tensor, tile, index), which gives the same
        // per-tensor, per-tile order as the dense path.
        table.order.resize(count);
        for (word i = 0; i < count; ++i) {
            table.order[i] = i;
        }
        std::sort(table.order.begin(), table.order.end(), [&](word l, word r) {
            return std::tuple(allocations[l].tensor.value, allocations[l].tile, l) <
                   std::tuple(allocations[r].tensor.value, allocations[r].tile, r);
        });
        // Records the position where each tensor's run begins.
        for (word k = 0; k < count; ++k) {
            const word tensor = allocations[table.order[k]].tensor.value;
            if (table.sparse_starts.empty() || table.sparse_starts.back().first != tensor) {
                table.sparse_starts.emplace_back(tensor, k);
            }
        }
        // The sentinel carries the total count, so find can take the next entry's start as the end
        // of any run.
        table.sparse_starts.emplace_back(ALL_ONES, count);
    }

    // Groups homes by tile; other allocations get ALL_ONES instead of a tile number. Each home
    // carries its sort key, so the per-tile sort need not read the allocations again.
    const auto homes = vek_compiler::group_allocations(
        allocations, tile_count, threads,
        [&](word, const Allocation& a) {
            if (!a.kind.is_home()) {
                return ALL_ONES;
            }
            // A home on a tile at or past tile_count would have no per-tile list to go into.
            VEK_INVARIANT(a.tile < tile_count, "home allocation tile outside the reference index");
            return word{a.tile};
        },
        [](word i, const Allocation& a, word) {
            return HomeKey{a.address, a.size, a.live_from, i};
        });
    index.homes_by_tile.resize(tile_count);
    index.home_prefix_ends.resize(tile_count);
    (void)vek::parallel_map(
        tile_count, threads, [&](std::size_t tile) -> std::expected<bool, bool> {
            // Index order breaks ties, as a stable sort would.
            std::vector<HomeKey, vek_compiler::UninitialisedAllocator<HomeKey>> keys(
                homes.of(tile).begin(), homes.of(tile).end());
            // Sorting by address lets boundary binary search each tile's homes.
            std::sort(keys.begin(), keys.end());
            std::vector<word>& order = index.homes_by_tile[tile];
            std::vector<u32>& ends = index.home_prefix_ends[tile];
            order.reserve(keys.size());
            ends.reserve(keys.size());
            // `reach` is the running maximum end over the sorted prefix, clamped to U32_MAX. For
            // homes at 0x100 with size 0x40 and at 0x120 with size 0x10, both prefix ends are
            // 0x140, so boundary can stop walking back as soon as this value falls below a span's
            // end.
            u32 reach = 0;
            for (const HomeKey& key : keys) {
                order.push_back(key.index);
                reach = std::max(
                    reach, static_cast<u32>(std::min<u64>(u64{key.address} + key.size, U32_MAX)));
                ends.push_back(reach);
            }
            return true;
        });
    return index;
}

// Picks the owner among allocations that all contain the address: the smallest, then the one
// starting latest, then the lowest index. The result's offset is the address minus the winner's
// start. Another candidate of the same size and lifetime at a different address makes the choice
// ambiguous and is an error; one at the same address is not.
std::expected<OptionalRef, RuntimeError> AllocationReferenceIndex::select_owner(
    std::vector<word> candidates, u32 address) const {
    if (candidates.empty()) {
        return std::nullopt;
    }
    std::sort(candidates.begin(), candidates.end(), [&](word l, word r) {
        const Allocation& a = allocations[l];
        const Allocation& b = allocations[r];
        // Smaller first, later start first, lower index first.
        return std::tuple(a.size, b.live_from, l) < std::tuple(b.size, a.live_from, r);
    });
    const Allocation& winner = allocations[candidates.front()];
    VEK_INVARIANT(winner.address <= address, "owner candidate starts after the address");
    for (word i = 1; i < candidates.size(); ++i) {
        const Allocation& other = allocations[candidates[i]];
        if (other.size == winner.size && other.live_from == winner.live_from &&
            other.live_until == winner.live_until && other.address != winner.address) {
            return std::unexpected(RuntimeError(
                fmt::format("address 0x{:x} has ambiguous allocation ownership", address)));
        }
    }
    return AllocationAddressRef{candidates.front(), address - winner.address};
}

// The owner of a span of one tensor on one tile: candidates contain the whole span and are live
// over all of [live_from, live_until).
std::expected<OptionalRef, RuntimeError> AllocationReferenceIndex::tensor_span(
    TensorId tensor, u16 tile, u32 address, u32 bytes, word live_from, word live_until) const {
    const std::optional<u32> end = checked_add(address, bytes);
    if (!end) {
        return std::unexpected(RuntimeError("allocation reference span overflow"));
    }
    std::vector<word> candidates;
    for (const word i : by_tensor_tile.find(allocations, tensor, tile)) {
        const Allocation& a = allocations[i];
        if (contains_span(a, address, *end) && a.live_from <= live_from &&
            live_until <= a.live_until) {
            candidates.push_back(i);
        }
    }
    return select_owner(std::move(candidates), address);
}

std::expected<OptionalRef, RuntimeError> AllocationReferenceIndex::transfer_destination(
    const Transfer& transfer, word phase, u32 address) const {
    const std::optional<u32> end = checked_add(address, transfer.bytes);
    if (!end) {
        return std::unexpected(RuntimeError("transfer destination span overflow"));
    }
    // The destination may be live at the transfer's phase or only from the next one; ALL_ONES is
    // kept as is rather than wrapped to 0.
    const word following = phase == ALL_ONES ? ALL_ONES : phase + 1;
    std::vector<word> candidates;
    for (const word i :
         by_tensor_tile.find(allocations, transfer.tensor, transfer.destination_tile)) {
        const Allocation& a = allocations[i];
        if (contains_span(a, address, *end) && (a.is_live_at(phase) || a.is_live_at(following))) {
            candidates.push_back(i);
        }
    }
    return select_owner(std::move(candidates), address);
}

// The home on `tile` that contains the whole span, regardless of tensor. Homes are scanned
// backward from the last one starting at or before the address. An input takes the
// earliest-starting candidates, an output the latest-ending ones, before select_owner decides
// among them.
std::expected<OptionalRef, RuntimeError> AllocationReferenceIndex::boundary(
    u16 tile, u32 address, u32 bytes, GraphBoundary side) const {
    const std::optional<u32> end = checked_add(address, bytes);
    if (!end) {
        return std::unexpected(RuntimeError("graph boundary span overflow"));
    }
    if (tile >= homes_by_tile.size()) {
        return std::unexpected(RuntimeError("graph boundary tile is outside the allocation index"));
    }
    const std::vector<word>& homes = homes_by_tile[tile];
    const std::vector<u32>& reach = home_prefix_ends[tile];
    const auto after =
        std::upper_bound(homes.begin(), homes.end(), address,
                         [&](u32 value, word h) { return value < allocations[h].address; });
    std::vector<word> collected;
    // Counts down from the last home starting at or before the address to the first.
    for (word at = static_cast<word>(after - homes.begin()); at-- > 0;) {
        // reach[at] is the furthest end among homes[0..at], so once it falls below the span's end
        // no earlier home can contain the span.
        if (reach[at] < *end) {
            break;
        }
        const Allocation& home = allocations[homes[at]];
        if (home.address <= address && home.saturating_end() >= *end) {
            collected.push_back(homes[at]);
        }
    }
    if (collected.empty()) {
        return std::nullopt;
    }
    std::vector<word> kept;
    if (side == GraphBoundary::Input) {
        word first = ALL_ONES;
        for (const word i : collected) {
            first = std::min(first, allocations[i].live_from);
        }
        std::copy_if(collected.begin(), collected.end(), std::back_inserter(kept),
                     [&](word i) { return allocations[i].live_from == first; });
    } else {
        word last = 0;
        for (const word i : collected) {
            last = std::max(last, allocations[i].live_until);
        }
        std::copy_if(collected.begin(), collected.end(), std::back_inserter(kept),
                     [&](word i) { return allocations[i].live_until == last; });
    }
    return select_owner(std::move(kept), address);
}

namespace {

// One tile's part of an address plan. Alias owners live on the alias's tile, so every chain
// stays on one tile and tiles resolve independently.
struct TilePlan {
    // The first failure and the allocation it belongs to, as the pass in index order over the
    // whole list would meet it: owner lookups first, then resolution.
    word lookup_failed_at = ALL_ONES;
    // Index of the alias whose chain failed to resolve; ALL_ONES when resolution succeeded.
    word resolve_failed_at = ALL_ONES;
    std::optional<RuntimeError> error;
};

// Resolves `aliases` (one tile's, in index order) into `addresses`, which holds every
// allocation's placed address.
TilePlan resolve_tile(std::span<const Allocation> allocations, std::span<const word> aliases,
                      const AllocationReferenceIndex& index, std::span<u32> addresses) {
    // First looks up every alias's owner, then resolves alias chains into `addresses`. It writes
    // only this tile's aliases and reads their owners, which tensor_span finds on the same tile,
    // so tiles can run at once over one shared array. Returns at the first failure, recording
    // where it happened.
    TilePlan out;
    // The tile's aliases and their owners, in index order.
    std::vector<std::pair<word, OptionalRef>> owners;
    for (const word i : aliases) {
        const Allocation& a = allocations[i];
        // The owner is an allocation of the alias's source tensor on the same tile, containing the
        // alias's span and live over its whole lifetime.
        auto owner = index.tensor_span(a.kind.alias()->source, a.tile, a.address, a.size,
                                       a.live_from, a.live_until);
        if (!owner) {
            out.lookup_failed_at = i;
            out.error = std::move(owner).error();
            return out;
        }
        owners.emplace_back(i, *owner);
    }
    // The position of an alias in `owners`, or ALL_ONES for storage.
    const auto alias_slot = [&](word i) {
        // `owners` is in index order because `aliases` is, so a binary search finds whether the
        // owner is itself an alias of this tile.
        const auto it = std::lower_bound(owners.begin(), owners.end(), i,
                                         [](const std::pair<word, OptionalRef>& entry, word value) {
                                             return entry.first < value;
                                         });
        return it != owners.end() && it->first == i ? static_cast<word>(it - owners.begin())
                                                    : ALL_ONES;
    };

    // Iterative resolution: alias chains can be long, and a chain meeting itself is a cycle.
    // Storage resolves to its placed address, which `addresses` already holds.
    enum class State : u8 { Open, Resolving, Done };
    std::vector<State> state(owners.size(), State::Open);
    std::vector<word> chain;
    for (word start = 0; start < owners.size(); ++start) {
        chain.clear();
        // Follows owners from `start` while they are unresolved aliases, stopping at storage or at
        // an alias already done, whose address is final. Meeting an alias still marked Resolving
        // means the chain has come back on itself.
        for (word at = start; at != ALL_ONES && state[at] != State::Done;) {
            if (state[at] == State::Resolving) {
                out.resolve_failed_at = owners[start].first;
                out.error = RuntimeError("allocation alias ownership contains a cycle");
                return out;
            }
            state[at] = State::Resolving;
            chain.push_back(at);
            at = owners[at].second ? alias_slot(owners[at].second->allocation) : ALL_ONES;
        }
        // Resolves from the far end of the chain back, so each owner's address is final before its
        // alias reads it. With storage S at 0x1000, B owned by S at offset 0x20 and A owned by B
        // at offset 0x10, B becomes 0x1020 and A becomes 0x1030.
        for (word k = chain.size(); k-- > 0;) {
            const auto& [i, owner] = owners[chain[k]];
            // An alias with no owner keeps the address already in `addresses`, either its schedule
            // address or its placement.
            if (owner) {
                const std::optional<u32> address =
                    checked_add(addresses[owner->allocation], owner->offset);
                if (!address) {
                    // Failures are attributed to the alias the chain started from.
                    out.resolve_failed_at = owners[start].first;
                    out.error = RuntimeError("allocation alias address overflow");
                    return out;
                }
                addresses[i] = *address;
            }
            state[chain[k]] = State::Done;
        }
    }
    return out;
}

}  // namespace

// The index must be built over this graph's allocation list. Placements are (allocation index,
// address) pairs; later pairs for the same index override earlier ones.
std::expected<AllocationAddressPlan, RuntimeError> AllocationAddressPlan::build(
    const ExecutableGraph& graph, std::span<const std::pair<word, u32>> placements,
    const AllocationReferenceIndex& index, std::size_t threads) {
    const std::span<const Allocation> allocations = graph.schedule.allocations.values();
    const word count = allocations.size();
    VEK_INVARIANT(
        index.allocations.data() == allocations.data() && index.allocations.size() == count,
        "reference index built over another allocation list");

    AllocationAddressPlan plan;
    plan.addresses.resize(count);
    // Every allocation starts at its schedule address; only placed ones are then overwritten.
    for_each_range(count, CHUNK, threads, [&](word from, word to) {
        for (word i = from; i < to; ++i) {
            plan.addresses[i] = allocations[i].address;
        }
    });
    for (const auto& [i, address] : placements) {
        VEK_INVARIANT(i < count, "placement names an allocation outside the schedule");
        plan.addresses[i] = address;
    }

    // Each tile's alias indices, listed in index order as resolve_tile's binary search needs.
    const auto aliases = vek_compiler::group_allocations(
        allocations, index.tiles, threads,
        [](word, const Allocation& a) {
            return a.kind.alias() != nullptr ? word{a.tile} : ALL_ONES;
        },
        [](word i, const Allocation&, word) { return i; });
    const auto tiles = vek::parallel_map(
        index.tiles, threads, [&](std::size_t tile) -> std::expected<TilePlan, bool> {
            return resolve_tile(allocations, aliases.of(tile), index, plan.addresses);
        });
    // The tasks never fail, so the result always holds a value.
    std::vector<TilePlan> per_tile = std::move(tiles).value();

    // Every owner lookup comes before any resolution, each in allocation order.
    for (const auto failed_at : {&TilePlan::lookup_failed_at, &TilePlan::resolve_failed_at}) {
        const auto first = std::min_element(
            per_tile.begin(), per_tile.end(),
            [&](const TilePlan& l, const TilePlan& r) { return l.*failed_at < r.*failed_at; });
        if (first != per_tile.end() && (*first).*failed_at != ALL_ONES) {
            return std::unexpected(std::move(*first->error));
        }
    }

    // Storage moves only where a placement moved it.
    std::vector<std::vector<AddressRange>> moved(graph.schedule.tile_count);
    // Records the old range of each placed non-alias allocation whose address changed;
    // moved_overlap uses these to catch references that would point into vacated storage.
    for (const auto& [i, _] : placements) {
        const Allocation& a = allocations[i];
        if (a.kind.alias() != nullptr || plan.addresses[i] == a.address) {
            continue;
        }
        if (a.tile >= moved.size()) {
            // The list grows if a placed allocation's tile lies past the schedule's tile count.
            moved.resize(word{a.tile} + 1);
        }
        moved[a.tile].emplace_back(a.address, a.saturating_end());
    }
    plan.moved_storage_by_tile.reserve(moved.size());
    for (auto& ranges : moved) {
        // Each tile's ranges are merged before moved_overlap searches them by start.
        plan.moved_storage_by_tile.push_back(merge_address_ranges(std::move(ranges)));
    }
    return plan;
}

// The allocation's planned address plus the offset inside it; an error if the sum passes the u32
// range.
std::expected<u32, RuntimeError> AllocationAddressPlan::resolve(
    const AllocationAddressRef& reference) const {
    VEK_INVARIANT(reference.allocation < addresses.size(), "reference outside the address plan");
    const std::optional<u32> address =
        checked_add(addresses[reference.allocation], reference.offset);
    if (!address) {
        return std::unexpected(RuntimeError("relocated allocation reference overflows"));
    }
    return *address;
}

// Compares the planned address with the allocation's current one, so it is meaningful only before
// apply rewrites the allocations.
bool AllocationAddressPlan::changed(std::span<const Allocation> allocations,
                                    const AllocationAddressRef& reference) const {
    return addresses[reference.allocation] != allocations[reference.allocation].address;
}

// Checks only the last range starting before the span's end, which is enough when ranges are
// sorted and disjoint. With ranges [0x100, 0x200) and [0x300, 0x400), the span 0x1F0 + 0x20 ends
// at 0x210; the search lands on the second range, and the first ends at 0x200 > 0x1F0, so they
// overlap.
std::expected<bool, RuntimeError> AllocationAddressPlan::moved_overlap(u16 tile, u32 address,
                                                                       u32 bytes) const {
    const std::optional<u32> end = checked_add(address, bytes);
    if (!end) {
        return std::unexpected(RuntimeError("graph address span overflow"));
    }
    if (tile >= moved_storage_by_tile.size()) {
        return std::unexpected(RuntimeError("graph address tile is outside the allocation plan"));
    }
    const std::vector<AddressRange>& ranges = moved_storage_by_tile[tile];
    auto it = std::lower_bound(ranges.begin(), ranges.end(), *end,
                               [](const AddressRange& r, u32 value) { return r.first < value; });
    // No range starts before the span's end, so none can overlap it.
    if (it == ranges.begin()) {
        return false;
    }
    return std::prev(it)->second > address;
}

// Each owned reference whose owner moved is recorded for apply; owned references that did not move
// are left alone. An unowned reference is fine unless it overlaps moved storage, which it could
// not follow, and that is an error.
std::expected<GraphAddressReferences, RuntimeError> GraphAddressReferences::capture(
    const ExecutableGraph& graph, const AllocationReferenceIndex& index,
    const AllocationAddressPlan& plan, const PhysicalToLogicalTiles& tiles) {
    const std::span<const Allocation> allocations = graph.schedule.allocations.values();
    GraphAddressReferences refs;

    for (word p = 0; p < graph.schedule.phases.size(); ++p) {
        const auto* exchange = std::get_if<vek_compiler::ExchangePhase>(&graph.schedule.phases[p]);
        if (exchange == nullptr) {
            continue;
        }
        for (word t = 0; t < exchange->transfers.size(); ++t) {
            const Transfer& transfer = exchange->transfers[t];
            // A transfer without a staging address has nothing to relocate.
            if (!transfer.staging_address) {
                continue;
            }
            const u32 a = *transfer.staging_address;
            VEK_TRY_ASSIGN(const OptionalRef owner, index.transfer_destination(transfer, p, a));
            if (owner) {
                if (plan.changed(allocations, *owner)) {
                    refs.transfers.push_back({p, t, *owner});
                }
                continue;
            }
            VEK_TRY_ASSIGN(const bool overlaps,
                           plan.moved_overlap(transfer.destination_tile, a, transfer.bytes));
            if (overlaps) {
                return std::unexpected(RuntimeError(fmt::format(
                    "exchange destination for tensor {} at phase {} overlaps moved storage but "
                    "has no allocation owner",
                    transfer.tensor, p)));
            }
        }
    }

    for (word b = 0; b < graph.initial_buffers.size(); ++b) {
        const InitialBuffer& buffer = graph.initial_buffers[b];
        // The byte count is words * 4 and must fit in u32.
        if (buffer.words.size() > U32_MAX / 4) {
            return std::unexpected(RuntimeError("initial buffer size overflow"));
        }
        const u32 bytes = static_cast<u32>(buffer.words.size() * 4);
        // An empty buffer covers no bytes and needs no owner.
        if (bytes == 0) {
            continue;
        }
        VEK_TRY_ASSIGN(const OptionalRef owner,
                       index.boundary(buffer.tile, buffer.address, bytes, GraphBoundary::Input));
        if (owner) {
            if (plan.changed(allocations, *owner)) {
                refs.initial_buffers.push_back({b, *owner});
            }
            continue;
        }
        VEK_TRY_ASSIGN(const bool overlaps, plan.moved_overlap(buffer.tile, buffer.address, bytes));
        if (overlaps) {
            return std::unexpected(RuntimeError(fmt::format(
                "initial buffer {} overlaps moved storage but has no allocation owner", b)));
        }
    }

    // Weights and host inputs are matched as inputs, taking the earliest home; outputs are matched
    // as outputs, taking the latest.
    VEK_TRY_ASSIGN(refs.host_weights,
                   capture_bindings(graph.host_weights, GraphBoundary::Input, index, plan, tiles));
    VEK_TRY_ASSIGN(refs.host_inputs,
                   capture_bindings(graph.host_inputs, GraphBoundary::Input, index, plan, tiles));
    VEK_TRY_ASSIGN(refs.outputs,
                   capture_bindings(graph.outputs, GraphBoundary::Output, index, plan, tiles));
    VEK_TRY_ASSIGN(refs.host_outputs,
                   capture_bindings(graph.host_outputs, GraphBoundary::Output, index, plan, tiles));
    return refs;
}

std::expected<std::vector<GraphAddressReferences::SliceRef>, RuntimeError>
GraphAddressReferences::capture_bindings(std::span<const vek_package::Binding> bindings,
                                         GraphBoundary side, const AllocationReferenceIndex& index,
                                         const AllocationAddressPlan& plan,
                                         const PhysicalToLogicalTiles& tiles) {
    std::vector<SliceRef> refs;
    for (word b = 0; b < bindings.size(); ++b) {
        const vek_package::Binding& binding = bindings[b];
        for (word s = 0; s < binding.slices.size(); ++s) {
            const vek_package::RegionSlice& slice = binding.slices[s];
            // Slices name physical tiles, while the index and plan are keyed by logical tile.
            const auto logical = tiles.find(slice.tile);
            if (logical == tiles.end()) {
                return std::unexpected(
                    RuntimeError("host binding references a physical tile outside the topology"));
            }
            // Slice sizes are u64 and must fit in u32 for the span checks.
            const auto size = vek::checked_cast<u32>(slice.size);
            if (!size) {
                return std::unexpected(RuntimeError(std::string(size.error().message())));
            }
            const u16 tile = logical->second;
            VEK_TRY_ASSIGN(const OptionalRef owner,
                           index.boundary(tile, slice.tile_address, *size, side));
            if (owner) {
                if (plan.changed(index.allocations, *owner)) {
                    refs.push_back({b, s, *owner});
                }
                continue;
            }
            VEK_TRY_ASSIGN(const bool overlaps,
                           plan.moved_overlap(tile, slice.tile_address, *size));
            if (overlaps) {
                return std::unexpected(RuntimeError(fmt::format(
                    "binding {} slice {} overlaps moved storage but has no allocation owner",
                    binding.name, s)));
            }
        }
    }
    return refs;
}

namespace {

// Resolved addresses of one binding list, ready to write.
using SliceWrites = std::vector<std::pair<const GraphAddressReferences::SliceRef*, u32>>;

// Resolves every reference before anything is written. Each write keeps a pointer into
// `references`, which must outlive the result.
std::expected<SliceWrites, RuntimeError> resolve_slices(
    std::span<const GraphAddressReferences::SliceRef> references,
    std::span<const vek_package::Binding> bindings, const AllocationAddressPlan& plan) {
    SliceWrites writes;
    writes.reserve(references.size());
    for (const auto& ref : references) {
        VEK_INVARIANT(
            ref.binding < bindings.size() && ref.slice < bindings[ref.binding].slices.size(),
            "captured binding slice no longer exists");
        VEK_TRY_ASSIGN(const u32 address, plan.resolve(ref.reference));
        writes.emplace_back(&ref, address);
    }
    return writes;
}

// Replaces only the tile address of each referenced slice.
void write_slices(std::span<vek_package::Binding> bindings, const SliceWrites& writes) {
    for (const auto& [ref, address] : writes) {
        bindings[ref->binding].slices[ref->slice].tile_address = address;
    }
}

}  // namespace

// Applies captured slice references to a binding list held outside the graph, with the same
// resolve-first order.
std::expected<void, RuntimeError> GraphAddressReferences::apply_bindings(
    std::span<vek_package::Binding> bindings, std::span<const SliceRef> references,
    const AllocationAddressPlan& plan) {
    VEK_TRY_ASSIGN(const SliceWrites writes, resolve_slices(references, bindings, plan));
    write_slices(bindings, writes);
    return {};
}

// Consumes the references. Every address is resolved, and each phase kind checked, before the
// first write.
std::expected<void, RuntimeError> GraphAddressReferences::apply(ExecutableGraph& graph,
                                                                const AllocationAddressPlan& plan,
                                                                std::size_t threads) && {
    // Resolve everything before writing anything, so that an error leaves the graph unchanged.
    std::vector<u32> transfer_addresses;
    transfer_addresses.reserve(transfers.size());
    for (const TransferRef& ref : transfers) {
        // The phase must still exist and still be an exchange phase, or the captured transfer
        // position means nothing.
        if (ref.phase >= graph.schedule.phases.size() ||
            !std::holds_alternative<vek_compiler::ExchangePhase>(
                graph.schedule.phases[ref.phase])) {
            return std::unexpected(RuntimeError("relocated transfer phase changed kind"));
        }
        VEK_INVARIANT(
            ref.transfer < std::get<vek_compiler::ExchangePhase>(graph.schedule.phases[ref.phase])
                               .transfers.size(),
            "captured transfer no longer exists");
        VEK_TRY_ASSIGN(const u32 address, plan.resolve(ref.reference));
        transfer_addresses.push_back(address);
    }
    std::vector<u32> buffer_addresses;
    buffer_addresses.reserve(initial_buffers.size());
    for (const InitialBufferRef& ref : initial_buffers) {
        VEK_INVARIANT(ref.buffer < graph.initial_buffers.size(),
                      "captured initial buffer no longer exists");
        VEK_TRY_ASSIGN(const u32 address, plan.resolve(ref.reference));
        buffer_addresses.push_back(address);
    }
    VEK_TRY_ASSIGN(const SliceWrites weights,
                   resolve_slices(host_weights, graph.host_weights, plan));
    VEK_TRY_ASSIGN(const SliceWrites inputs, resolve_slices(host_inputs, graph.host_inputs, plan));
    VEK_TRY_ASSIGN(const SliceWrites outs, resolve_slices(outputs, graph.outputs, plan));
    VEK_TRY_ASSIGN(const SliceWrites host_outs,
                   resolve_slices(host_outputs, graph.host_outputs, plan));
    VEK_INVARIANT(plan.addresses.size() == graph.schedule.allocations.size(),
                  "address plan built for another allocation list");

    // Writing starts only once all resolution has succeeded.
    for (word k = 0; k < transfers.size(); ++k) {
        auto& phase =
            std::get<vek_compiler::ExchangePhase>(graph.schedule.phases[transfers[k].phase]);
        phase.transfers[transfers[k].transfer].staging_address = transfer_addresses[k];
    }
    for (word k = 0; k < initial_buffers.size(); ++k) {
        graph.initial_buffers[initial_buffers[k].buffer].address = buffer_addresses[k];
    }
    write_slices(graph.host_weights, weights);
    write_slices(graph.host_inputs, inputs);
    write_slices(graph.outputs, outs);
    write_slices(graph.host_outputs, host_outs);

    std::vector<Allocation>& allocations = graph.schedule.allocations.values_mut();
    // Allocation addresses are rewritten last, aliases included, so after this the graph agrees
    // with the plan and changed() reports false for every reference.
    for_each_range(allocations.size(), CHUNK, threads, [&](word from, word to) {
        for (word i = from; i < to; ++i) {
            allocations[i].address = plan.addresses[i];
        }
    });
    return {};
}

}  // namespace vek_runtime
