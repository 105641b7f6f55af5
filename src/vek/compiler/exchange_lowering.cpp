/*
 * Turns each exchange phase of a schedule into per-tile exchange programs. A parallel pass
 * resolves every transfer's source and destination addresses from the allocation index and a table
 * of when staging holds filled data. A serial pass in phase order stops at the first resolution
 * error and lets a phase whose resolved transfers equal an earlier phase's reuse that lowering. A
 * second parallel pass lowers the rest: transfers are cut into chunks, equal chunks from one
 * source merge into multicast groups, groups sharing a tile get different colours, colour classes
 * are ordered so relayed data leaves only after it arrives, and the classes are laid out one after
 * another in time.
 */
#include "vek/compiler/exchange_lowering.hpp"

#include <algorithm>
#include <optional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/exchange/plan_program.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_compiler {

void TileRows::append(u16 tile, ExchangeRow row) {
    // Rows must come in strictly increasing tile order, so each tile appears at most once and the
    // list stays sorted without a later sort; generate_code meets this by walking its builders by
    // tile index.
    VEK_INVARIANT(rows_.empty() || rows_.back().first < tile, "exchange rows out of tile order");
    rows_.emplace_back(tile, std::move(row));
}

using vek_exchange::Row;
using vek_exchange::Topology;

