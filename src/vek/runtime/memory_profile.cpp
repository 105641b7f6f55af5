/*
 * Builds a per-tile memory profile of a compiled schedule, in which every allocation, and every
 * staged exchange receive that no staging allocation covers, becomes a named, categorised region.
 * Binding slices are gathered per physical tile into BindingIntervals, while Producers and
 * CommandsByTile index the compute commands once; the per-tile jobs run by parallel_map then only
 * read all three. profile_name picks each region's name in priority order: overlapping binding
 * names, a producer's name, the next compute phase's first reader for staging, then a fallback
 * from the allocation's kind. Each tile's regions end sorted by address and lifetime, with ties
 * kept in allocation order.
 */
#include "vek/runtime/memory_profile.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/compiler/allocation_groups.hpp"
#include "vek/compiler/tensor_table.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/prefetch.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

using vek_compiler::Allocation;
using vek_compiler::ComputePhase;
using vek_compiler::ExchangePhase;
using vek_compiler::KernelCommand;
using vek_compiler::Schedule;
using vek_compiler::TensorId;
using vek_compiler::Transfer;
using vek_package::memory_profile::MemoryProfile;
using vek_package::memory_profile::MemoryRegion;
using vek_package::memory_profile::TileMemory;

namespace {

constexpr u32 U32_MAX = std::numeric_limits<u32>::max();

u32 saturating_end(u32 start, u64 size) {
    // The size is clamped first so the u64 sum cannot overflow, then the sum is clamped; for
    // example, start 0xffffff00 with size 0x200 gives 0xffffffff instead of wrapping to 0x100.
    return static_cast<u32>(std::min<u64>(u64{start} + std::min<u64>(size, U32_MAX), U32_MAX));
}

const std::string* metadata_entry(const KernelCommand& command, const std::string& key) {
    const auto it = command.metadata.find(key);
    return it == command.metadata.end() ? nullptr : &it->second;
}

const std::string& label_or_operation(const KernelCommand& command) {
    const std::string* label = metadata_entry(command, "label");
    // Uses the "label" metadata when present, else the specialization's operation name.
    return label != nullptr ? *label : command.specialization->operation;
}

// A half-open byte range [start, end) of one binding slice; name points at the binding's name
// inside the graph, which must outlive it.
struct BindingInterval {
    u32 start = 0;
    u32 end = 0;
    const std::string* name = nullptr;
};

// The binding intervals of one physical tile, ordered by (start, end), with the running maximum
// of their ends: an overlap query walks back from the last interval starting before the range
// and stops where no earlier interval can still reach it.
struct BindingIntervals {
    std::vector<BindingInterval> intervals;
    std::vector<u32> max_end;

    // Must run after every interval is pushed and before names_over, which relies on both the sort
    // order and max_end.
    void finish() {
        std::ranges::sort(intervals, {}, [](const BindingInterval& i) {
            return std::pair{i.start, i.end};
        });
        max_end.resize(intervals.size());
        u32 running = 0;
        for (word i = 0; i < intervals.size(); ++i) {
            running = std::max(running, intervals[i].end);
            // max_end[i] is the largest end among intervals 0..i, so it never decreases as i
            // grows.
            max_end[i] = running;
        }
    }

    // Distinct names of the intervals overlapping [start, end), sorted.
    std::vector<std::string> names_over(u32 start, u32 end) const {
        std::vector<std::string> names;
        // below is the first interval starting at or after end; every interval before it starts
        // before end.
        const auto below = std::ranges::partition_point(
            intervals, [end](const BindingInterval& i) { return i.start < end; });
        for (word i = static_cast<word>(below - intervals.begin()); i > 0; --i) {
            // Once the largest end so far is at or below start, no earlier interval can reach the
            // range. For example, the test's query [0x68000, 0x68100) takes "wide", skips "small"
            // (which ends at 0x66010), then stops at "b", whose running maximum is 0x60130.
            if (max_end[i - 1] <= start) {
                break;
            }
            const BindingInterval& interval = intervals[i - 1];
            // An interval ending exactly at start only touches the range, so it is left out.
            if (interval.end > start) {
                names.push_back(*interval.name);
            }
        }
        std::ranges::sort(names);
        const auto repeated = std::ranges::unique(names);
        // Several slices of one binding over the same allocation would otherwise repeat its name,
        // as "a" does in the tests.
        names.erase(repeated.begin(), repeated.end());
        return names;
    }
};

// An allocated staging buffer of one tile, for the staged receives it covers.
struct StagingSpan {
    word phase = 0;
    TensorId tensor;
    u32 start = 0;
    u32 end = 0;

