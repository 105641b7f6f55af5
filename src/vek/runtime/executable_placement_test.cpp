/*
 * Exercises requirement tracking across relayouts, pinned placement validation in its check order,
 * relocation of transient storage away from measured code, and per-tile footprint merging.
 * Schedules come from ScheduleBuilder. A log capture sink confirms when the invalidation message
 * is or is not logged.
 */
#include "vek/runtime/executable_placement.hpp"

#include <gtest/gtest.h>

#include "vek/support/hex.hpp"
#include "vek/support/log.hpp"
#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_compiler::Allocation;
using vek_exchange::Topology;
using vek_testing::ScheduleBuilder;
using Ranges = std::vector<AddressRange>;
using Requirements = std::vector<std::vector<u32>>;

// Must match the logged message word for word, since events_with filters captured events by it.
constexpr const char* INVALIDATED =
    "invalidating executable placement after generated object topology changed";

// The first call adopts the requirements. The second keeps the larger value per object: {40,56,20}
// against {32,64,16} gives {40,64,20}. An all-ones update then changes nothing, and no
// invalidation is ever logged.
TEST(ExecutablePlacementState, RequirementsOnlyGrowWhileTheObjectStructureStays) {
    ExecutablePlacementState state;
    vek::log::CaptureSink sink;
    EXPECT_EQ(state.update_generated_requirements(Requirements{{32, 64, 16}, {48, 24}}).value(),
              (Requirements{{32, 64, 16}, {48, 24}}));
    const Requirements grown{{40, 64, 20}, {48, 28}};
    EXPECT_EQ(state.update_generated_requirements(Requirements{{40, 56, 20}, {32, 28}}).value(),
              grown);
    EXPECT_EQ(state.update_generated_requirements(Requirements{{1, 1, 1}, {1, 1}}).value(), grown);
    EXPECT_EQ(state.generated_requirements, grown);
    EXPECT_TRUE(sink.events_with(INVALIDATED).empty());
}

// One object on the only tile becomes two. The requirements are replaced outright, even where the
// new values (128 below 256) are smaller, and the kept placements are dropped.
TEST(ExecutablePlacementState, ObjectStructureChangeResetsRequirementsAndDropsPlacements) {
    ExecutablePlacementState state;
    state.generated_requirements = {{256}};
    state.placements =
        std::vector<ExecutablePlacement>{{{{0x60000, 0x60100}}, {{0x64000, 0x64100}}}};
    vek::log::CaptureSink sink;
    EXPECT_EQ(state.update_generated_requirements(Requirements{{128, 64}}).value(),
              (Requirements{{128, 64}}));
    EXPECT_EQ(state.generated_requirements, (Requirements{{128, 64}}));
    EXPECT_FALSE(state.placements.has_value());
    // Exactly one Info event under the "vek_runtime" target, carrying no fields.
    const auto events = sink.events_with(INVALIDATED);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, vek::log::Level::Info);
    EXPECT_EQ(events[0].target, "vek_runtime");
    EXPECT_TRUE(events[0].fields.empty());
}

// Both fewer tiles (one) and more tiles (three) fail with the same message. The state still equals
// its earlier copy, and nothing at all is logged.
TEST(ExecutablePlacementState, TileCountChangeFailsAndLeavesTheStateUntouched) {
    ExecutablePlacementState state;
    state.generated_requirements = {{256}, {64}};
    state.placements = std::vector<ExecutablePlacement>(2);
    const ExecutablePlacementState before = state;
    vek::log::CaptureSink sink;
    for (const Requirements& changed : {Requirements{{256}}, Requirements{{512}, {64}, {8}}}) {
        EXPECT_EQ(state.update_generated_requirements(changed).error().message,
                  "generated tile count changed across graph relayout");
        EXPECT_EQ(state.generated_requirements, before.generated_requirements);
        EXPECT_EQ(state.placements, before.placements);
    }
    EXPECT_TRUE(sink.events().empty());
}

// Two generated objects, support split over two elements.
const ExecutablePlacement PINNED{{{0x50000, 0x52000}, {0x52000, 0x54000}},
                                 {{0x58000, 0x5C000}, {0x68000, 0x6C000}}};
// The generated intervals sit in the first region. The first support interval fills the second
// region exactly, and the second lies inside the third.
const Ranges FREE{{0x4C000, 0x54000}, {0x58000, 0x5C000}, {0x68000, 0x70000}};