namespace {

// The largest piece one exchange row carries, in bytes; form_exchange_groups cuts longer transfers
// into pieces of at most this size.
constexpr u32 CHUNK_BYTES = vek_exchange::MAX_TRANSFER_WORDS * 4;
constexpr const char* TARGET = "vek_compiler";

// A tensor as held on one tile: the key of staging availability, of resolved sources, of
// same-phase staging and of arrivals.
struct TensorTile {
    TensorId tensor;
    u16 tile = 0;
    friend bool operator==(const TensorTile&, const TensorTile&) = default;
};

inline void hash_mix(std::size_t& seed, std::size_t value) {
    // Folds value into seed together with shifted copies of the seed, so the same values mixed in
    // another order give another result.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

struct TensorTileHash {
    std::size_t operator()(const TensorTile& k) const noexcept {
        // Seed from the tensor, then the tile mixed in; used by the node-based unordered maps.
        std::size_t seed = k.tensor.value;
        hash_mix(seed, k.tile);
        return seed;
    }
};

struct ResolvedTransfersHash {
    std::size_t operator()(const std::vector<ResolvedTransfer>& transfers) const noexcept {
        // Hashes the whole sequence of resolved transfers, starting from their count, so the phase
        // cache can find phases with equal content; each step packs the two 16-bit tiles into one
        // value and the two 32-bit addresses into one 64-bit value.
        std::size_t seed = transfers.size();
        for (const ResolvedTransfer& t : transfers) {
            hash_mix(seed, (std::size_t{t.source_tile} << 16) | t.destination_tile);
            hash_mix(seed, t.bytes);
            hash_mix(seed, (std::size_t{t.source_address} << 32) | t.destination_address);
        }
        return seed;
    }
};

// Open addressing finds its slot and its match from different bits of the hash, so every bit
// must depend on both parts; the plain combination above leaves the low bits to the tile.
struct TensorTileMixedHash {
    std::size_t operator()(const TensorTile& k) const noexcept {
        // Shifting the tensor above the 16 tile bits keeps tensor and tile in separate bits before
        // mixing; the xor-shift and multiply rounds then spread every input bit over the whole
        // 64-bit result.
        u64 h = (k.tensor.value << 16) ^ k.tile;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }
};

// Open addressing: ordering colour classes inserts every destination of a phase, millions per
// lowering, and a node per insert cost more than the ordering.
using TensorTileSet = absl::flat_hash_set<TensorTile, TensorTileMixedHash>;

// Which (tensor, tile) pairs hold filled staging at each phase: a pair is available from the
// phase after its filling exchange (or its first live phase, if later) until its last live
// phase. Kept as intervals so that every phase can be asked independently, in parallel.
class StagingAvailability {
  public:
    // Intervals are half-open, [from, until); a pair gets one per staging allocation, and they are
    // only appended, never merged.
    void add(TensorTile pair, word from, word until) { intervals_[pair].emplace_back(from, until); }
    // Answers by a linear scan of the pair's intervals; a pair never added is never available.
    // Being const, it can be asked by several phase resolutions at once after construction.
    bool contains(TensorTile pair, word phase) const {
        const auto it = intervals_.find(pair);
        return it != intervals_.end() &&
               std::ranges::any_of(it->second, [&](const std::pair<word, word>& interval) {
                   return interval.first <= phase && phase < interval.second;
               });
    }

  private:
    std::unordered_map<TensorTile, std::vector<std::pair<word, word>>, TensorTileHash> intervals_;
};

// The staging available at one phase.
struct AvailableStaging {
    // Refers to the availability table without owning it, so it must not outlive that table.
    const StagingAvailability& availability;
    word phase;
    bool contains(TensorTile pair) const { return availability.contains(pair, phase); }
};

// What lowering one phase yields: at most one epoch, plus its cost; a repeated phase reuses both.
struct CachedPhase {
    std::vector<LoweredExchangeEpoch> epochs;
    ExchangeCost cost;
};

// Chunks with an equal key carry the same bytes from the same place, so they become one multicast
// group with several destinations.
struct GroupKey {
    u16 source;
    TensorId tensor;
    u32 source_address;
    u32 bytes;
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
    std::size_t operator()(const GroupKey& k) const noexcept {
        std::size_t seed = k.tensor.value;
        hash_mix(seed, k.source);
        hash_mix(seed, (std::size_t{k.source_address} << 32) | k.bytes);
        return seed;
    }
};

// The first staging allocation of (tensor, tile) filled by exchange phase
// `phase`.
const Allocation* staging_filled_at(const AllocationIndex& index, TensorId tensor, u16 tile,
                                    word phase) {
    // Walks the candidates in index order and returns the first staging allocation whose fill
    // phase equals phase, or null when none does; liveness at that phase is not checked.
    const auto candidates = index.at(tensor, tile);
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        if (it.staging() && it->kind.staging()->phase == phase) {
            return &*it;
        }
    }
    return nullptr;
}

std::string producers_of(const Schedule& schedule, TensorId tensor, u16 tile) {
    std::vector<std::string> out;
    // For each compute phase, the first command on the tile that outputs the tensor, written
    // "phase/operation" and comma-joined; used only to explain a missing source.
    for (word p = 0; p < schedule.phases.size(); ++p) {
        const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
        if (!compute) {
            continue;
        }
        for (const auto& command : compute->commands) {
            if (command->tile == tile && command->output == tensor) {
                out.push_back(fmt::format("{}/{}", p, command->specialization->operation));
                break;
            }
        }
    }
    return fmt::format("{}", fmt::join(out, ","));
}

// Where a transfer of `tensor` from `tile` reads at phase `p`.
std::expected<u32, CompileError> resolve_source(
    const Schedule& schedule, const AllocationIndex& index, const TensorTile& t, word p,
    const AvailableStaging& available_staging,
    const std::unordered_map<TensorTile, u32, TensorTileHash>& direct_staging) {
    // A failing live-home lookup ends resolution with its error; a null home is treated below as
    // no home live at p.
    VEK_TRY_ASSIGN(const Allocation* home, index.live_home(t.tensor, t.tile, p));
    const Allocation* same_phase_staging = staging_filled_at(index, t.tensor, t.tile, p);
    const Allocation* earlier_staging = nullptr;
    const auto candidates = index.at(t.tensor, t.tile);
    // The first staging of the source tile that is live at p and was filled by an earlier exchange
    // phase.
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        if (it.staging() && it.is_live_at(p) && it->kind.staging()->phase < p) {
            earlier_staging = &*it;
            break;
        }
    }
    // An explicit staging address this phase's own transfers give for the tensor on the source
    // tile, i.e. where the data lands during this same phase.
    std::optional<u32> direct_same_phase;
    if (auto it = direct_staging.find({t.tensor, t.tile}); it != direct_staging.end()) {
        direct_same_phase = it->second;
    }
    auto address_of = [](const Allocation* a) -> std::optional<u32> {
        return a ? std::optional<u32>(a->address) : std::nullopt;
    };
    // Available means the source already holds the data when the phase starts, either in filled
    // staging or in a live home.
    const bool available = available_staging.contains({t.tensor, t.tile}) || home;
    std::optional<u32> source;
    // Data already present is read from earlier staging first, then from the home; same-phase
    // locations serve only as fallbacks.
    if (available) {
        source = address_of(earlier_staging)
                     .or_else([&] { return address_of(home); })
                     .or_else([&] { return address_of(same_phase_staging); })
                     .or_else([&] { return direct_same_phase; });
    } else {
        // Data arriving during this phase is relayed from where it lands: the explicit staging
        // address first, then staging filled at p. Example: tensor 5 goes from tile 1 to tile 2
        // and, in the same phase, from tile 2 to tile 3; tile 2 has no home or earlier staging, so
        // the second transfer reads where the first one writes, and order_classes sends it only
        // after that arrival.
        source = direct_same_phase.or_else([&] { return address_of(same_phase_staging); })
                     .or_else([&] { return address_of(earlier_staging); })
                     .or_else([&] { return address_of(home); });
    }
    if (!source) {
        // The message lists the tensor's home lifetimes on the tile and its producers, to show why
        // no location was found.
        return std::unexpected(CompileError::memory(
            fmt::format("missing source allocation for tensor {} on tile {} at "
                        "phase {}; homes: {}; "
                        "producers: {}",
                        t.tensor, t.tile, p, index.home_lifetimes(t.tensor, t.tile),
                        producers_of(schedule, t.tensor, t.tile))));
    }
    return *source;
}

