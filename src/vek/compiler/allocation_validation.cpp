#include "vek/compiler/allocation_validation.hpp"

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/support/hex.hpp"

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

struct ActiveKey {
    u32 address;
    word index;
    friend auto operator<=>(const ActiveKey&, const ActiveKey&) = default;
};

// A direct staging range [start, end) on a destination tile.
struct StagingRange {
    u16 tile;
    u64 start;
    u64 end;
    friend auto operator<=>(const StagingRange&, const StagingRange&) = default;
};

}  // namespace

std::expected<void, CompileError> validate_allocations(const Schedule& schedule) {
    const std::span<const Allocation> allocations = schedule.allocations.values();
    const HomeChains homes(allocations);
    std::vector<std::vector<word>> by_tile(schedule.tile_count);

    for (word i = 0; i < allocations.size(); ++i) {
        const Allocation& a = allocations[i];
        if (a.tile >= schedule.tile_count) {
            return std::unexpected(CompileError::memory(
                fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                            a.tensor, a.tile, schedule.tile_count)));
        }
        if (end_of(a) > U32_MAX) {
            return std::unexpected(CompileError::memory(fmt::format(
                "tensor {} allocation address overflows on tile {}", a.tensor, a.tile)));
        }
        if (a.size == 0 || a.live_from >= a.live_until) {
            continue;
        }
        const AllocationKind::HomeAlias* alias = a.kind.alias();
        if (alias == nullptr) {
            by_tile[a.tile].push_back(i);
            continue;
        }
        bool backed = false;
        for (word s = homes.head(alias->source, a.tile); s != ALL_ONES && !backed;
             s = homes.next(s)) {
            const Allocation& h = allocations[s];
            backed = h.address <= a.address && end_of(a) <= h.saturating_end() &&
                     h.live_from <= a.live_from && a.live_until <= h.live_until;
        }
        if (!backed) {
            return std::unexpected(unbacked_alias(allocations, homes, a, alias->source));
        }
    }

    // Events name allocations by their position in the tile's list, so that an end event finds
    // its set entry without a search.
    std::vector<Event> events;
    std::vector<Event> scratch;
    std::vector<word> counts;
    // Set nodes of one tile come from one buffer that is dropped whole after the tile.
    std::pmr::monotonic_buffer_resource nodes;
    using ActiveSet = std::pmr::set<ActiveKey>;
    std::vector<ActiveSet::iterator> entries;
    for (u16 tile = 0; tile < schedule.tile_count; ++tile) {
        const std::vector<word>& members = by_tile[tile];
        events.clear();
        for (word k = 0; k < members.size(); ++k) {
            const Allocation& a = allocations[members[k]];
            events.push_back({a.live_from, k | Event::START});
            if (!a.live_forever()) {
                events.push_back({a.live_until, k});
            }
        }
        sort_events(events, scratch, counts);
        entries.resize(members.size());

        // Active ranges never overlap one another, so only the neighbours of a new key can
        // conflict with it.
        {
            ActiveSet active(&nodes);
            for (const Event& event : events) {
                const word k = event.index();
                if (!event.is_start()) {
                    active.erase(entries[k]);
                    continue;
                }
                const Allocation& a = allocations[members[k]];
                const ActiveKey key{a.address, members[k]};
                auto above = active.upper_bound(key);
                if (above != active.begin()) {
                    const Allocation& below = allocations[std::prev(above)->index];
                    if (end_of(below) > a.address) {
                        return std::unexpected(overlap(schedule, tile, a, below));
                    }
                }
                if (above != active.end() && u64{above->address} < end_of(a)) {
                    return std::unexpected(overlap(schedule, tile, a, allocations[above->index]));
                }
                entries[k] = active.insert(above, key);
            }
        }
        nodes.release();
    }
    return {};
}

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
    std::vector<StagingRange> ranges;
    std::unordered_set<TensorTile, TensorTileHash> targets;
    targets.reserve(transfers.size());
    for (const Transfer& t : transfers) {
        if (t.source_tile == t.destination_tile || t.bytes == 0) {
            return std::unexpected(CompileError::graph("invalid exchange transfer"));
        }
        if (t.staging_address) {
            if (*t.staging_address % 4 != 0) {
                return std::unexpected(
                    CompileError::graph("exchange staging address is not word aligned"));
            }
            const u64 end = u64{*t.staging_address} + t.bytes;
            if (end > U32_MAX) {
                return std::unexpected(CompileError::memory("exchange staging address overflow"));
            }
            ranges.push_back({t.destination_tile, *t.staging_address, end});
        }
        if (!targets.insert(TensorTile{t.tensor.value, t.destination_tile}).second) {
            return std::unexpected(
                CompileError::graph("multiple sends target one tensor region in an epoch"));
        }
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
