/*
 * Tests the memory profile's naming and layout on schedules built with ScheduleBuilder. The first
 * test covers how allocation_command_name chooses between the accumulator block name, the label
 * and the operation. The profile tests check the full card's tile mapping and its range error, the
 * overlap rules for binding names, naming from producers and consumers, uncovered staging
 * receives, and region order. The last test checks the priority allocation_profile_name applies
 * when it is called directly with caller-supplied output names.
 */
#include "vek/runtime/memory_profile.hpp"

#include <gtest/gtest.h>

#include "vek/exchange/topology.hpp"
#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_package::Binding;
using vek_package::RegionSlice;
using vek_package::memory_profile::MemoryRegion;
using vek_testing::kernel;
using vek_testing::ScheduleBuilder;
using vek_testing::send;
using Metadata = std::map<std::string, std::string>;

// Replaces all of the command's metadata, so cases without "label" fall back to the operation.
vek_compiler::KernelCommand labelled(vek_compiler::KernelCommand command, Metadata metadata) {
    command.metadata = std::move(metadata);
    return command;
}

// Only the schedule is copied; each test adds its bindings to the result.
ExecutableGraph graph_of(const ScheduleBuilder& b) {
    ExecutableGraph graph;
    graph.schedule = b.schedule();
    return graph;
}

// A region's name and place, for comparing whole tiles at a glance.
struct Seen {
    std::string name;
    std::string category;
    u32 address;
    u32 size;
    word live_from;
    word live_until;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
        return os << s.name << " " << s.category << " @" << std::hex << s.address << std::dec << "+"
                  << s.size << " [" << s.live_from << "," << s.live_until << ")";
    }
};

// Copies every field except the tensor, keeping region order.
std::vector<Seen> seen(const std::vector<MemoryRegion>& regions) {
    std::vector<Seen> out;
    for (const auto& r : regions) {
        out.push_back({r.name, r.category, r.address, r.size, r.live_from, r.live_until});
    }
    return out;
}

// Case 2 lacks the column, so it uses the label. Case 3 has no label and a missing row, so it uses
// the operation. "add_f16" and "gemmv_f16" fail the "gemm_" prefix even though they carry both
// coordinates.
TEST(AllocationCommandName, GemmBlocksByRowAndColumnElseLabelElseOperation) {
    const struct {
        std::string operation;
        Metadata metadata;
        std::string expected;
    } cases[] = {
        {"gemm_f32_accumulate",
         {{"label", "GEMM block (2, 5) inner block 3"},
          {"output_block_row", "2"},
          {"output_block_column", "5"}},
         "GEMM accumulator block (2, 5)"},
        {"gemm_f32_accumulate",
         {{"label", "GEMM block (2, 5)"}, {"output_block_row", "2"}},
         "output of GEMM block (2, 5)"},
        {"gemm_f16", {{"output_block_column", "5"}}, "output of gemm_f16"},
        {"add_f16", {{"output_block_row", "2"}, {"output_block_column", "5"}}, "output of add_f16"},
        {"gemmv_f16",
         {{"output_block_row", "2"}, {"output_block_column", "5"}},
         "output of gemmv_f16"},
        {"gelu_f16", {{"label", "layer 3 GeLU"}}, "output of layer 3 GeLU"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allocation_command_name(labelled(kernel(0, c.operation, 1, {}), c.metadata)),
                  c.expected)
            << c.operation;
    }
}

TEST(AllocatorMemoryProfile, FullCardWithOneBoundHomeAllocation) {
    ScheduleBuilder b(vek_exchange::K740_TILE_COUNT);
    b.home(1, 0, 0xa0000, 4096);
    auto graph = graph_of(b);
    // A host input on physical tile 0 covers exactly the bytes of tensor 1, so its region is named
    // "left" instead of by its kind.
    graph.host_inputs.push_back(Binding{"left", "f16", {2048}, {RegionSlice{0, 0xa0000, 0, 4096}}});

    auto profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    EXPECT_EQ(profile->memory_base, 0x4c000u);
    EXPECT_EQ(profile->memory_size, 0x9c000u);
    // There is one tile profile per scheduled logical tile, each recording its physical tile; only
    // tile 0 holds anything.
    ASSERT_EQ(profile->tiles.size(), 1472u);
    EXPECT_EQ(profile->tiles[0].regions,
              (std::vector<MemoryRegion>{{1, "home", "left", 0, ALL_ONES, 0xa0000, 4096}}));
    for (u16 l = 0; l < 1472; ++l) {
        const auto& tile = profile->tiles[l];
        EXPECT_EQ(tile.logical_tile, l);
        EXPECT_EQ(tile.physical_tile, vek_exchange::k740_logical_to_physical(l));
        if (l > 0) {
            EXPECT_TRUE(tile.regions.empty()) << l;
        }
    }

    // One tile more than the topology has fails with the range error for the first unmapped
    // logical tile.
    b.schedule().tile_count = 1473;
    EXPECT_EQ(allocator_memory_profile(graph_of(b)),
              std::unexpected(RuntimeError("logical tile 1472 is out of range")));
}