// Transfer `t` at phase `p`, reading at `source`.
std::expected<ResolvedTransfer, CompileError> resolve_transfer(const AllocationIndex& index,
                                                               const Transfer& t, word p,
                                                               u32 source) {
    // An explicit staging address wins; otherwise the destination is the first staging on the
    // destination tile filled at this phase.
    std::optional<u32> destination = t.staging_address;
    if (!destination) {
        if (const Allocation* staging = staging_filled_at(index, t.tensor, t.destination_tile, p)) {
            destination = staging->address;
        }
    }
    if (!destination) {
        return std::unexpected(CompileError::memory(fmt::format(
            "missing staging address for tensor {} on tile {}", t.tensor, t.destination_tile)));
    }
    return ResolvedTransfer{t.source_tile, t.destination_tile, t.bytes, source, *destination};
}

// Groups sharing a tile in any role are neighbours. Neighbour order is irrelevant to the
// colouring, so each list is deduplicated by marking instead of sorting.
std::vector<std::vector<word>> conflict_graph(std::span<const PendingGroup> groups,
                                              word tile_count) {
    // Users of each tile in one flat array, bucketed by tile.
    std::vector<word> start(tile_count + 1, 0);
    // Counts each group once at its source tile and once per destination, one slot past the tile,
    // so the prefix sum below turns counts into bucket starts. Example: tile 0 used twice and tile
    // 1 once give start 0, 2, 3. Every tile must be below tile_count.
    for (const PendingGroup& g : groups) {
        ++start[g.source + 1];
        for (const auto& [tile, address] : g.destinations) {
            ++start[tile + 1];
        }
    }
    for (word t = 0; t < tile_count; ++t) {
        start[t + 1] += start[t];
    }
    std::vector<word> users(start[tile_count]);
    // fill holds each bucket's next free slot; afterwards users lists the groups of each tile
    // contiguously, tile by tile.
    std::vector<word> fill(start.begin(), start.end() - 1);
    for (word g = 0; g < groups.size(); ++g) {
        users[fill[groups[g].source]++] = g;
        for (const auto& [tile, address] : groups[g].destinations) {
            users[fill[tile]++] = g;
        }
    }
    std::vector<std::vector<word>> neighbours(groups.size());
    // marked_by[other] == g means other is already in g's list; marking g itself first keeps a
    // group out of its own list.
    std::vector<word> marked_by(groups.size(), ALL_ONES);
    for (word g = 0; g < groups.size(); ++g) {
        marked_by[g] = g;
        // A group sharing several tiles with another is listed only once, because the mark
        // survives across the visits of one group.
        auto visit = [&](u16 tile) {
            for (word k = start[tile]; k < start[tile + 1]; ++k) {
                if (const word other = users[k]; marked_by[other] != g) {
                    marked_by[other] = g;
                    neighbours[g].push_back(other);
                }
            }
        };
        visit(groups[g].source);
        for (const auto& [tile, address] : groups[g].destinations) {
            visit(tile);
        }
    }
    return neighbours;
}

// Saturation-degree colouring with a lazily deleting max-priority queue.
std::expected<std::vector<word>, CompileError> colour_groups(
    std::span<const PendingGroup> groups, const std::vector<std::vector<word>>& neighbours) {
    // (saturation, neighbours, reversed source, reversed tensor, group): the
    // largest goes first.
    using Priority = std::tuple<word, word, u32, word, word>;
    // Each round colours the uncoloured group with the most distinct neighbour colours, then the
    // most neighbours, then the lowest source tile, then the lowest tensor, then the highest
    // index; it takes the smallest colour none of its coloured neighbours has.
    const word n = groups.size();
    std::vector<word> colour(n, ALL_ONES);
    std::vector<std::vector<bool>> saturation(n);
    std::vector<word> saturation_size(n, 0);
    auto priority = [&](word g) {
        return Priority{saturation_size[g], neighbours[g].size(), 0xFFFFu - groups[g].source,
                        ALL_ONES - groups[g].tensor.value, g};
    };
    // A group may have several entries; only the one equal to its current priority is live, and
    // older ones are dropped when popped.
    std::priority_queue<Priority> queue;
    for (word g = 0; g < n; ++g) {
        queue.push(priority(g));
    }
    for (word round = 0; round < n; ++round) {
        word chosen = ALL_ONES;
        while (!queue.empty()) {
            const Priority top = queue.top();
            queue.pop();
            const word g = std::get<4>(top);
            // An entry is stale when its group is already coloured or its saturation grew after
            // the push; both are skipped.
            if (colour[g] == ALL_ONES && top == priority(g)) {
                chosen = g;
                break;
            }
        }
        if (chosen == ALL_ONES) {
            return std::unexpected(CompileError::graph("exchange coloring failed"));
        }
        // taken holds true for each colour a coloured neighbour already uses; the first false, or
        // the end, gives the colour. Example: neighbours coloured 0 and 2 give colour 1.
        const auto& taken = saturation[chosen];
        word c = 0;
        while (c < taken.size() && taken[c]) {
            ++c;
        }
        colour[chosen] = c;
        for (word neighbour : neighbours[chosen]) {
            if (colour[neighbour] != ALL_ONES) {
                continue;
            }
            auto& set = saturation[neighbour];
            // Sets grow only up to the highest colour seen; a colour already marked changes
            // neither the count nor the priority, so no new entry is pushed.
            if (set.size() <= c) {
                set.resize(c + 1, false);
            }
            if (!set[c]) {
                set[c] = true;
                ++saturation_size[neighbour];
                queue.push(priority(neighbour));
            }
        }
    }
    return colour;
}