    // Spans are ordered and looked up by (phase, tensor), which matches a staged transfer's phase
    // and tensor.
    std::pair<word, TensorId> key() const { return {phase, tensor}; }
};

const vek::SharedString HOME("home");
const vek::SharedString HOME_ALIAS("home_alias");
const vek::SharedString EXCHANGE_STAGING("exchange_staging");

// An alias kind takes precedence over staging; any other kind counts as home.
const vek::SharedString& category(const Allocation& allocation) {
    if (allocation.kind.alias() != nullptr) {
        return HOME_ALIAS;
    }
    if (allocation.kind.staging() != nullptr) {
        return EXCHANGE_STAGING;
    }
    return HOME;
}

// Stable order by (address, live_from, live_until). The keys are sorted apart from the regions,
// which then move once, instead of moving whole records at every merge step.
void sort_regions(std::vector<MemoryRegion>& regions) {
    using Key = std::tuple<u32, word, word, word>;
    // The region's original index is the last key, which makes the sort stable: regions with equal
    // (address, live_from, live_until) keep allocation order.
    std::vector<Key> keys;
    keys.reserve(regions.size());
    for (word i = 0; i < regions.size(); ++i) {
        const MemoryRegion& r = regions[i];
        keys.emplace_back(r.address, r.live_from, r.live_until, i);
    }
    // An already ordered list is left untouched, which avoids the copy.
    if (std::ranges::is_sorted(keys)) {
        return;
    }
    std::ranges::sort(keys);
    std::vector<MemoryRegion> sorted;
    sorted.reserve(regions.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(regions[std::get<3>(key)]));
    }
    regions = std::move(sorted);
}

}  // namespace

// Only operations starting with "gemm_" that carry both block coordinates get the accumulator
// name. "gemmv_f16" misses the prefix, and a missing coordinate falls back to the label or the
// operation.
std::string allocation_command_name(const KernelCommand& command) {
    const std::string& operation = command.specialization->operation;
    if (operation.starts_with("gemm_")) {
        const std::string* row = metadata_entry(command, "output_block_row");
        const std::string* column = metadata_entry(command, "output_block_column");
        if (row != nullptr && column != nullptr) {
            return fmt::format("GEMM accumulator block ({}, {})", *row, *column);
        }
    }
    return fmt::format("output of {}", label_or_operation(command));
}

namespace {

bool reads(const KernelCommand& command, u16 tile, TensorId tensor) {
    return command.tile == tile &&
           std::ranges::find(command.inputs, tensor) != command.inputs.end();
}

// Every compute phase's commands ordered stably by tile, so that the consumer of a staged tensor
// is found without scanning the whole phase once per staging allocation.
struct CommandsByTile {
    using Entry = std::pair<u16, const KernelCommand*>;
    std::vector<std::vector<Entry>> phases;

    // There is one slot per schedule phase, so phase numbers index directly; exchange phases keep
    // an empty list.
    explicit CommandsByTile(const Schedule& schedule) : phases(schedule.phases.size()) {
        for (word p = 0; p < schedule.phases.size(); ++p) {
            if (const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p])) {
                auto& entries = phases[p];
                entries.reserve(compute->commands.size());
                for (const auto& command : compute->commands) {
                    entries.emplace_back(command->tile, command.get());
                }
                // The stable sort keeps command order within each tile, so first_reader returns
                // the same command a linear scan of the phase would.
                std::ranges::stable_sort(entries, {}, &Entry::first);
            }
        }
    }

    const KernelCommand* first_reader(word phase, u16 tile, TensorId tensor) const {
        // phase must be a valid index, and the binary search relies on the by-tile order set up in
        // the constructor.
        const auto same_tile = std::ranges::equal_range(phases[phase], tile, {}, &Entry::first);
        for (const auto& [t, command] : same_tile) {
            if (reads(*command, tile, tensor)) {
                return command;
            }
        }
        return nullptr;
    }
};

// The first producer of each tensor on each tile, found by tensor number first: the profile
// names millions of allocations, and the producer's name is only formatted when it is used.
struct Producers {
    using Entry = std::pair<u16, const KernelCommand*>;
    vek_compiler::TensorTable<std::vector<Entry>> by_tensor;