// Bindings name the allocations whose bytes they overlap, on the allocation's physical tile
// (logical tile 1 is physical tile 2).
TEST(AllocatorMemoryProfile, BindingNamesAreDistinctSortedAndOverlapOnly) {
    ScheduleBuilder b(2);
    b.home(1, 1, 0x60000, 0x100);  // under "b" and two slices of "a"
    b.home(2, 1, 0x68000, 0x100);  // under "wide" only, though "small" starts later
    b.home(3, 1, 0x70000, 0x100);  // only touched by "wide" and "before"
    b.home(4, 0, 0x60000, 0x100);  // the same range on another tile
    b.alias(5, 3, 1, 0x70000, 0);  // empty, at the end of "wide"
    auto graph = graph_of(b);
    // "b" spans [0x600f0, 0x60130) and the first "a" slice spans [0x5ff00, 0x60100); both overlap
    // tensor 1's [0x60000, 0x60100). The second "a" slice repeats a name that then appears only
    // once.
    graph.host_weights.push_back(Binding{"b", "f16", {}, {RegionSlice{2, 0x600f0, 0, 0x40}}});
    graph.host_inputs.push_back(Binding{
        "a", "f16", {}, {RegionSlice{2, 0x5ff00, 0, 0x200}, RegionSlice{2, 0x60080, 0, 0x10}}});
    graph.host_outputs.push_back(Binding{"wide", "f16", {}, {RegionSlice{2, 0x64000, 0, 0xc000}}});
    graph.outputs.push_back(Binding{"small", "f16", {}, {RegionSlice{2, 0x66000, 0, 0x10}}});
    // "wide" and "before" both end at 0x70000, and "after" starts at 0x70100, so none of them
    // overlaps tensor 3's [0x70000, 0x70100).
    graph.outputs.push_back(Binding{"before", "f16", {}, {RegionSlice{2, 0x6ff00, 0, 0x100}}});
    graph.outputs.push_back(Binding{"after", "f16", {}, {RegionSlice{2, 0x70100, 0, 0x100}}});

    auto profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    // The zero-size alias at 0x70000 overlaps nothing, and it follows tensor 3 because an equal
    // address and lifetime keep allocation order.
    EXPECT_EQ(seen(profile->tiles[1].regions),
              (std::vector<Seen>{
                  {"a, b", "home", 0x60000, 0x100, 0, ALL_ONES},
                  {"wide", "home", 0x68000, 0x100, 0, ALL_ONES},
                  {"tensor 3 home", "home", 0x70000, 0x100, 0, ALL_ONES},
                  {"tensor 5 alias of 3", "home_alias", 0x70000, 0, 0, ALL_ONES},
              }));
    // Tile 0 gets no names because the bindings lie only on physical tile 2.
    EXPECT_EQ(seen(profile->tiles[0].regions),
              (std::vector<Seen>{{"tensor 4 home", "home", 0x60000, 0x100, 0, ALL_ONES}}));
}