// Orders colour classes so that relayed data is sent only after it has arrived.
std::expected<std::vector<std::vector<word>>, CompileError> order_classes(
    const AllocationIndex& index, word phase, std::span<const PendingGroup> groups,
    std::vector<std::vector<word>> classes, const AvailableStaging& available_staging) {
    // True when any allocation the index lists for the tensor on the source tile reports a home
    // address; no phase is passed to that check.
    auto has_home = [&](const PendingGroup& g) {
        const auto candidates = index.at(g.tensor, g.source);
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
            if (it.has_home_address()) {
                return true;
            }
        }
        return false;
    };
    // Only what this phase delivers is kept apart: copying the carried set would cost more
    // than the phase. A group once ready stays ready, so readiness is remembered.
    TensorTileSet arrived;
    std::vector<bool> known_ready(groups.size(), false);
    // Only true is remembered: a group not yet ready is asked again after later classes deliver.
    auto ready = [&](word g) {
        if (known_ready[g]) {
            return true;
        }
        const TensorTile source{groups[g].tensor, groups[g].source};
        known_ready[g] =
            available_staging.contains(source) || arrived.contains(source) || has_home(groups[g]);
        return bool(known_ready[g]);
    };
    std::vector<std::vector<word>> slots;
    std::vector<bool> taken(classes.size(), false);
    // Each round places the lowest-numbered untaken class whose groups are all ready, then records
    // what it delivers. Example: class 0 relays a tensor that class 1 brings to its source tile,
    // so round one picks class 1 and round two class 0.
    for (word round = 0; round < classes.size(); ++round) {
        word next = ALL_ONES;
        for (word c = 0; c < classes.size() && next == ALL_ONES; ++c) {
            if (!taken[c] && std::ranges::all_of(classes[c], ready)) {
                next = c;
            }
        }
        // No untaken class is fully ready: some source never receives its data, because it is
        // missing or because classes wait on each other; the error names every group still not
        // ready.
        if (next == ALL_ONES) {
            std::vector<std::string> blocked;
            for (word c = 0; c < classes.size(); ++c) {
                for (word g : taken[c] ? std::vector<word>{} : classes[c]) {
                    if (!ready(g)) {
                        blocked.push_back(fmt::format("tensor {} on tile {}", groups[g].tensor,
                                                      groups[g].source));
                    }
                }
            }
            return std::unexpected(CompileError::graph(
                fmt::format("exchange phase {} staging dependencies contain a cycle "
                            "or missing source: {}",
                            phase, fmt::join(blocked, ", "))));
        }
        taken[next] = true;
        for (word g : classes[next]) {
            for (const auto& [tile, address] : groups[g].destinations) {
                arrived.insert({groups[g].tensor, tile});
            }
        }
        slots.push_back(std::move(classes[next]));
    }
    return slots;
}