    // Only the first command, in phase and command order, that outputs each tensor on each tile is
    // kept; later producers on that tile are ignored.
    explicit Producers(const Schedule& schedule) {
        for (const auto& phase : schedule.phases) {
            if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
                for (const auto& command : compute->commands) {
                    auto& entries = by_tensor.entry(command->output);
                    if (std::ranges::find(entries, command->tile, &Entry::first) == entries.end()) {
                        entries.emplace_back(command->tile, command.get());
                    }
                }
            }
        }
    }

    const KernelCommand* find(u16 tile, TensorId tensor) const {
        const auto* entries = by_tensor.find(tensor);
        if (entries == nullptr) {
            return nullptr;
        }
        const auto it = std::ranges::find(*entries, tile, &Entry::first);
        return it == entries->end() ? nullptr : it->second;
    }
};

// The name the producer of an allocation's tensor gives it: either already formatted, or the
// producing command.
struct OutputName {
    const std::string* text = nullptr;
    const KernelCommand* producer = nullptr;
};

// With `index`, the consumer lookup uses it; the names are the same either way.
std::string profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                         std::span<const std::string> binding_names, OutputName output,
                         const CommandsByTile* index) {
    // Names are tried in order: bindings joined with ", ", then the given output text, then the
    // producer, then the kind-specific fallbacks.
    if (!binding_names.empty()) {
        return fmt::format("{}", fmt::join(binding_names, ", "));
    }
    if (output.text != nullptr) {
        return *output.text;
    }
    if (output.producer != nullptr) {
        return allocation_command_name(*output.producer);
    }
    const auto& phases = graph.schedule.phases;
    if (const auto* staging = allocation.kind.staging()) {
        // The consumer is the first command of the next phase that reads the staged tensor.
        const word p = staging->phase;
        // The consumer search needs a next phase that exists and is a compute phase; otherwise the
        // staging fallback name is used.
        const ComputePhase* next = p < phases.size() && p + 1 < phases.size()
                                       ? std::get_if<ComputePhase>(&phases[p + 1])
                                       : nullptr;
        if (next != nullptr) {
            const KernelCommand* consumer = nullptr;
            if (index != nullptr) {
                consumer = index->first_reader(p + 1, allocation.tile, allocation.tensor);
            } else {
                const auto it = std::ranges::find_if(next->commands, [&](const auto& command) {
                    return reads(*command, allocation.tile, allocation.tensor);
                });
                consumer = it == next->commands.end() ? nullptr : it->get();
            }
            if (consumer != nullptr) {
                return fmt::format("input to {}", label_or_operation(*consumer));
            }
        }
        return fmt::format("tensor {} staging for phase {}", allocation.tensor, p);
    }
    if (const auto* alias = allocation.kind.alias()) {
        return fmt::format("tensor {} alias of {}", allocation.tensor, alias->source);
    }
    return fmt::format("tensor {} home", allocation.tensor);
}

}  // namespace

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names,
                                    const OutputNames& output_names) {
    const auto it = output_names.find({allocation.tile, allocation.tensor});
    // No producer and no consumer index are passed, so names come only from the bindings,
    // output_names, and a linear scan for the consumer.
    const OutputName output{it == output_names.end() ? nullptr : &it->second, nullptr};
    return profile_name(graph, allocation, binding_names, output, nullptr);
}

