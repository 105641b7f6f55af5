/*
 * Groups page-sized host transfers into phases and counts the host phases needed to step through
 * them. batch_host_transfers queues transfers per tile and lets phase k take each tile's k-th
 * transfer. Each transfer's host offset is computed from its tile's slot, with one leading page
 * before slot 0. The same pass records a package slice and a running slice count per phase. Any
 * error returns without a partial result.
 */
#include "vek/runtime/host_transfers.hpp"

#include <algorithm>
#include <utility>

#include "vek/support/checked_cast.hpp"

namespace vek_runtime {

using vek_package::HostSlice;

std::expected<BatchedHostTransfers, RuntimeError> batch_host_transfers(
    std::vector<PendingHostTransfer> pending, const HostSlotMap& slots) {
    // One queue per tile in input order; phase k takes the k-th transfer of every tile that
    // still has one.
    std::map<u16, std::vector<PendingHostTransfer>> queues;
    // The map keeps tiles ascending, which sets the order of transfers within a phase. Each queue
    // keeps input order.
    for (PendingHostTransfer& p : pending) {
        queues[p.transfer.physical_tile].push_back(std::move(p));
    }
    // The longest queue decides the number of phases. For example, queues of lengths 2, 1 and 1
    // give 2 phases.
    word phase_count = 0;
    for (const auto& [tile, queue] : queues) {
        phase_count = std::max(phase_count, queue.size());
    }

    BatchedHostTransfers out;
    out.phases.reserve(phase_count);
    // The moved-from elements still count, so the size here equals the number of transfers.
    out.slices.reserve(pending.size());
    out.slice_counts.reserve(phase_count);
    for (word k = 0; k < phase_count; ++k) {
        StaticHostPhase phase;
        for (auto& [tile, queue] : queues) {
            if (k >= queue.size()) {
                continue;
            }
            const PendingHostTransfer& p = queue[k];
            const auto slot = slots.find(tile);
            if (slot == slots.end()) {
                return std::unexpected(RuntimeError("host transfer tile has no buffer slot"));
            }
            u32 page_offset = 0;
            // Slot 2^20 makes slot × 4096 reach 2^32, which fails here.
            if (__builtin_mul_overflow(slot->second, HOST_BUFFER_PAGE_BYTES, &page_offset)) {
                return std::unexpected(RuntimeError("host buffer slot offset overflow"));
            }
            u32 host_offset = 0;
            // The leading page shifts each slot by 4096. Slot 2^20 - 1 gives a page offset of
            // 0xFFFFF000, and adding the leading page overflows.
            if (__builtin_add_overflow(HOST_BUFFER_PAGE_BYTES, page_offset, &host_offset)) {
                return std::unexpected(RuntimeError("host packet offset overflow"));
            }
            // The slice records the page offset without the leading page. Only the transfer's host
            // offset includes it.
            out.slices.push_back(HostSlice{1, page_offset, p.file_offset, p.transfer.bytes});
            StaticHostTransfer transfer = p.transfer;
            transfer.host_offset = host_offset;
            phase.transfers.push_back(transfer);
        }
        // The count is cumulative, so each phase's slices run from the previous phase's count up
        // to this one.
        const auto count = vek::checked_cast<u32>(out.slices.size());
        if (!count) {
            return std::unexpected(RuntimeError(std::string(count.error().message())));
        }
        out.phases.push_back(std::move(phase));
        out.slice_counts.push_back(*count);
    }
    return out;
}

// Zero transfer phases need no host phases. Otherwise the result is 2n - 1.
std::expected<u32, RuntimeError> host_transfer_phase_count(u32 transfers) {
    if (transfers == 0) {
        return 0;
    }
    u32 doubled = 0;
    // Any n from 0x80000000 upward doubles past u32, even though 2n - 1 alone might still fit.
    if (__builtin_mul_overflow(transfers, u32{2}, &doubled)) {
        return std::unexpected(RuntimeError("host phase count overflow"));
    }
    return doubled - 1;
}

}  // namespace vek_runtime