// Lays the slots out one after another in time and composes each tile's
// program.
std::expected<CachedPhase, CompileError> generate_code(const Topology& topology,
                                                       std::span<const PendingGroup> groups,
                                                       const std::vector<std::vector<word>>& slots,
                                                       bool retain_groups) {
    CachedPhase out;
    ExchangeCost& cost = out.cost;
    // A phase without slots launches nothing, costs nothing and gets no epoch.
    cost.launches = slots.empty() ? 0 : 1;
    u32 horizon = 0;
    // Indexed by tile, created on first use; walked in tile order when finishing.
    std::vector<std::optional<vek_exchange::PlanProgramBuilder>> builders(topology.tile_count());
    auto builder = [&](u16 tile) -> vek_exchange::PlanProgramBuilder& {
        auto& b = builders[tile];
        if (!b) {
            b.emplace();
        }
        return *b;
    };
    std::vector<LoweredExchangeGroup> retained;
    std::vector<u16> tiles;
    std::vector<u32> addresses;
    for (const auto& slot : slots) {
        // While the horizon is 0 the slot starts at 0; otherwise it starts one cycle after the
        // latest event of the earlier slots, saturating at the largest u32. Example: earlier slots
        // end at cycle 40, so the next starts at 41.
        const u32 schedule_offset =
            horizon == 0 ? 0 : (horizon == std::numeric_limits<u32>::max() ? horizon : horizon + 1);
        u32 slot_horizon = horizon;
        for (word g : slot) {
            const PendingGroup& group = groups[g];
            // Exchange moves whole 4-byte words, so a group of 0 bytes or of bytes not divisible
            // by 4 ends lowering with a graph error.
            if (group.bytes == 0 || group.bytes % 4 != 0) {
                return std::unexpected(CompileError::graph(
                    fmt::format("tensor {} exchange size is not whole words", group.tensor)));
            }
            const u32 words = group.bytes / 4;
            tiles.clear();
            addresses.clear();
            for (const auto& [tile, address] : group.destinations) {
                tiles.push_back(tile);
                addresses.push_back(address);
            }
            Row sender{};
            std::vector<Row> receivers;
            // A lone destination in an unshifted slot uses a point-to-point plan whose receiver
            // row is finalized with the source's physical tile; every other group uses a multicast
            // plan shifted to the slot's start.
            if (tiles.size() == 1 && schedule_offset == 0) {
                VEK_TRY_ASSIGN(auto plan, topology.point_to_point(group.source, tiles[0], words));
                VEK_TRY_ASSIGN(const u16 source_physical, topology.physical(group.source));
                VEK_TRY_ASSIGN(Row receiver, vek_exchange::finalize_point_receiver(
                                                 plan.receiver, source_physical));
                sender = plan.sender;
                receivers.push_back(receiver);
            } else {
                VEK_TRY_ASSIGN(auto plan, topology.multicast(group.source, tiles, words, 0));
                sender = plan.sender;
                receivers = std::move(plan.receivers);
                VEK_TRY(vek_exchange::offset_plan(sender, schedule_offset));
                for (Row& r : receivers) {
                    VEK_TRY(vek_exchange::offset_plan(r, schedule_offset));
                }
            }
            // The sender gets the group's source address and receivers[i] the address of
            // destination tiles[i], so receivers are paired with destinations by position.
            VEK_TRY(vek_exchange::patch_sender_address(sender, group.source_address));
            for (word i = 0; i < receivers.size(); ++i) {
                VEK_TRY(vek_exchange::patch_receiver_address(receivers[i], addresses[i]));
            }
            VEK_DEBUG(TARGET, "lowered multicast rows", vek::log::field("source", group.source),
                      vek::log::field("destinations", tiles),
                      vek::log::field("destination_addresses", addresses),
                      vek::log::field("sender", sender), vek::log::field("receivers", receivers));
            // Rows are appended to each tile's builder in slot order, sender first.
            VEK_TRY(builder(group.source).append_scheduled_row(sender));
            for (word i = 0; i < receivers.size(); ++i) {
                VEK_TRY(builder(tiles[i]).append_scheduled_row(receivers[i]));
            }
            // A group ends at the latest event of its sender and receivers; the slot's horizon is
            // the latest over its groups and all earlier slots.
            VEK_TRY_ASSIGN(u32 cycles, vek_exchange::plan_event_cycles(sender));
            for (const Row& r : receivers) {
                VEK_TRY_ASSIGN(const u32 receiver_cycles, vek_exchange::plan_event_cycles(r));
                cycles = std::max(cycles, receiver_cycles);
            }
            slot_horizon = std::max(slot_horizon, cycles);
            cost.payload_words += words;
            if (retain_groups) {
                retained.push_back(LoweredExchangeGroup{group.source, tiles, group.tensor,
                                                        group.bytes, ExchangeAddressing::Absolute,
                                                        sender, receivers});
            }
        }
        horizon = slot_horizon;
    }
    cost.estimated_cycles = horizon;
    TileRows tile_rows;
    tile_rows.reserve(static_cast<word>(
        std::ranges::count_if(builders, [](const auto& builder) { return builder.has_value(); })));
    // Builders are finished in tile index order with the common horizon, which keeps TileRows
    // strictly ascending; tiles never used get no row.
    for (word tile = 0; tile < builders.size(); ++tile) {
        if (!builders[tile]) {
            continue;
        }
        VEK_TRY_ASSIGN(auto program, std::move(*builders[tile]).finish(horizon));
        // The program grew row by row; rows live for the whole road, their growth slack need not.
        program.shrink_to_fit();
        tile_rows.append(static_cast<u16>(tile),
                         std::make_shared<const std::vector<u32>>(std::move(program)));
    }
    // The copy of every program is made only when debug logging is on.
    if (vek::log::enabled(vek::log::Level::Debug)) {
        std::map<u16, std::vector<u32>> printable;
        for (const auto& [tile, row] : tile_rows) {
            printable.emplace(tile, *row);
        }
        VEK_DEBUG(TARGET, "composed exchange programs", vek::log::field("horizon", horizon),
                  vek::log::field("tile_rows", printable));
    }
    if (cost.launches == 1) {
        out.epochs.push_back(LoweredExchangeEpoch{std::move(retained), std::move(tile_rows), cost});
    }
    return out;
}

}  // namespace

