#pragma once

#include <expected>
#include <vector>

#include "vek/exchange/topology.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/host_transfers.hpp"
#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/host_code.hpp"

namespace vek_runtime {

// A graph's host traffic in host phases: weights once, inputs and outputs every invocation.
// Each binding slice becomes transfers of at most one host buffer slot (HOST_BUFFER_PAGE_BYTES);
// every physical tile named by a binding owns a slot, numbered in ascending tile order.
struct HostPhasePlan {
    HostSlotMap slots;
    BatchedHostTransfers weights;
    BatchedHostTransfers inputs;
    BatchedHostTransfers outputs;
};

std::expected<HostPhasePlan, RuntimeError> plan_host_phases(const ExecutableGraph& graph);

// Words of one descriptor table entry: host offset, bytes, direction, copy destination (all ones
// when there is none). An active run's table holds one entry per phase of the run.
inline constexpr u32 HOST_DESCRIPTOR_WORDS = 4;
inline constexpr u32 NO_COPY_DESTINATION = 0xFFFFFFFF;

// One tile's part in the host phases: the calls its code makes and the descriptor tables they
// point at, laid out from `table_address`.
struct TileHostPhases {
    static_codegen::HostCode code;
    u32 table_address = 0;
    std::vector<u32> table_words;
};

// Per batch of n transfer phases the tile steps through 2n - 1 host phases: each transfer phase
// (active when the tile has a transfer in it, at the transfer's tile address) and a rendezvous
// between consecutive ones. Inactive phases carry address 0.
std::expected<TileHostPhases, RuntimeError> tile_host_phases(const HostPhasePlan& plan,
                                                             u16 physical_tile, u32 table_address);

}  // namespace vek_runtime
