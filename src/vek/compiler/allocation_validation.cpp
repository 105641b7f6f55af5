#include "vek/compiler/allocation_validation.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/compiler/allocation_groups.hpp"
#include "vek/support/hex.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/prefetch.hpp"

namespace vek_compiler {

namespace {

constexpr u64 U32_MAX = std::numeric_limits<u32>::max();

u64 end_of(const Allocation& a) {
    return u64{a.address} + a.size;
}

struct TensorTile {
    word tensor;
    u16 tile;
    friend bool operator==(const TensorTile&, const TensorTile&) = default;
};

struct TensorTileHash {
    std::size_t operator()(const TensorTile& key) const noexcept {
        u64 h =
            u64{key.tensor} * 0x9E3779B97F4A7C15ull ^ (u64{key.tile} + 1) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

// (tensor, tile) -> the home-address allocations of the pair, in index order: a head per pair
// and a `next` chain. Only pairs that some alias names as its source are kept, so a schedule of
// mostly homes costs one probe per allocation into a small table. Open addressing keeps it in
// one block of memory.
class HomeChains {
  public:
    explicit HomeChains(std::span<const Allocation> allocations) {
        word aliases = 0;
        for (const Allocation& a : allocations) {
            aliases += a.kind.alias() != nullptr ? 1 : 0;
        }
        if (aliases == 0) {
            return;
        }
        word capacity = 16;
        while (capacity < aliases * 2) {
            capacity *= 2;
        }
        slots_.resize(capacity);
        for (const Allocation& a : allocations) {
            if (const AllocationKind::HomeAlias* alias = a.kind.alias()) {
                const TensorTile key{alias->source.value, a.tile};
                if (Slot& slot = slots_[slot_of(key)]; !slot.used) {
                    slot = {key, ALL_ONES, true};
                }
            }
        }
        next_.assign(allocations.size(), ALL_ONES);
        // Walking backwards leaves each chain in increasing index order.
        for (word i = allocations.size(); i-- > 0;) {
            const Allocation& a = allocations[i];
            if (!a.kind.has_home_address()) {
                continue;
            }
            if (Slot& slot = slots_[slot_of({a.tensor.value, a.tile})]; slot.used) {
                next_[i] = slot.head;
                slot.head = i;
            }
        }
    }

    // First home of (tensor, tile), or ALL_ONES; only pairs named by an alias are answered.
    word head(TensorId tensor, u16 tile) const {
        if (slots_.empty()) {
            return ALL_ONES;
        }
        const Slot& slot = slots_[slot_of({tensor.value, tile})];
        return slot.used ? slot.head : ALL_ONES;
    }
    word next(word index) const { return next_[index]; }

  private:
    struct Slot {
        TensorTile key{};
        word head = ALL_ONES;
        bool used = false;
    };

    // The slot holding `key`, or the empty slot where it would go; the table is at most half full.
    word slot_of(const TensorTile& key) const {
        const word mask = slots_.size() - 1;
        const word start = TensorTileHash{}(key)&mask;
        for (word at = start;; at = (at + 1) & mask) {
            if (!slots_[at].used || slots_[at].key == key) {
                return at;
            }
        }
    }

    std::vector<Slot> slots_;
    std::vector<word> next_;
};

std::string span_text(const Allocation& a) {
    return fmt::format("{}..{}@{}..{}", hex(a.address), hex(a.saturating_end()), a.live_from,
                       a.live_until);
}

CompileError unbacked_alias(std::span<const Allocation> allocations, const HomeChains& homes,
                            const Allocation& alias, TensorId source) {
    std::vector<std::string> local;
    for (word s = homes.head(source, alias.tile); s != ALL_ONES; s = homes.next(s)) {
        local.push_back(
            fmt::format("{} {}", span_text(allocations[s]), allocations[s].kind.debug()));
    }
    std::vector<std::string> global;
    for (const Allocation& a : allocations) {
        if (a.tensor == source) {
            global.push_back(fmt::format("tile{}:{} {}", a.tile, span_text(a), a.kind.debug()));
        }
    }
    return CompileError::memory(fmt::format(
        "tensor {} alias {} on tile {} is not backed by source tensor {} (local: {}; global: {})",
        alias.tensor, span_text(alias), alias.tile, source, fmt::join(local, ", "),
        fmt::join(global, ", ")));
}

// Up to three compute commands that read or write `tensor`, as "phase:operation:role".
std::string users_of(const Schedule& schedule, TensorId tensor) {
    std::vector<std::string> users;
    for (word p = 0; p < schedule.phases.size() && users.size() < 3; ++p) {
        const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
        if (compute == nullptr) {
            continue;
        }
        for (const auto& command : compute->commands) {
            if (users.size() == 3) {
                break;
            }
            if (command == nullptr ||
                (command->output != tensor &&
                 std::ranges::find(command->inputs, tensor) == command->inputs.end())) {
                continue;
            }
            const SpecializationKey* key = command->specialization.get();
            users.push_back(fmt::format("{}:{}:{}", p, key ? key->operation : std::string{},
                                        key ? key->role : std::string{}));
        }
    }
    return fmt::format("{}", fmt::join(users, ", "));
}

CompileError overlap(const Schedule& schedule, u16 tile, const Allocation& fresh,
                     const Allocation& old) {
    return CompileError::memory(fmt::format(
        "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: {}..{} at phases {}..{} and "
        "{}..{} at phases {}..{}",
        fresh.tensor, fresh.kind.debug(), users_of(schedule, fresh.tensor), old.tensor,
        old.kind.debug(), users_of(schedule, old.tensor), tile, hex(fresh.address),
        hex(end_of(fresh)), fresh.live_from, fresh.live_until, hex(old.address), hex(end_of(old)),
        old.live_from, old.live_until));
}

// One lifetime boundary of an allocation, which `tagged_index` names. Start events carry its top
// bit, so that ends sort before starts of the same phase: a range freed at phase p may be taken
// again at p.
struct Event {
    static constexpr word START = word{1} << (sizeof(word) * 8 - 1);

    word phase;
    word tagged_index;

    bool is_start() const { return (tagged_index & START) != 0; }
    word index() const { return tagged_index & ~START; }
    friend auto operator<=>(const Event&, const Event&) = default;
};

// Orders `events` by (phase, kind); events with equal phase and kind keep their order, which is
// index order as they are produced. Phase numbers are usually small next to the number of events,
// so a counting sort over them beats a comparison sort; huge phase numbers fall back to std::sort,
// which yields the same order.
void sort_events(std::vector<Event>& events, std::vector<Event>& scratch,
                 std::vector<word>& counts) {
    word largest = 0;
    for (const Event& event : events) {
        largest = std::max(largest, event.phase);
    }
    if (largest > 4 * events.size() + 1024) {
        std::ranges::sort(events);
        return;
    }
    const auto bucket = [](const Event& event) {
        return 2 * event.phase + (event.is_start() ? 1 : 0);
    };
    counts.assign(2 * (largest + 1) + 1, 0);
    for (const Event& event : events) {
        ++counts[bucket(event) + 1];
    }
    for (word b = 1; b < counts.size(); ++b) {
        counts[b] += counts[b - 1];
    }
    scratch.resize(events.size());
    for (const Event& event : events) {
        scratch[counts[bucket(event)]++] = event;
    }
    events.swap(scratch);
}

// A direct staging range [start, end) on a destination tile.
struct StagingRange {
    u16 tile;
    u64 start;
    u64 end;
    friend auto operator<=>(const StagingRange&, const StagingRange&) = default;
};

}  // namespace

namespace {

// What the overlap sweep needs of one allocation, gathered in one pass over the list so that the
// sweep of a tile reads its own records only.
struct SweepRecord {
    u32 address;
    u32 size;
    word live_from;
    word live_until;
    word index;