// Phase 0 computes, phase 1 exchanges into tile 1, phase 2 computes there, phase 3 exchanges.
TEST(AllocatorMemoryProfile, NamesFromProducersConsumersAndUncoveredStaging) {
    ScheduleBuilder b(2);
    b.home(10, 0, 0x60000, 64);
    b.home(12, 0, 0x60100, 64);
    b.home(11, 1, 0x61000, 64, 2);
    // Covers the staged receive of tensor 10 exactly: one region only.
    b.staging(10, 1, 0x50000, 64, 1, 1, 3);
    // Read by an unlabelled consumer; its staged receive runs past it.
    b.staging(13, 1, 0x50200, 64, 1, 1, 3);
    // Phase 3 is followed by nothing.
    b.staging(14, 1, 0x50400, 64, 3, 3, 4);
    // Same address and lifetime as the next one: allocation order is kept.
    b.home(15, 1, 0x62000, 64, 1, 2);
    b.alias(16, 15, 1, 0x62000, 64, 1, 2);
    b.home(17, 1, 0x62000, 64, 0, 2);

    b.compute({labelled(kernel(0, "gemm_f32_accumulate", 10, {}), {{"label", "GEMM block (2, 5)"},
                                                                   {"output_block_row", "2"},
                                                                   {"output_block_column", "5"}}),
               labelled(kernel(1, "gelu_f16", 11, {}), {{"label", "layer 3 GeLU"}}),
               kernel(0, "add_f16", 12, {})});
    // The receives of tensors 11 and 13 have no covering staging allocation, so they become their
    // own regions. Tensor 12's send has no staging address and adds nothing, and the last send
    // stages into tile 0.
    b.exchange({send(0, 1, 10, 64, 0x50000), send(0, 1, 11, 32, 0x50100),
                send(0, 1, 13, 64, 0x50220), send(0, 1, 12, 64), send(1, 0, 12, 32, 0x50000)});
    // On tile 1, attention is the first reader of tensor 10 and softmax the first of tensor 13.
    // relu also outputs 10 on tile 0, but the gemm, which produces it first, keeps the name.
    b.compute({kernel(0, "relu_f16", 10, {}),
               labelled(kernel(1, "attention_f16", 20, {10}), {{"label", "attention"}}),
               kernel(1, "softmax_f16", 21, {10, 13}), kernel(0, "gelu_f16", 11, {10})});
    b.exchange({});
    const auto graph = graph_of(b);

    auto profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    // Tile 0's staging region sorts first by address, and its two homes are named after their
    // producers.
    EXPECT_EQ(seen(profile->tiles[0].regions),
              (std::vector<Seen>{
                  {"exchange staging tensor 12", "exchange_staging", 0x50000, 32, 1, 2},
                  {"GEMM accumulator block (2, 5)", "home", 0x60000, 64, 0, ALL_ONES},
                  {"output of add_f16", "home", 0x60100, 64, 0, ALL_ONES},
              }));
    // Tensor 14 is staged for the last phase and has no next phase, so it takes the fallback name.
    // Tensors 15 and 16 share every sort key and stay in allocation order after 17, which is live
    // from phase 0.
    EXPECT_EQ(seen(profile->tiles[1].regions),
              (std::vector<Seen>{
                  {"input to attention", "exchange_staging", 0x50000, 64, 1, 3},
                  {"exchange staging tensor 11", "exchange_staging", 0x50100, 32, 1, 2},
                  {"input to softmax_f16", "exchange_staging", 0x50200, 64, 1, 3},
                  {"exchange staging tensor 13", "exchange_staging", 0x50220, 64, 1, 2},
                  {"tensor 14 staging for phase 3", "exchange_staging", 0x50400, 64, 3, 4},
                  {"output of layer 3 GeLU", "home", 0x61000, 64, 2, ALL_ONES},
                  {"tensor 17 home", "home", 0x62000, 64, 0, 2},
                  {"tensor 15 home", "home", 0x62000, 64, 1, 2},
                  {"tensor 16 alias of 15", "home_alias", 0x62000, 64, 1, 2},
              }));
    // The uncovered receive's region carries the transferred tensor's number.
    EXPECT_EQ(profile->tiles[1].regions[1].tensor, std::optional<word>{11});
}

// Called on its own, the name comes from the caller's output names; the priority order is the
// profile's.
TEST(AllocationProfileName, BindingsThenOutputNamesThenConsumerThenKind) {
    // Phase 0 is an exchange, so phase 1 is the compute phase searched for consumers.
    ScheduleBuilder b(2);
    b.exchange({});
    b.compute({kernel(0, "gelu_f16", 9, {4}),
               labelled(kernel(1, "attention_f16", 9, {4}), {{"label", "attention"}}),
               kernel(1, "softmax_f16", 9, {4})});
    const auto graph = graph_of(b);
    const vek_compiler::Allocation staged{vek_compiler::TensorId{4},
                                          1,
                                          0x50000,
                                          64,
                                          0,
                                          2,
                                          vek_compiler::AllocationKind::exchange_staging(0)};
    // Staged for phase 1, which has no following phase, so its consumer search fails.
    const vek_compiler::Allocation late{vek_compiler::TensorId{4},
                                        1,
                                        0x50000,
                                        64,
                                        1,
                                        2,
                                        vek_compiler::AllocationKind::exchange_staging(1)};
    const OutputNames outputs{{{1, vek_compiler::TensorId{4}}, "output of embed"}};
    const std::vector<std::string> bound{"a", "b"};

    // Each call removes the next source of a name: first bindings, then output names, then the
    // first reader on tile 1, which is attention, since tile 0's gelu is passed over.
    EXPECT_EQ(allocation_profile_name(graph, staged, bound, outputs), "a, b");
    EXPECT_EQ(allocation_profile_name(graph, staged, {}, outputs), "output of embed");
    EXPECT_EQ(allocation_profile_name(graph, staged, {}, {}), "input to attention");
    EXPECT_EQ(allocation_profile_name(graph, late, {}, {}), "tensor 4 staging for phase 1");
}

}  // namespace
}  // namespace vek_runtime