// Splits transfers into chunks and merges chunks of one source into multicast
// groups, numbered by first appearance, destinations sorted by tile.
std::expected<std::vector<PendingGroup>, CompileError> form_exchange_groups(
    std::span<const Transfer> transfers, std::span<const ResolvedTransfer> resolved) {
    std::vector<PendingGroup> groups;
    std::unordered_map<GroupKey, word, GroupKeyHash> by_key;
    // transfers and resolved are matched by index, so resolved needs at least as many entries.
    for (word i = 0; i < transfers.size(); ++i) {
        const Transfer& t = transfers[i];
        const ResolvedTransfer& r = resolved[i];
        // Offsets are 64-bit so adding them to an address cannot wrap; a chunk whose start passes
        // the u32 range is an error. Example: 2*CHUNK_BYTES+4 bytes become chunks of CHUNK_BYTES,
        // CHUNK_BYTES and 4 bytes; zero bytes give none.
        for (u64 offset = 0; offset < t.bytes; offset += CHUNK_BYTES) {
            const u32 size = static_cast<u32>(std::min<u64>(t.bytes - offset, CHUNK_BYTES));
            const u64 source = r.source_address + offset;
            if (source > std::numeric_limits<u32>::max()) {
                return std::unexpected(
                    CompileError::memory("split exchange source address overflow"));
            }
            const u64 destination = r.destination_address + offset;
            if (destination > std::numeric_limits<u32>::max()) {
                return std::unexpected(
                    CompileError::memory("split exchange destination address overflow"));
            }
            const GroupKey key{t.source_tile, t.tensor, static_cast<u32>(source), size};
            // A new key takes the next group number, numbering groups by first appearance; an
            // existing key only gains a destination.
            auto [it, inserted] = by_key.try_emplace(key, groups.size());
            if (inserted) {
                groups.push_back(
                    PendingGroup{t.source_tile, t.tensor, size, static_cast<u32>(source), {}});
            }
            groups[it->second].destinations.emplace_back(t.destination_tile,
                                                         static_cast<u32>(destination));
        }
    }
    for (PendingGroup& g : groups) {
        // The stable sort followed by unique keeps, for each destination tile, the address that
        // appeared first; later entries for that tile are dropped.
        std::ranges::stable_sort(g.destinations, {}, &std::pair<u16, u32>::first);
        auto duplicates = std::ranges::unique(g.destinations, {}, &std::pair<u16, u32>::first);
        g.destinations.erase(duplicates.begin(), duplicates.end());
    }
    return groups;
}

std::expected<void, CompileError> validate_phase_tiles(const Schedule& schedule) {
    const word count = schedule.tile_count;
    // Phases are checked in order and, within a transfer, the source before the destination; only
    // the first tile outside the schedule's tile count is reported.
    for (word p = 0; p < schedule.phases.size(); ++p) {
        if (const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p])) {
            for (word i = 0; i < exchange->transfers.size(); ++i) {
                const Transfer& t = exchange->transfers[i];
                for (u16 tile : {t.source_tile, t.destination_tile}) {
                    if (tile >= count) {
                        return std::unexpected(CompileError::graph(
                            fmt::format("exchange phase {} transfer {} names tile {} "
                                        "outside the {}-tile "
                                        "schedule",
                                        p, i, tile, count)));
                    }
                }
            }
        } else {
            const auto& commands = std::get<ComputePhase>(schedule.phases[p]).commands;
            for (word i = 0; i < commands.size(); ++i) {
                if (commands[i]->tile >= count) {
                    return std::unexpected(CompileError::graph(
                        fmt::format("compute phase {} command {} names tile {} outside the "
                                    "{}-tile schedule",
                                    p, i, commands[i]->tile, count)));
                }
            }
        }
    }
    return {};
}