    u64 end() const { return u64{address} + size; }
};

// A set of numbers below a bound with neighbour queries: one bit per number and one summary bit
// per word of them.
class RankSet {
  public:
    explicit RankSet(word bound) : bits_(bound / 64 + 1, 0), summary_(bits_.size() / 64 + 1, 0) {}

    void insert(word r) {
        bits_[r / 64] |= u64{1} << (r % 64);
        summary_[r / 4096] |= u64{1} << (r / 64 % 64);
    }
    void erase(word r) {
        bits_[r / 64] &= ~(u64{1} << (r % 64));
        if (bits_[r / 64] == 0) {
            summary_[r / 4096] &= ~(u64{1} << (r / 64 % 64));
        }
    }
    // The largest member below `r`, or ALL_ONES.
    word below(word r) const {
        if (const u64 low = bits_[r / 64] & ((u64{1} << (r % 64)) - 1); low != 0) {
            return r / 64 * 64 + 63 - std::countl_zero(low);
        }
        const word w = word_below(r / 64);
        return w == ALL_ONES ? ALL_ONES : w * 64 + 63 - std::countl_zero(bits_[w]);
    }
    // The smallest member above `r`, or ALL_ONES.
    word above(word r) const {
        if (const u64 high = r % 64 == 63 ? 0 : bits_[r / 64] >> (r % 64 + 1) << (r % 64 + 1);
            high != 0) {
            return r / 64 * 64 + std::countr_zero(high);
        }
        const word w = word_above(r / 64);
        return w == ALL_ONES ? ALL_ONES : w * 64 + std::countr_zero(bits_[w]);
    }