std::expected<MemoryProfile, RuntimeError> allocator_memory_profile(const ExecutableGraph& graph,
                                                                    std::size_t threads) {
    const Schedule& schedule = graph.schedule;
    const auto topology = vek_exchange::Topology::k740();
    const word tile_count = schedule.tile_count;
    // Every tile below the first unmapped one maps, so this is the error the tile walk would meet.
    if (tile_count > topology.tile_count()) {
        return std::unexpected(RuntimeError(
            topology.physical(static_cast<u16>(topology.tile_count())).error().to_string()));
    }

    // Indexed by physical tile, because binding slices name physical tiles, and sized for the
    // whole topology rather than just the schedule's tiles.
    std::vector<BindingIntervals> bindings(topology.tile_count());
    for (const auto* group :
         {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
        for (const auto& binding : *group) {
            for (const auto& slice : binding.slices) {
                VEK_INVARIANT(slice.tile < bindings.size(),
                              "binding slice names a physical tile outside the topology");
                bindings[slice.tile].intervals.push_back(
                    {slice.tile_address, saturating_end(slice.tile_address, slice.size),
                     &binding.name});
            }
        }
    }
    for (auto& tile : bindings) {
        tile.finish();
    }

    // Staged receives per destination tile, in phase and transfer order.
    std::vector<std::vector<std::pair<word, const Transfer*>>> staged_by_tile(tile_count);
    for (word p = 0; p < schedule.phases.size(); ++p) {
        if (const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p])) {
            for (const Transfer& transfer : exchange->transfers) {
                // Only receives with a staging address count; destinations outside the schedule's
                // tiles are dropped.
                if (transfer.staging_address && transfer.destination_tile < tile_count) {
                    staged_by_tile[transfer.destination_tile].emplace_back(p, &transfer);
                }
            }
        }
    }
    // Built once and then only read by the parallel tile jobs below.
    const Producers producers(schedule);
    const CommandsByTile consumers(schedule);

    // Each tile's allocations in allocation order.
    const auto allocations = schedule.allocations.values();
    // Each allocation is grouped under its tile and stored as its own index into allocations.
    const auto by_tile = vek_compiler::group_allocations(
        allocations, tile_count, threads, [](word, const Allocation& a) -> word { return a.tile; },
        [](word i, const Allocation&, word) { return i; });

    // Tiles in parallel; each keeps its allocations in allocation order. Staging spans are kept
    // only for tiles that receive into staging addresses.
    const auto tile_memory = [&](word l) -> std::expected<TileMemory, RuntimeError> {
        TileMemory tile{{}, static_cast<u16>(l), topology.logical_to_physical[l]};
        // Reserves for the worst case, in which every allocation and every staged receive becomes
        // a region.
        tile.regions.reserve(by_tile.of(l).size() + staged_by_tile[l].size());
        std::vector<StagingSpan> spans;
        const auto positions = by_tile.of(l);
        for (word k = 0; k < positions.size(); ++k) {
            vek::prefetch_ahead(allocations, positions, k);
            const Allocation& allocation = allocations[positions[k]];
            const u32 end = allocation.saturating_end();
            // Spans are only used to test whether staged receives are covered, so tiles without
            // staged receives skip collecting them.
            if (const auto* staging = allocation.kind.staging();
                staging != nullptr && !staged_by_tile[l].empty()) {
                spans.push_back({staging->phase, allocation.tensor, allocation.address, end});
            }
            const auto names = bindings[tile.physical_tile].names_over(allocation.address, end);
            tile.regions.push_back(MemoryRegion{
                allocation.tensor.value, category(allocation),
                vek::SharedString(profile_name(
                    graph, allocation, names,
                    {nullptr, producers.find(allocation.tile, allocation.tensor)}, &consumers)),
                allocation.live_from, allocation.live_until, allocation.address, allocation.size});
        }
        // Sorted by (phase, tensor) so that equal_range below can find the spans for one transfer.
        std::ranges::sort(spans, {}, &StagingSpan::key);
        for (const auto& [p, transfer] : staged_by_tile[l]) {
            const u32 start = *transfer->staging_address;
            const u32 end = saturating_end(start, transfer->bytes);
            // A receive is covered when a staging allocation for the same phase and tensor
            // contains its whole range. In the tests, tensor 13's allocation spans [0x50200,
            // 0x50240), but its receive at 0x50220 for 64 bytes ends at 0x50260, so it gets its
            // own region.
            const bool covered = std::ranges::any_of(
                std::ranges::equal_range(spans, std::pair{p, transfer->tensor}, {},
                                         &StagingSpan::key),
                [&](const StagingSpan& span) { return span.start <= start && end <= span.end; });
            if (!covered) {
                // An uncovered receive is shown as live only during its exchange phase, [p, p +
                // 1).
                tile.regions.push_back(MemoryRegion{
                    transfer->tensor.value, EXCHANGE_STAGING,
                    vek::SharedString(fmt::format("exchange staging tensor {}", transfer->tensor)),
                    p, p + 1, start, transfer->bytes});
            }
        }
        // Uncovered staging regions were appended after the allocations, so this sort moves them
        // into place by address.
        sort_regions(tile.regions);
        return tile;
    };
    MemoryProfile profile;
    // One job runs per logical tile; if the mapping yields an error, that error is returned
    // instead of the profile.
    VEK_TRY_ASSIGN(profile.tiles, vek::parallel_map(tile_count, threads, tile_memory));
    return profile;
}

}  // namespace vek_runtime
