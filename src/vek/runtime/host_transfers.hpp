#pragma once

#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "vek/package/binding.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime {

using namespace vek;

enum class HostDirection : u8 { ToTile = 0, ToHost = 1 };

// One copy between a tile and the host buffer.
struct StaticHostTransfer {
    std::optional<u32> copy_destination;
    u32 tile_address = 0;
    // Byte offset in the host buffer.
    u32 host_offset = 0;
    u32 bytes = 0;
    u16 physical_tile = 0;
    HostDirection direction = HostDirection::ToTile;
    friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

struct PendingHostTransfer {
    StaticHostTransfer transfer;
    // Where the data lies in the package file.
    u64 file_offset = 0;
    friend bool operator==(const PendingHostTransfer&, const PendingHostTransfer&) = default;
};

// Transfers that run together: at most one per tile, in ascending physical tile order.
struct StaticHostPhase {
    std::vector<StaticHostTransfer> transfers;
    friend bool operator==(const StaticHostPhase&, const StaticHostPhase&) = default;
};

// Host buffer slot of each physical tile that talks to the host.
using HostSlotMap = std::map<u16, u32>;

struct BatchedHostTransfers {
    std::vector<StaticHostPhase> phases;
    // One per transfer, in phase order and ascending tile order within a phase.
    std::vector<vek_package::HostSlice> slices;
    // Per phase, the number of slices up to and including it.
    std::vector<u32> slice_counts;
    friend bool operator==(const BatchedHostTransfers&, const BatchedHostTransfers&) = default;
};

// Host buffer bytes of one slot; the first page precedes the slots.
inline constexpr u32 HOST_BUFFER_PAGE_BYTES = 4096;

// Orders `pending` into phases of at most one transfer per tile, keeping each tile's transfers in
// input order, and points each transfer at its tile's slot in the host buffer.
std::expected<BatchedHostTransfers, RuntimeError> batch_host_transfers(
    std::vector<PendingHostTransfer> pending, const HostSlotMap& slots);

// Host phases stepped through for `transfers` transfer phases: each one, and a rendezvous between
// consecutive ones (the one after the last is deferred).
std::expected<u32, RuntimeError> host_transfer_phase_count(u32 transfers);

}  // namespace vek_runtime