namespace {

// One exchange phase's transfers with their addresses, or the error that stops lowering there.
struct ResolvedPhase {
    // The phase's index in the schedule, not its position among exchange phases.
    word phase = 0;
    std::vector<ResolvedTransfer> transfers;
    // When set, transfers holds only those resolved before the fault.
    std::optional<CompileError> error;
    // Of `transfers`, taken while resolving in parallel: the phase cache is consulted in order.
    std::size_t hash = 0;
};

// Resolves one exchange phase without returning early through an error; any failure is recorded in
// the result so the caller can decide in phase order whether it counts.
ResolvedPhase resolve_phase(const Schedule& schedule, const AllocationIndex& index,
                            const StagingAvailability& availability, word p) {
    ResolvedPhase out{p, {}, std::nullopt};
    const std::vector<Transfer>& transfers = std::get<ExchangePhase>(schedule.phases[p]).transfers;
    if (auto valid = validate_transfers(transfers); !valid) {
        out.error = std::move(valid.error());
        return out;
    }
    // Keyed by tensor and destination tile; emplace keeps the first transfer's address for a
    // repeated pair.
    std::unordered_map<TensorTile, u32, TensorTileHash> direct_staging;
    for (const Transfer& t : transfers) {
        if (t.staging_address) {
            direct_staging.emplace(TensorTile{t.tensor, t.destination_tile}, *t.staging_address);
        }
    }
    const AvailableStaging available{availability, p};
    out.transfers.reserve(transfers.size());
    // A source sent to many tiles is resolved once: its address depends on the tensor, the
    // source tile and the phase alone.
    absl::flat_hash_map<TensorTile, u32, TensorTileMixedHash> sources;
    for (const Transfer& t : transfers) {
        const TensorTile from{t.tensor, t.source_tile};
        auto known = sources.find(from);
        if (known == sources.end()) {
            auto source = resolve_source(schedule, index, from, p, available, direct_staging);
            if (!source) {
                out.error = std::move(source.error());
                return out;
            }
            known = sources.emplace(from, *source).first;
        }
        auto r = resolve_transfer(index, t, p, known->second);
        if (!r) {
            out.error = std::move(r.error());
            return out;
        }
        out.transfers.push_back(*r);
    }
    // The hash is taken only on success; a failed phase never reaches the phase cache.
    out.hash = ResolvedTransfersHash{}(out.transfers);
    return out;
}

std::expected<CachedPhase, CompileError> lower_phase(
    const Schedule& schedule, const Topology& topology, const AllocationIndex& index,
    const StagingAvailability& availability, const ResolvedPhase& resolved, bool retain_groups) {
    const word p = resolved.phase;
    const std::vector<Transfer>& transfers = std::get<ExchangePhase>(schedule.phases[p]).transfers;
    // Each step's error ends this phase's lowering unchanged.
    VEK_TRY_ASSIGN(auto groups, form_exchange_groups(transfers, resolved.transfers));
    const auto neighbours = conflict_graph(groups, topology.tile_count());
    VEK_TRY_ASSIGN(auto colour, colour_groups(groups, neighbours));
    // The class count is the largest colour plus one; groups enter the class of their colour in
    // group order.
    word class_count = 0;
    for (word c : colour) {
        class_count = std::max(class_count, c == ALL_ONES ? class_count : c + 1);
    }
    std::vector<std::vector<word>> classes(class_count);
    for (word g = 0; g < groups.size(); ++g) {
        if (colour[g] == ALL_ONES) {
            return std::unexpected(CompileError::graph("uncolored exchange group"));
        }
        classes[colour[g]].push_back(g);
    }
    VEK_TRY_ASSIGN(auto slots, order_classes(index, p, groups, std::move(classes),
                                             AvailableStaging{availability, p}));
    return generate_code(topology, groups, slots, retain_groups);
}

// Hash and equality look only at the resolved transfers, not at the phase number or pointer, so a
// later phase with identical transfers finds the earlier phase's entry.
struct ResolvedPhaseHash {
    std::size_t operator()(const ResolvedPhase* phase) const noexcept { return phase->hash; }
};
struct ResolvedPhaseTransfersEqual {
    bool operator()(const ResolvedPhase* a, const ResolvedPhase* b) const noexcept {
        return a->transfers == b->transfers;
    }
};

}  // namespace

