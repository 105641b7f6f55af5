/*
 * Tests host transfer batching and the host-phase count. One case checks phase order, host offsets
 * and package slices for four transfers on three tiles. Others check the empty input, the overflow
 * bounds of slot offsets, and a tile without a slot. A table and a loop confirm that n transfer
 * phases need 2n - 1 host phases, up to the u32 overflow point.
 */
#include "vek/runtime/host_transfers.hpp"

#include <gtest/gtest.h>

namespace vek_runtime {
namespace {

using vek_package::HostSlice;

// The host offset is preset to 0xDEAD so the test can tell that batching overwrites it. Every
// transfer carries 64 bytes.
PendingHostTransfer pending(u16 tile, u32 tile_address, u64 file_offset,
                            HostDirection direction = HostDirection::ToTile,
                            std::optional<u32> copy_destination = std::nullopt) {
    return {{copy_destination, tile_address, 0xDEAD, 64, tile, direction}, file_offset};
}

TEST(BatchHostTransfers, OneTransferPerTileAndPhaseInInputOrderPerTile) {
    // Tile 5 appears twice, so its second transfer moves to phase 1. Phase 0 lists tiles 2, 5 and
    // 9 in ascending order, at 4096 + slot × 4096.
    auto batched = batch_host_transfers(
        {pending(5, 0x51000, 0, HostDirection::ToHost, 0x60000), pending(2, 0x52000, 4),
         pending(5, 0x53000, 8), pending(9, 0x54000, 12)},
        {{2, 0}, {5, 1}, {9, 2}});
    ASSERT_TRUE(batched.has_value()) << batched.error().message;

    const auto moved = [](u16 tile, u32 tile_address, u32 host_offset,
                          HostDirection direction = HostDirection::ToTile,
                          std::optional<u32> copy = std::nullopt) {
        return StaticHostTransfer{copy, tile_address, host_offset, 64, tile, direction};
    };
    EXPECT_EQ(
        batched->phases,
        (std::vector<StaticHostPhase>{
            {{moved(2, 0x52000, 4096), moved(5, 0x51000, 8192, HostDirection::ToHost, 0x60000),
              moved(9, 0x54000, 12288)}},
            {{moved(5, 0x53000, 8192)}}}));
    // Page offsets omit the leading page, and file offsets follow the phase and tile order: 4, 0,
    // 12, then tile 5's later 8.
    EXPECT_EQ(batched->slices,
              (std::vector<HostSlice>{
                  {1, 0, 4, 64}, {1, 4096, 0, 64}, {1, 8192, 12, 64}, {1, 4096, 8, 64}}));
    // Phase 0 holds three slices and phase 1 adds one, so the cumulative counts are 3 and 4.
    EXPECT_EQ(batched->slice_counts, (std::vector<u32>{3, 4}));
}

TEST(BatchHostTransfers, NothingPendingGivesNothing) {
    EXPECT_EQ(batch_host_transfers({}, {}), BatchedHostTransfers{});
}

TEST(BatchHostTransfers, RejectsTilesWithoutSlotsAndOffsetsBeyondU32) {
    // Slot 2^20 - 2 is the largest that fits: its page offset is 0xFFFFE000 and its host offset
    // 0xFFFFF000. The next slot overflows the host offset, and the one after overflows the page
    // offset itself.
    const struct {
        u32 slot;
        const char* expected;
    } cases[] = {
        {(u32{1} << 20) - 2, nullptr},
        {(u32{1} << 20) - 1, "host packet offset overflow"},
        {u32{1} << 20, "host buffer slot offset overflow"},
    };
    for (const auto& c : cases) {
        auto batched = batch_host_transfers({pending(3, 0x51000, 0)}, {{3, c.slot}});
        if (c.expected == nullptr) {
            ASSERT_TRUE(batched.has_value()) << c.slot;
            EXPECT_EQ(batched->phases[0].transfers[0].host_offset, 0xFFFFF000u);
        } else {
            EXPECT_EQ(batched, std::unexpected(RuntimeError(c.expected))) << c.slot;
        }
    }
    // The tile without a slot is met after others have been batched; still no partial result.
    EXPECT_EQ(batch_host_transfers({pending(2, 0x51000, 0), pending(4, 0x51000, 0)}, {{2, 0}}),
              std::unexpected(RuntimeError("host transfer tile has no buffer slot")));
}

// Each transfer phase counts once, plus one rendezvous between consecutive phases. 0x7FFFFFFF
// phases give 0xFFFFFFFD, and 0x80000000 overflows.
TEST(HostTransferPhaseCount, TransferPhasesWithRendezvousBetween) {
    const std::pair<u32, u32> cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 5}, {0x7FFFFFFF, 0xFFFFFFFD}};
    for (const auto& [transfers, phases] : cases) {
        EXPECT_EQ(host_transfer_phase_count(transfers), phases) << transfers;
    }
    // For every n in range, the count is odd and maps back to n through (count + 1) / 2.
    for (u32 n = 1; n < 1024; ++n) {
        const u32 count = *host_transfer_phase_count(n);
        EXPECT_EQ(count % 2, 1u) << n;
        EXPECT_EQ((count + 1) / 2, n) << n;
    }
    EXPECT_EQ(host_transfer_phase_count(0x80000000),
              std::unexpected(RuntimeError("host phase count overflow")));
}

}  // namespace
}  // namespace vek_runtime