TEST(ValidatePinnedExecutablePlacement, AcceptsAPlacementThatStillFitsItsFreeRegions) {
    EXPECT_EQ(
        PINNED.ranges(),
        (Ranges{{0x50000, 0x52000}, {0x52000, 0x54000}, {0x58000, 0x5C000}, {0x68000, 0x6C000}}));
    const std::vector<u32> sizes{0x2000, 0x2000};
    // Support of 0x4001 is more than one 0x4000 support interval holds, but the two together give
    // 0x8000. Tile 17 only appears in messages.
    const auto kept = validate_pinned_executable_placement(17, sizes, 0x4001, PINNED, FREE);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(*kept, PINNED);
    // After subtracting each generated interval from the free regions, no remaining free range may
    // overlap any code.
    Ranges rest = FREE;
    for (const AddressRange& code : kept->generated) {
        rest = subtract_address_range(rest, code);
    }
    for (const auto& [start, end] : rest) {
        for (const auto& [code_start, code_end] : kept->generated) {
            EXPECT_FALSE(ranges_overlap(start, end, code_start, code_end));
        }
    }
}

// Each case fails exactly one check, and the order of checks decides which message appears. Sizes
// print as lists in decimal (0x2000 is 8192), and interval bounds print in lowercase hex.
TEST(ValidatePinnedExecutablePlacement, RejectsWhatNoLongerFitsInCheckOrder) {
    struct Case {
        const char* name;
        std::vector<u32> sizes;
        u32 support;
        ExecutablePlacement pinned;
        Ranges free;
        std::string error;
    };
    const std::string small = "pinned executable placement on tile 17 is too small: ";
    // "Support region gone" drops the last free region, stranding 0x68000..0x6C000. The inverted
    // interval passes the size check with length 0 against size 0, then fails containment. In
    // "overlap", every interval is in a free region and big enough, but the support interval
    // 0x51F00..0x52000 lies inside the first generated interval.
    const std::vector<Case> cases = {
        {"support region gone",
         {0x2000, 0x2000},
         0x4001,
         PINNED,
         Ranges(FREE.begin(), FREE.end() - 1),
         "tensor relocation did not preserve pinned executable interval 0x68000..0x6c000 on tile "
         "17"},
        // Size is checked before the regions: nothing here is free at all.
        {"object grew",
         {0x2000, 0x2001},
         0x4001,
         PINNED,
         {},
         small + "generated [8192, 8192]/[8192, 8193] bytes, support 32768/16385 bytes"},
        {"object count changed",
         {0x2000},
         0,
         PINNED,
         FREE,
         small + "generated [8192, 8192]/[8192] bytes, support 32768/0 bytes"},
        {"support grew",
         {0x2000, 0x2000},
         0x8001,
         PINNED,
         FREE,
         small + "generated [8192, 8192]/[8192, 8192] bytes, support 32768/32769 bytes"},
        {"inverted interval counts as empty",
         {0},
         0,
         {{{0x51000, 0x50000}}, {}},
         FREE,
         "tensor relocation did not preserve pinned executable interval 0x51000..0x50000 on tile "
         "17"},
        {"straddles two regions",
         {0x2000},
         0,
         {{{0x53000, 0x59000}}, {}},
         FREE,
         "tensor relocation did not preserve pinned executable interval 0x53000..0x59000 on tile "
         "17"},
        {"overlap",
         {0x2000, 0x2000},
         0x100,
         {{{0x50000, 0x52000}, {0x58000, 0x5A000}}, {{0x51F00, 0x52000}}},
         FREE,
         "pinned executable intervals overlap on tile 17"},
    };
    for (const Case& c : cases) {
        const auto result =
            validate_pinned_executable_placement(17, c.sizes, c.support, c.pinned, c.free);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message, c.error) << c.name;
    }
}

// One half-open range per allocation in schedule order, aliases included, so tests can check where
// every entry ended up.
Ranges addresses(const ExecutableGraph& g) {
    Ranges out;
    for (const Allocation& a : g.schedule.allocations) {
        out.emplace_back(a.address, a.address + a.size);
    }
    return out;
}

// The home at 0x60000 lies inside the code range 0x5C000..0x64000 on tile 0. Only one allocation
// is counted as moved, yet the alias shifts by the same 0x8000. The initial buffer (0x60004) and
// the host input slice (0x60008) follow by the same amount.
TEST(RelocateTransientAllocationsForExecutables, MovesTransientsAndEveryReferenceOutOfTheCode) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 64, 1, 2);
    b.alias(2, 1, 0, 0x60010, 16, 1, 2);
    ExecutableGraph g;
    g.schedule = b.schedule();
    g.initial_buffers.push_back({0, 0x60004, {42}});
    vek_package::Binding input;
    input.name = "x";
    input.slices.push_back({vek_exchange::k740_logical_to_physical(0), 0x60008, 0, 4});
    g.host_inputs.push_back(input);
    const std::vector<std::pair<AddressRange, AddressRange>> code{
        {{0x5C000, 0x64000}, {0x64000, 0x68000}}};
    const auto moved =
        relocate_transient_allocations_for_executables(g, Topology::k740_prefix(1), code, 1);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(addresses(g), (Ranges{{0x58000, 0x58040}, {0x58010, 0x58020}}));
    EXPECT_EQ(g.initial_buffers[0].address, 0x58004u);
    EXPECT_EQ(g.host_inputs[0].slices[0].tile_address, 0x58008u);
}