  private:
    // The last non-empty word before word `w`, or ALL_ONES.
    word word_below(word w) const {
        u64 low = summary_[w / 64] & ((u64{1} << (w % 64)) - 1);
        for (word s = w / 64;;) {
            if (low != 0) {
                return s * 64 + 63 - std::countl_zero(low);
            }
            if (s == 0) {
                return ALL_ONES;
            }
            low = summary_[--s];
        }
    }
    // The first non-empty word after word `w`, or ALL_ONES.
    word word_above(word w) const {
        u64 high = w % 64 == 63 ? 0 : summary_[w / 64] >> (w % 64 + 1) << (w % 64 + 1);
        for (word s = w / 64;;) {
            if (high != 0) {
                return s * 64 + std::countr_zero(high);
            }
            if (++s == summary_.size()) {
                return ALL_ONES;
            }
            high = summary_[s];
        }
    }

    std::vector<u64> bits_;
    std::vector<u64> summary_;
};

// The overlap sweep of one tile: the (new, old) indices of the first conflict, if any.
std::optional<std::pair<word, word>> first_overlap(std::span<const SweepRecord> records) {
    // Events name records by their position, so that an end event finds its set entry without a
    // search.
    std::vector<Event> events;
    events.reserve(2 * records.size());
    for (word k = 0; k < records.size(); ++k) {
        events.push_back({records[k].live_from, k | Event::START});
        if (records[k].live_until != ALL_ONES) {
            events.push_back({records[k].live_until, k});
        }
    }
    std::vector<Event> scratch;
    std::vector<word> counts;
    sort_events(events, scratch, counts);

    // The active set, as bits over the ranks of the records' (address, index) keys: ordered-set
    // queries without a node per record. Records are in index order, so a stable radix sort on
    // the address alone ranks them.
    const word n = records.size();
    std::vector<word> at_rank(n);
    std::vector<word> sorted(n);
    for (word k = 0; k < n; ++k) {
        at_rank[k] = k;
    }
    u32 highest = 0;
    for (const SweepRecord& r : records) {
        highest = std::max(highest, r.address);
    }
    constexpr word DIGIT = 11;
    std::vector<word> digits;
    for (word shift = 0; shift < 32 && (highest >> shift) != 0; shift += DIGIT) {
        const auto digit = [&](word k) {
            return (records[k].address >> shift) & ((1u << DIGIT) - 1);
        };
        digits.assign((word{1} << DIGIT) + 1, 0);
        for (const word k : at_rank) {
            ++digits[digit(k) + 1];
        }
        for (word d = 1; d < digits.size(); ++d) {
            digits[d] += digits[d - 1];
        }
        for (const word k : at_rank) {
            sorted[digits[digit(k)]++] = k;
        }
        at_rank.swap(sorted);
    }
    std::vector<word> rank(n);
    for (word r = 0; r < n; ++r) {
        rank[at_rank[r]] = r;
    }
    RankSet active(records.size());
    // Active ranges never overlap one another, so only the neighbours of a new key can conflict
    // with it.
    for (const Event& event : events) {
        const word k = event.index();
        if (!event.is_start()) {
            active.erase(rank[k]);
            continue;
        }
        const SweepRecord& a = records[k];
        if (const word below = active.below(rank[k]); below != ALL_ONES) {
            const SweepRecord& b = records[at_rank[below]];
            if (b.end() > a.address) {
                return std::pair{a.index, b.index};
            }
        }
        if (const word above = active.above(rank[k]); above != ALL_ONES) {
            const SweepRecord& b = records[at_rank[above]];
            if (u64{b.address} < a.end()) {
                return std::pair{a.index, b.index};
            }
        }
        active.insert(rank[k]);
    }
    return std::nullopt;
}

// A tensor number and an allocation index.
struct TensorIndex {
    word tensor;
    word index;
};

// Tensor numbers named as alias sources: a bitmap when the numbers are dense enough, else a sorted
// list.
class SourceSet {
  public:
    explicit SourceSet(std::vector<word> sources, word allocation_count) {
        const word highest = sources.empty() ? 0 : *std::ranges::max_element(sources);
        if (highest <= 8 * allocation_count + 4096) {
            bits_.assign(highest / 64 + 1, 0);
            for (const word t : sources) {
                bits_[t / 64] |= u64{1} << (t % 64);
            }
        } else {
            std::ranges::sort(sources);
            sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
            sorted_ = std::move(sources);
        }
    }
    bool contains(word tensor) const {
        if (!bits_.empty()) {
            return tensor / 64 < bits_.size() && (bits_[tensor / 64] >> (tensor % 64) & 1) != 0;
        }
        return std::ranges::binary_search(sorted_, tensor);
    }