// Three passes, so that the costly ones run per phase in parallel while the answer is the one a
// walk over the phases in order gives: resolve every exchange phase; decide in phase order which
// phases repeat an earlier one (the phase cache); lower the first occurrences. The first error in
// phase order wins, as in an ordered walk: a phase's resolution error before its lowering error.
std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(
    const Schedule& schedule, const Topology& topology, const AllocationIndex& allocation_index,
    bool retain_groups, std::size_t threads) {
    // A topology with too few tiles is reported first, by the lowering itself.
    if (topology.tile_count() >= schedule.tile_count) {
        // With too few topology tiles this check is skipped, so the call below reports the
        // topology error instead of a tile-range error.
        VEK_TRY(validate_phase_tiles(schedule));
    }
    return lower_exchanges_with_checked_tiles(schedule, topology, allocation_index, retain_groups,
                                              threads);
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_checked_tiles(
    const Schedule& schedule, const Topology& topology, const AllocationIndex& allocation_index,
    bool retain_groups, std::size_t threads) {
    // Checked again here because this entry point can be called directly.
    if (topology.tile_count() < schedule.tile_count) {
        return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
    }

    const word phase_count = schedule.phases.size();
    StagingAvailability availability;
    for (const Allocation& a : allocation_index.allocations()) {
        const auto* staging = a.kind.staging();
        if (!staging) {
            continue;
        }
        // Staging holds its data from the phase after its filling exchange; a fill phase of
        // ALL_ONES never fills. Example: filled at 3 and live 2..8 gives 4..8; filled at 3 and
        // live 2..4 gives nothing.
        const word filled_after = staging->phase == ALL_ONES ? ALL_ONES : staging->phase + 1;
        const word available_from = std::max(a.live_from, filled_after);
        // Empty intervals, and those starting at or beyond the phase count, can never be asked
        // about and are dropped.
        if (available_from >= a.live_until || available_from >= phase_count) {
            continue;
        }
        availability.add({a.tensor, a.tile}, available_from, a.live_until);
    }

    std::vector<word> exchange_phases;
    // resolved[k] below belongs to exchange_phases[k].
    for (word p = 0; p < phase_count; ++p) {
        if (std::holds_alternative<ExchangePhase>(schedule.phases[p])) {
            exchange_phases.push_back(p);
        }
    }
    // Resolution errors are kept per phase: whether one counts depends on earlier phases.
    VEK_TRY_ASSIGN(const auto resolved,
                   vek::parallel_map(exchange_phases.size(), threads,
                                     [&](word k) -> std::expected<ResolvedPhase, CompileError> {
                                         return resolve_phase(schedule, allocation_index,
                                                              availability, exchange_phases[k]);
                                     }));

    // In phase order: up to the first resolution error, each phase is lowered itself or repeats
    // the first earlier phase with the same resolved transfers.
    std::unordered_map<const ResolvedPhase*, word, ResolvedPhaseHash, ResolvedPhaseTransfersEqual>
        phase_cache;
    word phase_cache_hits = 0;
    word phase_cache_misses = 0;
    std::vector<word> lowered_by(resolved.size(), ALL_ONES);
    std::vector<word> firsts;
    word resolved_until = resolved.size();
    for (word k = 0; k < resolved.size(); ++k) {
        if (resolved[k].error) {
            resolved_until = k;
            break;
        }
        // With retain_groups the cache is bypassed: every phase is lowered by itself, and hits and
        // misses stay 0.
        if (!retain_groups) {
            // On a hit, lowered_by records the position of the earlier phase with equal transfers.
            const auto [hit, inserted] = phase_cache.emplace(&resolved[k], k);
            if (!inserted) {
                ++phase_cache_hits;
                lowered_by[k] = hit->second;
                continue;
            }
            ++phase_cache_misses;
        }
        lowered_by[k] = k;
        firsts.push_back(k);
    }
    // firsts holds only phases before the first resolution error, so a lowering error, which
    // belongs to an earlier phase, is returned ahead of that resolution error.
    VEK_TRY_ASSIGN(auto lowered, vek::parallel_map(firsts.size(), threads, [&](word i) {
                       return lower_phase(schedule, topology, allocation_index, availability,
                                          resolved[firsts[i]], retain_groups);
                   }));
    if (resolved_until < resolved.size()) {
        return std::unexpected(*resolved[resolved_until].error);
    }

    // Maps a first occurrence's position in resolved to its position in lowered.
    std::vector<word> lowered_index(resolved.size(), ALL_ONES);
    for (word i = 0; i < firsts.size(); ++i) {
        lowered_index[firsts[i]] = i;
    }
    std::vector<LoweredExchangePhase> lowered_phases;
    lowered_phases.reserve(resolved.size());
    // A repeat always follows its first occurrence, so lowered_phases[lowered_by[k]] is already
    // filled; epochs are copied from there because lowered[i].epochs was moved out, while the cost
    // is still read from lowered[i].
    for (word k = 0; k < resolved.size(); ++k) {
        const word i = lowered_index[lowered_by[k]];
        if (lowered_by[k] == k) {
            lowered_phases.push_back(LoweredExchangePhase{
                resolved[k].phase, std::move(lowered[i].epochs), lowered[i].cost});
        } else {
            // Repeats share their first occurrence's rows, which are immutable.
            lowered_phases.push_back(LoweredExchangePhase{
                resolved[k].phase, lowered_phases[lowered_by[k]].epochs, lowered[i].cost});
        }
    }

    // The total launches over all phases, repeats included, go only to the log.
    u64 launches = 0;
    for (const LoweredExchangePhase& phase : lowered_phases) {
        launches += phase.cost.launches;
    }
    VEK_INFO(TARGET, "lowered exchange schedule", vek::log::field("phases", lowered_phases.size()),
             vek::log::field("launches", launches),
             vek::log::field("phase_cache_hits", phase_cache_hits),
             vek::log::field("phase_cache_misses", phase_cache_misses));
    return lowered_phases;
}

}  // namespace vek_compiler
