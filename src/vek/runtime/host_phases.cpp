/*
 * Turns an executable graph's host bindings into host-phase schedules, and then into one tile's
 * call list and descriptor table. plan_host_phases gives every physical tile named by a nonempty
 * slice a buffer slot, numbered in ascending tile order. It then splits weights, inputs and
 * outputs into page-sized transfers and batches each list with batch_host_transfers.
 * tile_host_phases walks the three batches in that fixed order. For each transfer phase, it emits
 * an inactive or active call and appends descriptor words to one shared table.
 */
#include "vek/runtime/host_phases.hpp"

#include <algorithm>

#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {
namespace {

namespace sc = static_codegen;

// Converts checked_cast's failure into a RuntimeError carrying the same message.
template <class To>
std::expected<To, RuntimeError> narrow(u64 value) {
    const auto narrowed = vek::checked_cast<To>(value);
    if (!narrowed) {
        return std::unexpected(RuntimeError(std::string(narrowed.error().message())));
    }
    return *narrowed;
}

// Each slice is split into transfers of at most HOST_BUFFER_PAGE_BYTES. The tile address and file
// offset advance by the same amount per piece. A 6000-byte slice yields 4096 bytes at its address
// and 1904 bytes at address + 4096. A zero-size slice yields nothing.
std::expected<void, RuntimeError> add_transfers(const std::vector<vek_package::Binding>& bindings,
                                                HostDirection direction,
                                                std::vector<PendingHostTransfer>& pending) {
    for (const auto& binding : bindings) {
        for (const auto& slice : binding.slices) {
            // A tile number above 0xFFFF fails here, before any of its transfers are queued.
            VEK_TRY_ASSIGN(const u16 tile, narrow<u16>(slice.tile));
            for (u64 done = 0; done < slice.size; done += HOST_BUFFER_PAGE_BYTES) {
                const u64 bytes = std::min<u64>(HOST_BUFFER_PAGE_BYTES, slice.size - done);
                // The sum is formed in 64 bits, so an address that passes u32 range on a later
                // page is reported rather than wrapping.
                VEK_TRY_ASSIGN(const u32 address, narrow<u32>(u64{slice.tile_address} + done));
                // The host offset is left at 0 because batch_host_transfers overwrites it from the
                // tile's slot.
                pending.push_back(
                    {{std::nullopt, address, 0, static_cast<u32>(bytes), tile, direction},
                     slice.file_offset + done});
            }
        }
    }
    return {};
}

// emplace leaves an existing entry alone, so a tile named by many slices gets one slot. The value
// 0 is only a placeholder until plan_host_phases numbers the slots.
void add_slots(const std::vector<vek_package::Binding>& bindings, HostSlotMap& slots) {
    for (const auto& binding : bindings) {
        for (const auto& slice : binding.slices) {
            // Empty slices produce no transfers, so they get no slot. Out-of-range tiles are
            // skipped here so that add_transfers reports them as errors.
            if (slice.size > 0 && slice.tile <= 0xFFFF) {
                slots.emplace(static_cast<u16>(slice.tile), 0);
            }
        }
    }
}

// `table` is shared across all three batches, so entry addresses keep increasing from one batch to
// the next.
std::expected<void, RuntimeError> add_calls(const BatchedHostTransfers& batch, u16 tile,
                                            u32 table_address, std::vector<u32>& table,
                                            std::vector<sc::HostPhaseCall>& calls) {
    // A tile without a transfer in a phase still steps through it.
    for (word p = 0; p < batch.phases.size(); ++p) {
        // A rendezvous call precedes every transfer phase except the first. For n transfer phases,
        // this gives 2n - 1 calls.
        if (p > 0) {
            calls.push_back({0, false, std::nullopt});
        }
        const auto& transfers = batch.phases[p].transfers;
        const auto it = std::ranges::find(transfers, tile, &StaticHostTransfer::physical_tile);
        if (it == transfers.end()) {
            calls.push_back({0, false, std::nullopt});
            continue;
        }
        // `table` counts words, so four times its size is the byte offset. The second entry of a
        // table at 0x5A000 therefore sits at 0x5A010.
        VEK_TRY_ASSIGN(const u32 offset, narrow<u32>(4 * u64{table.size()}));
        VEK_TRY_ASSIGN(const u32 entry, narrow<u32>(u64{table_address} + offset));
        table.insert(table.end(), {it->host_offset, it->bytes, static_cast<u32>(it->direction),
                                   it->copy_destination.value_or(NO_COPY_DESTINATION)});
        calls.push_back({it->tile_address, true, entry});
    }
    return {};
}

}  // namespace

std::expected<HostPhasePlan, RuntimeError> plan_host_phases(const ExecutableGraph& graph) {
    HostPhasePlan plan;
    add_slots(graph.host_weights, plan.slots);
    add_slots(graph.host_inputs, plan.slots);
    add_slots(graph.host_outputs, plan.slots);
    // std::map iterates tiles in ascending order, so slots are numbered 0, 1, 2, and so on by tile
    // number.
    u32 slot = 0;
    for (auto& [tile, number] : plan.slots) {
        number = slot++;
    }
    const auto batch =
        [&](const std::vector<vek_package::Binding>& bindings,
            HostDirection direction) -> std::expected<BatchedHostTransfers, RuntimeError> {
        std::vector<PendingHostTransfer> pending;
        VEK_TRY(add_transfers(bindings, direction, pending));
        return batch_host_transfers(std::move(pending), plan.slots);
    };
    // The slots must already be numbered here, because batching turns each slot number into a host
    // offset.
    VEK_TRY_ASSIGN(plan.weights, batch(graph.host_weights, HostDirection::ToTile));
    VEK_TRY_ASSIGN(plan.inputs, batch(graph.host_inputs, HostDirection::ToTile));
    VEK_TRY_ASSIGN(plan.outputs, batch(graph.host_outputs, HostDirection::ToHost));
    return plan;
}

std::expected<TileHostPhases, RuntimeError> tile_host_phases(const HostPhasePlan& plan,
                                                             u16 physical_tile, u32 table_address) {
    TileHostPhases tile;
    tile.table_address = table_address;
    // Weights, inputs and outputs are processed in this order, which fixes the layout of the
    // descriptor table.
    VEK_TRY(
        add_calls(plan.weights, physical_tile, table_address, tile.table_words, tile.code.weights));
    VEK_TRY(
        add_calls(plan.inputs, physical_tile, table_address, tile.table_words, tile.code.inputs));
    VEK_TRY(
        add_calls(plan.outputs, physical_tile, table_address, tile.table_words, tile.code.outputs));
    return tile;
}

}  // namespace vek_runtime