  private:
    std::vector<u64> bits_;
    std::vector<word> sorted_;
};

// Allocations per chunk of the first scan.
constexpr word SCAN_CHUNK = word{1} << 16;

}  // namespace

std::expected<void, CompileError> validate_allocations(const Schedule& schedule,
                                                       std::size_t threads) {
    const std::span<const Allocation> allocations = schedule.allocations.values();
    const word count = allocations.size();
    const word tile_count = schedule.tile_count;

    // Tiles run in parallel, yet the error must be the one a single pass in allocation order, then
    // a sweep per tile in tile order, meets first: each step finds its lowest failing position.
    const auto scanned = vek::parallel_map(
        (count + SCAN_CHUNK - 1) / SCAN_CHUNK, threads,
        [&](std::size_t c) -> std::expected<bool, word> {
            const word last = std::min(count, (c + 1) * SCAN_CHUNK);
            for (word i = c * SCAN_CHUNK; i < last; ++i) {
                if (allocations[i].tile >= tile_count || end_of(allocations[i]) > U32_MAX) {
                    return std::unexpected(i);
                }
            }
            return true;
        });
    word first = scanned ? ALL_ONES : scanned.error();

    // Aliases checked before that point, by tile, as (source, index).
    const auto checked_alias = [&](word i, const Allocation& a) {
        return i < first && a.size != 0 && a.live_from < a.live_until && a.kind.alias() != nullptr
                   ? word{a.tile}
                   : ALL_ONES;
    };
    const auto aliases = group_allocations(allocations, tile_count, threads, checked_alias,
                                           [](word i, const Allocation& a, word) {
                                               return TensorIndex{a.kind.alias()->source.value, i};
                                           });
    if (!aliases.values.empty()) {
        std::vector<word> named;
        named.reserve(aliases.values.size());
        for (const auto& [source, _] : aliases.values) {
            named.push_back(source);
        }
        const SourceSet sources(std::move(named), count);
        // Every home-addressed allocation of a named source, whatever its size or lifetime.
        const auto homes = group_allocations(
            allocations, tile_count, threads,
            [&](word, const Allocation& h) {
                return h.kind.has_home_address() && sources.contains(h.tensor.value) ? word{h.tile}
                                                                                     : ALL_ONES;
            },
            [](word i, const Allocation& h, word) {
                return TensorIndex{h.tensor.value, i};
            });
        const auto unbacked = vek::parallel_map(
            tile_count, threads, [&](std::size_t tile) -> std::expected<word, bool> {
                if (aliases.of(tile).empty()) {
                    return ALL_ONES;
                }
                std::vector<std::pair<word, word>> by_tensor;
                by_tensor.reserve(homes.of(tile).size());
                for (const auto& [tensor, i] : homes.of(tile)) {
                    by_tensor.emplace_back(tensor, i);
                }
                std::ranges::sort(by_tensor);
                for (const auto& [source, i] : aliases.of(tile)) {
                    const Allocation& a = allocations[i];
                    auto it = std::ranges::lower_bound(by_tensor, std::pair<word, word>{source, 0});
                    bool backed = false;
                    for (; it != by_tensor.end() && it->first == source && !backed; ++it) {
                        const Allocation& h = allocations[it->second];
                        backed = h.address <= a.address && end_of(a) <= h.saturating_end() &&
                                 h.live_from <= a.live_from && a.live_until <= h.live_until;
                    }
                    if (!backed) {
                        return i;
                    }
                }
                return ALL_ONES;
            });
        for (const word i : *unbacked) {
            first = std::min(first, i);
        }
    }
    if (first != ALL_ONES) {
        const Allocation& a = allocations[first];
        if (a.tile >= tile_count) {
            return std::unexpected(CompileError::memory(
                fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                            a.tensor, a.tile, tile_count)));
        }
        if (end_of(a) > U32_MAX) {
            return std::unexpected(CompileError::memory(fmt::format(
                "tensor {} allocation address overflows on tile {}", a.tensor, a.tile)));
        }
        return std::unexpected(
            unbacked_alias(allocations, HomeChains(allocations), a, a.kind.alias()->source));
    }

