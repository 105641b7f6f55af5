#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/allocation_groups.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/package/binding.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// A byte named by its owning allocation, independent of where the owner lives.
struct AllocationAddressRef {
    word allocation = 0;
    u32 offset = 0;
    friend bool operator==(const AllocationAddressRef&, const AllocationAddressRef&) = default;
};

// The side of the graph a host-visible buffer belongs to.
enum class GraphBoundary : u8 { Input = 0, Output = 1 };

// Physical tile number -> logical tile number.
using PhysicalToLogicalTiles = std::unordered_map<u32, u16>;

// Finds the owner of graph addresses over one allocation list, which must stay unchanged while
// the index is used.
struct AllocationReferenceIndex {
    // (tensor, tile) -> allocation indices in index order: one flat list ordered by
    // (tensor, tile, index) and the start of every tensor's run in it. Schedules hold millions
    // of allocations, so this avoids a container per pair.
    struct TensorTileTable {
        std::vector<word, vek_compiler::UninitialisedAllocator<word>> order;
        // Dense tensor numbers: the run of tensor t is [starts[t], starts[t + 1]).
        std::vector<word> dense_starts;
        // Otherwise (tensor, run start), ascending, closed by a sentinel.
        std::vector<std::pair<word, word>> sparse_starts;

        std::span<const word> find(std::span<const vek_compiler::Allocation> allocations,
                                   vek_compiler::TensorId tensor, u16 tile) const;
    };

    std::span<const vek_compiler::Allocation> allocations;
    // Above every tile number in the list (and at least the tile count given to `build`).
    word tiles = 0;
    TensorTileTable by_tensor_tile;
    // Per tile, the Home allocations sorted by (address, size, live_from).
    std::vector<std::vector<word>> homes_by_tile;
    // Running maximum of the homes' ends along `homes_by_tile`: lets the backward walk of
    // `boundary` stop once no earlier home can reach the queried end.
    std::vector<std::vector<u32>> home_prefix_ends;

    // Every Home allocation's tile lies below `tile_count`. Built in parallel on at most `threads`
    // threads (0: all cores); the index does not depend on the thread count.
    static AllocationReferenceIndex build(std::span<const vek_compiler::Allocation> allocations,
                                          word tile_count, std::size_t threads = 1);

    // Smallest candidate first, then the latest lifetime start, then the lowest index. Every
    // candidate starts at or below `address`.
    std::expected<std::optional<AllocationAddressRef>, RuntimeError> select_owner(
        std::vector<word> candidates, u32 address) const;

    // An allocation of (tensor, tile) holding the span over the whole lifetime
    // [live_from, live_until].
    std::expected<std::optional<AllocationAddressRef>, RuntimeError> tensor_span(
        vek_compiler::TensorId tensor, u16 tile, u32 address, u32 bytes, word live_from,
        word live_until) const;

    // The allocation receiving a transfer at `phase` (or the phase after it).
    std::expected<std::optional<AllocationAddressRef>, RuntimeError> transfer_destination(
        const vek_compiler::Transfer& transfer, word phase, u32 address) const;

    // The home a host buffer binds to: inputs to the first user of reused storage, outputs to the
    // last.
    std::expected<std::optional<AllocationAddressRef>, RuntimeError> boundary(
        u16 tile, u32 address, u32 bytes, GraphBoundary side) const;
};

// The final address of every allocation after a set of moves, aliases following their storage.
struct AllocationAddressPlan {
    std::vector<u32> addresses;
    // Per tile, the merged old ranges of every storage-owning allocation that moves.
    std::vector<std::vector<AddressRange>> moved_storage_by_tile;

    // `index` is built over the graph's allocations. Tiles resolve in parallel on at most
    // `threads` threads (0: all cores); the plan and its errors do not depend on the thread count.
    static std::expected<AllocationAddressPlan, RuntimeError> build(
        const ExecutableGraph& graph, std::span<const std::pair<word, u32>> placements,
        const AllocationReferenceIndex& index, std::size_t threads = 1);

    std::expected<u32, RuntimeError> resolve(const AllocationAddressRef& reference) const;
    bool changed(std::span<const vek_compiler::Allocation> allocations,
                 const AllocationAddressRef& reference) const;
    std::expected<bool, RuntimeError> moved_overlap(u16 tile, u32 address, u32 bytes) const;
};

// Every graph address whose owner moves, captured before anything changes.
struct GraphAddressReferences {
    struct TransferRef {
        word phase = 0;
        word transfer = 0;
        AllocationAddressRef reference;
        friend bool operator==(const TransferRef&, const TransferRef&) = default;
    };
    struct InitialBufferRef {
        word buffer = 0;
        AllocationAddressRef reference;
        friend bool operator==(const InitialBufferRef&, const InitialBufferRef&) = default;
    };
    struct SliceRef {
        word binding = 0;
        word slice = 0;
        AllocationAddressRef reference;
        friend bool operator==(const SliceRef&, const SliceRef&) = default;
    };

    std::vector<TransferRef> transfers;
    std::vector<InitialBufferRef> initial_buffers;
    std::vector<SliceRef> host_weights;
    std::vector<SliceRef> host_inputs;
    std::vector<SliceRef> outputs;
    std::vector<SliceRef> host_outputs;

    // Ownership is decided from the current addresses: run before any allocation moves.
    static std::expected<GraphAddressReferences, RuntimeError> capture(
        const ExecutableGraph& graph, const AllocationReferenceIndex& index,
        const AllocationAddressPlan& plan, const PhysicalToLogicalTiles& tiles);
    static std::expected<std::vector<SliceRef>, RuntimeError> capture_bindings(
        std::span<const vek_package::Binding> bindings, GraphBoundary side,
        const AllocationReferenceIndex& index, const AllocationAddressPlan& plan,
        const PhysicalToLogicalTiles& tiles);

    // Rewrites every captured address and stores the planned address in every allocation. On
    // error the graph is left as it was.
    std::expected<void, RuntimeError> apply(ExecutableGraph& graph,
                                            const AllocationAddressPlan& plan,
                                            std::size_t threads = 1) &&;
    static std::expected<void, RuntimeError> apply_bindings(
        std::span<vek_package::Binding> bindings, std::span<const SliceRef> references,
        const AllocationAddressPlan& plan);

    friend bool operator==(const GraphAddressReferences&, const GraphAddressReferences&) = default;
};

}  // namespace vek_runtime
