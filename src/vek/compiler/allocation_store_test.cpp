/*
 * Tests for the allocation index and the store that owns it. The index is filled in append order
 * with per-tensor position lists, per-tile home lists, per-tile byte ranges, live-forever lists
 * and lifetime-end buckets. Its tensor table is split between dense and sparse parts. The store
 * builds the index on its first query, keeps it current through push, drops it on write access and
 * leaves it out of copies.
 */
#include <gtest/gtest.h>

#include "vek/compiler/allocation_store.hpp"

namespace vek_compiler {
namespace {

// Kind defaults to a plain home; an `until` of ALL_ONES marks an allocation that never dies, as
// the live_forever checks below rely on.
Allocation alloc(word tensor, u16 tile, u32 address, u32 size, word from, word until,
                 AllocationKind kind = AllocationKind::home()) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

// Copies the span into a vector so EXPECT_EQ can compare it with a vector literal.
std::vector<word> as_vector(std::span<const word> s) {
    return {s.begin(), s.end()};
}

TEST(AllocationStoreIndex, AddFillsEveryTableInAppendOrder) {
    const std::vector<Allocation> values = {
        alloc(1, 2, 0x5000, 0x100, 0, 4),
        alloc(1, 0, 0x6000, 0, 0, ALL_ONES),
        alloc(2, 2, 0x7000, 0x10, 1, 4, AllocationKind::home_alias(TensorId{1})),
        alloc(1, 1, 0xFFFFFFF0u, 0x100, 2, ALL_ONES, AllocationKind::exchange_staging(1)),
    };
    auto index = AllocationStoreIndex::build(values);
    EXPECT_EQ(as_vector(index.of_tensor(TensorId{1})), (std::vector<word>{0, 1, 3}));
    EXPECT_EQ(as_vector(index.of_tensor(TensorId{2})), (std::vector<word>{2}));
    EXPECT_TRUE(index.of_tensor(TensorId{9}).empty());
    ASSERT_EQ(index.homes_by_tile.size(), 3u);
    // Index 2 is an alias and index 3 is exchange staging, so neither is a home: tile 2 lists only
    // index 0 and tile 1 lists nothing.
    EXPECT_EQ(index.homes_by_tile[2], (std::vector<word>{0}));
    EXPECT_EQ(index.homes_by_tile[0], (std::vector<word>{1}))
        << "a zero-sized home is still a home";
    EXPECT_TRUE(index.homes_by_tile[1].empty());
    // The zero-sized allocation grows the table but adds no range.
    ASSERT_EQ(index.all_by_tile.size(), 3u);
    EXPECT_TRUE(index.all_by_tile[0].empty());
    // 0xFFFFFFF0 + 0x100 passes the u32 limit, so the stored end saturates at 0xFFFFFFFF.
    EXPECT_EQ(index.all_by_tile[1], (std::vector<TileByteRange>{{0xFFFFFFF0u, 0xFFFFFFFFu}}));
    EXPECT_EQ(index.all_by_tile[2],
              (std::vector<TileByteRange>{{0x5000, 0x5100}, {0x7000, 0x7010}}));
    EXPECT_EQ(index.live_forever, (std::vector<word>{1, 3}));
    EXPECT_EQ(index.live_forever_count, 2u);
    // Build leaves this table absent; the next test emplaces it before adding so that add fills
    // it.
    EXPECT_FALSE(index.live_forever_by_tile.has_value());
    EXPECT_EQ(index.finite_by_live_until.at(4), (std::vector<word>{0, 2}));
    EXPECT_EQ(index.maximum_tensor, TensorId{2});
}

TEST(AllocationStoreIndex, PresentLiveForeverByTileGrowsLikeAllByTile) {
    AllocationStoreIndex index;
    index.live_forever_by_tile.emplace();
    index.add(0, alloc(1, 3, 0x5000, 0x10, 0, ALL_ONES));
    index.add(1, alloc(1, 1, 0x5000, 0, 0, ALL_ONES));
    index.add(2, alloc(1, 0, 0x5000, 0x10, 0, 5));
    // Tile 3 sets the size to 4; tile 1 gets no range because its allocation has zero size, and
    // tile 0 none because its lifetime ends at 5.
    ASSERT_EQ(index.live_forever_by_tile->size(), 4u);
    EXPECT_EQ((*index.live_forever_by_tile)[3], (std::vector<TileByteRange>{{0x5000, 0x5010}}));
    EXPECT_TRUE((*index.live_forever_by_tile)[1].empty());
    EXPECT_TRUE((*index.live_forever_by_tile)[0].empty());
}

TEST(AllocationStoreIndex, HugeTensorNumbersDoNotSizeTheTable) {
    const word huge = word{1} << 40;
    auto index = AllocationStoreIndex::build(
        std::vector<Allocation>{alloc(huge, 0, 0x5000, 4, 0, 1), alloc(3, 0, 0x6000, 4, 0, 1),
                                alloc(huge, 1, 0x5000, 4, 0, 1)});
    // A tensor number of 2^40 goes into the sparse part, so the dense table stays small.
    EXPECT_LE(index.by_tensor.dense_size(), 4096u);
    EXPECT_EQ(as_vector(index.of_tensor(TensorId{huge})), (std::vector<word>{0, 2}));
    EXPECT_EQ(as_vector(index.of_tensor(TensorId{3})), (std::vector<word>{1}));
    EXPECT_EQ(index.maximum_tensor, TensorId{huge});
}

TEST(AllocationStoreIndex, TensorsMoveFromSparseToDenseAsTheBoundGrows) {
    // 5000 is sparse for one allocation (bound 4096) but dense once there are 1250 of them.
    AllocationStoreIndex index;
    index.add(0, alloc(5000, 0, 0, 4, 0, 1));
    EXPECT_EQ(index.by_tensor.sparse_size(), 1u);
    for (word i = 1; i < 1300; ++i) {
        index.add(i, alloc(i * 4, 0, 0, 4, 0, 1));
    }
    // Loop step i = 1250 adds tensor 1250 * 4 = 5000, which is why that index shows up between 0
    // and 1300.
    index.add(1300, alloc(5000, 1, 0, 4, 0, 1));
    EXPECT_EQ(index.by_tensor.sparse_size(), 0u);
    EXPECT_EQ(as_vector(index.of_tensor(TensorId{5000})), (std::vector<word>{0, 1250, 1300}));
}

TEST(AllocationStore, IndexIsLazyKeptCurrentByPushAndDroppedByWriteAccess) {
    AllocationStore store(std::vector<Allocation>{alloc(1, 0, 0x5000, 0x10, 0, 2)});
    EXPECT_FALSE(store.has_index());
    EXPECT_TRUE(store.is_live_at(TensorId{1}, 0, 1));
    EXPECT_TRUE(store.has_index());

    store.push(alloc(1, 1, 0x5000, 0x10, 3, 4));
    EXPECT_TRUE(store.has_index()) << "push keeps a present index";
    EXPECT_TRUE(store.is_live_at(TensorId{1}, 1, 3));

    // Lowering live_until to 1 makes phase 1 fall outside the half-open lifetime [0, 1).
    store.values_mut()[0].live_until = 1;
    EXPECT_FALSE(store.has_index()) << "write access drops the index";
    EXPECT_FALSE(store.is_live_at(TensorId{1}, 0, 1)) << "rebuilt from the edited values";
    EXPECT_TRUE(store.is_live_at(TensorId{1}, 0, 0));
}

TEST(AllocationStore, IsLiveAtChecksTileLifetimeAndUnknownTensors) {
    AllocationStore store(std::vector<Allocation>{
        alloc(1, 0, 0x5000, 0x10, 2, 4, AllocationKind::exchange_staging(1))});
    EXPECT_TRUE(store.is_live_at(TensorId{1}, 0, 2));
    // Lifetimes are half-open: [2, 4) covers phase 2 but not phase 4.
    EXPECT_FALSE(store.is_live_at(TensorId{1}, 0, 4));
    EXPECT_FALSE(store.is_live_at(TensorId{1}, 1, 2));
    EXPECT_FALSE(store.is_live_at(TensorId{99}, 0, 2));
    // A tensor number of 2^50 lies beyond any table and must answer false, not index out of range.
    EXPECT_FALSE(store.is_live_at(TensorId{word{1} << 50}, 0, 2));
}

TEST(AllocationStore, CopiesCarryTheValuesButNotTheIndex) {
    AllocationStore store(std::vector<Allocation>{alloc(1, 0, 0x5000, 0x10, 0, 2)});
    // Querying builds the index on the original, so the copy's missing index shows it is not
    // copied.
    store.is_live_at(TensorId{1}, 0, 0);
    AllocationStore copy = store;
    EXPECT_FALSE(copy.has_index());
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0], store[0]);
}

}  // namespace
}  // namespace vek_compiler