TEST(RelocateTransientAllocationsForExecutables, ClearsWholeElementsAroundUnalignedCode) {
    // Neither transient touches the code bytes, but both share an element with them; the home
    // alone sits in the support element.
    ScheduleBuilder b(1);
    // The staging buffer at 0x5C000 shares the element 0x5C000..0x60000 with the code at 0x5E100.
    // Home 2 at 0x6C000 shares 0x6C000..0x70000 with the support code at 0x6FF00.
    const word exchange = b.next_phase();
    b.staging(1, 0, 0x5C000, 0x100, exchange, exchange, exchange + 2);
    b.exchange({});
    b.home(2, 0, 0x6C000, 0x40, 1, 2);
    b.home(3, 0, 0x78000, 0x40, 0, 2);  // clear of the code, stays
    b.compute({});
    ExecutableGraph g;
    g.schedule = b.schedule();
    const std::vector<std::pair<AddressRange, AddressRange>> code{
        {{0x5E100, 0x5E200}, {0x6FF00, 0x6FF10}}};
    const auto moved =
        relocate_transient_allocations_for_executables(g, Topology::k740_prefix(1), code, 1);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // Two moved: the staging buffer and home 2. Home 3 stays at index 2 with its address
    // unchanged.
    EXPECT_EQ(*moved, 2u);
    const Ranges placed = addresses(g);
    EXPECT_EQ(placed[2], (AddressRange{0x78000, 0x78040}));
    for (const auto& [start, end] : placed) {
        EXPECT_FALSE(ranges_overlap(start, end, 0x5C000, 0x60000)) << vek::hex(start);
        EXPECT_FALSE(ranges_overlap(start, end, 0x6C000, 0x70000)) << vek::hex(start);
    }
}

// Tensors 1 and 3 touch at 0x60100 and merge. The extent is recorded for allocation index 3, which
// is tensor 4; its 0x200-byte read covers 0x61000..0x61200 and swallows tensor 5 at 0x61100. Alias
// 6 at 0x62000 contributes nothing.
TEST(AllocationFootprintsByTile, MergeOwnedStorageWidenByAccessExtentAndSkipAliases) {
    ScheduleBuilder b(2);
    b.home(1, 0, 0x60000, 0x100);
    b.alias(2, 1, 0, 0x60010, 0x10);
    b.home(3, 0, 0x60100, 0x100);  // touches tensor 1
    b.home(4, 0, 0x61000, 0x80);   // its kernel reads 0x200 bytes
    b.home(5, 0, 0x61100, 0x10);
    b.alias(6, 5, 0, 0x62000, 0x10);  // would stand alone if counted
    b.home(7, 1, 0x70000, 0x40);
    ExecutableGraph g;
    g.schedule = b.schedule();
    RelocationMemoryConstraints constraints;
    constraints.record_access_extent(3, 0x200);

    const auto widened = allocation_footprints_by_tile(g, 2, &constraints);
    ASSERT_TRUE(widened.has_value()) << widened.error().message;
    EXPECT_EQ(*widened, (std::vector<Ranges>{{{0x60000, 0x60200}, {0x61000, 0x61200}},
                                             {{0x70000, 0x70040}}}));
    // Without constraints, tensor 4 keeps its 0x80 bytes and tensor 5 stands apart. A tile count
    // of 3 gives tile 2 an empty list.
    const auto sized = allocation_footprints_by_tile(g, 3, nullptr);
    ASSERT_TRUE(sized.has_value()) << sized.error().message;
    EXPECT_EQ(*sized,
              (std::vector<Ranges>{{{0x60000, 0x60200}, {0x61000, 0x61080}, {0x61100, 0x61110}},
                                   {{0x70000, 0x70040}},
                                   {}}));

    b.home(8, 1, 0xFFFFFFC0, 0x40);  // ends exactly at 2^32
    g.schedule = b.schedule();
    // Even an end exactly at 2^32 fails, because ends are compared against the 32-bit maximum.
    EXPECT_EQ(allocation_footprints_by_tile(g, 2, nullptr).error().message,
              "allocation address overflow");
}

}  // namespace
}  // namespace vek_runtime