    if (const auto conflict = first_allocation_overlap(schedule, threads)) {
        const auto [fresh, old] = *conflict;
        return std::unexpected(
            overlap(schedule, allocations[fresh].tile, allocations[fresh], allocations[old]));
    }
    return {};
}

std::optional<std::pair<word, word>> first_allocation_overlap(const Schedule& schedule,
                                                              std::size_t threads) {
    const word tile_count = schedule.tile_count;
    const auto allocations = schedule.allocations.values();
    // Only positions are grouped: a tile's sweep records are built by its own task, so that all
    // tiles' records never exist at once.
    const auto by_tile = group_allocations(
        allocations, tile_count, threads,
        [tile_count](word, const Allocation& a) {
            return a.size != 0 && a.live_from < a.live_until && a.kind.alias() == nullptr &&
                           a.tile < tile_count
                       ? word{a.tile}
                       : ALL_ONES;
        },
        [](word i, const Allocation&, word) { return i; });
    const auto swept = vek::parallel_map(
        tile_count, threads, [&](std::size_t tile) -> std::expected<bool, std::pair<word, word>> {
            std::vector<SweepRecord> records;
            records.reserve(by_tile.of(tile).size());
            const auto positions = by_tile.of(tile);
            for (word k = 0; k < positions.size(); ++k) {
                vek::prefetch_ahead(allocations, positions, k);
                const Allocation& a = allocations[positions[k]];
                records.push_back({a.address, a.size, a.live_from, a.live_until, positions[k]});
            }
            if (auto conflict = first_overlap(records)) {
                return std::unexpected(*conflict);
            }
            return true;
        });
    if (!swept) {
        return swept.error();
    }
    return std::nullopt;
}

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
    // The errors are those of a walk in transfer order: a transfer's own fault before a repeated
    // target at the same transfer, and both before overlapping staging. Repeats are found by
    // sorting (target, position) instead of a hash set, which cost one node per transfer.
    std::vector<std::tuple<word, u16, word>> targets;
    targets.reserve(transfers.size());
    std::optional<std::pair<word, CompileError>> fault;
    std::vector<StagingRange> ranges;
    for (word i = 0; i < transfers.size() && !fault; ++i) {
        const Transfer& t = transfers[i];
        if (t.source_tile == t.destination_tile || t.bytes == 0) {
            fault.emplace(i, CompileError::graph("invalid exchange transfer"));
        } else if (t.staging_address && *t.staging_address % 4 != 0) {
            fault.emplace(i, CompileError::graph("exchange staging address is not word aligned"));
        } else if (t.staging_address && u64{*t.staging_address} + t.bytes > U32_MAX) {
            fault.emplace(i, CompileError::memory("exchange staging address overflow"));
        } else {
            if (t.staging_address) {
                ranges.push_back(
                    {t.destination_tile, *t.staging_address, u64{*t.staging_address} + t.bytes});
            }
            // A transfer's own fault stops the walk before its target is checked.
            targets.emplace_back(t.tensor.value, t.destination_tile, i);
        }
    }
    std::ranges::sort(targets);
    std::optional<word> first_repeat;
    for (word i = 1; i < targets.size(); ++i) {
        const auto& [tensor, tile, position] = targets[i];
        if (std::get<0>(targets[i - 1]) == tensor && std::get<1>(targets[i - 1]) == tile) {
            first_repeat = std::min(first_repeat.value_or(position), position);
        }
    }
    if (first_repeat && (!fault || *first_repeat < fault->first)) {
        return std::unexpected(
            CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
    if (fault) {
        return std::unexpected(std::move(fault->second));
    }
    std::ranges::sort(ranges);
    for (word i = 1; i < ranges.size(); ++i) {
        if (ranges[i].tile == ranges[i - 1].tile && ranges[i].start < ranges[i - 1].end) {
            return std::unexpected(
                CompileError::memory("direct exchange staging regions overlap on one tile"));
        }
    }
    return {};
}

}  // namespace vek_compiler
