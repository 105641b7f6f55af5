/*
 * Tests the provisional-layout normaliser on a one-tile graph whose two allocations both start at
 * the bottom of a 64 KiB arena. The first test checks the moved count, the new addresses, the two
 * info events and their order, and that a second pass changes nothing and logs nothing. The second
 * test covers a graph without a policy and a topology with a different tile count. In both cases
 * it checks that the original validation error comes back with its overlap data and the graph
 * untouched.
 */
#include "vek/runtime/normalization.hpp"

#include <gtest/gtest.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/memory_policy.hpp"
#include "vek/support/log.hpp"
#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime {
namespace {

using vek_compiler::MemoryPolicy;
using vek_exchange::Topology;
using vek_testing::ScheduleBuilder;

// These must match the messages the normaliser logs before and after compaction, because captured
// events are looked up by these strings.
constexpr const char* NORMALIZING = "normalizing provisional graph memory placement";
constexpr const char* NORMALIZED = "normalized provisional graph memory placement";

// Copies the allocations out so that two graphs' layouts can be compared with ==.
std::vector<vek_compiler::Allocation> allocations(const ExecutableGraph& g) {
    const auto values = g.schedule.allocations.values();
    return {values.begin(), values.end()};
}

// A transient live in phase 0 and a resident, both at the bottom of one arena.
ExecutableGraph overlapping_graph() {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 4096, 0, 1);
    b.home(2, 0, 0x60000, 4096);
    b.compute({});
    ExecutableGraph g;
    g.schedule = b.schedule();
    // The arena ends at 0x70000, which is where the test expects the moved resident to end.
    g.memory_policy = MemoryPolicy::contiguous(0x60000, 0x70000);
    return g;
}

TEST(NormalizeProvisionalMemoryLayout, MovesTheResidentToTheTopOfItsArena) {
    ExecutableGraph g = overlapping_graph();
    const auto invalid = vek_compiler::validate_allocations(g.schedule);
    ASSERT_FALSE(invalid.has_value());
    vek::log::CaptureSink sink;
    const auto moved = normalize_provisional_memory_layout(g, Topology::k740_prefix(1), 1);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(g.schedule.allocations[0].address, 0x60000u);
    // 0x6F000 is 0x70000 minus the 4096-byte size, so the resident now ends at the top of the
    // arena, clear of the transient still at 0x60000.
    EXPECT_EQ(g.schedule.allocations[1].address, 0x6F000u);
    EXPECT_TRUE(vek_compiler::validate_allocations(g.schedule).has_value());

    const auto events = sink.events();
    ASSERT_EQ(sink.events_with(NORMALIZING).size(), 1u);
    ASSERT_EQ(sink.events_with(NORMALIZED).size(), 1u);
    const vek::log::Event normalizing = sink.events_with(NORMALIZING)[0];
    const vek::log::Event normalized = sink.events_with(NORMALIZED)[0];
    for (const vek::log::Event& e : {normalizing, normalized}) {
        EXPECT_EQ(e.level, vek::log::Level::Info);
        EXPECT_EQ(e.target, "vek_runtime");
    }
    EXPECT_EQ(normalizing.fields,
              (std::vector<vek::log::Field>{{"error", invalid.error().to_string()}}));
    // Log fields are strings, so the moved count of 1 appears as "1".
    EXPECT_EQ(normalized.fields, (std::vector<vek::log::Field>{{"moved", "1"}}));
    // Returns an iterator to the first captured event with the given message; comparing two such
    // iterators checks the order the events were logged in.
    const auto position = [&](const char* message) {
        return std::ranges::find_if(events, [&](const auto& e) { return e.message == message; });
    };
    EXPECT_LT(position(NORMALIZING), position(NORMALIZED));

    // Normalising the result is a no-op.
    vek::log::CaptureSink quiet(vek::log::Level::Info);
    // This copy is taken before the second pass, so the test can show that the pass leaves every
    // allocation where it was.
    const ExecutableGraph normal = g;
    EXPECT_EQ(normalize_provisional_memory_layout(g, Topology::k740_prefix(1), 1).value(), 0u);
    EXPECT_EQ(allocations(g), allocations(normal));
    EXPECT_TRUE(quiet.events().empty());
}

TEST(NormalizeProvisionalMemoryLayout, ReturnsTheValidationErrorWhenItCannotNormalize) {
    struct Case {
        const char* name;
        bool policy;
        u16 topology_tiles;
    };
    for (const Case& c : {Case{"no policy", false, 1}, Case{"tile count differs", true, 2}}) {
        ExecutableGraph g = overlapping_graph();
        if (!c.policy) {
            g.memory_policy.reset();
        }
        const ExecutableGraph before = g;
        const auto invalid = vek_compiler::validate_allocations(g.schedule);
        ASSERT_FALSE(invalid.has_value());
        vek::log::CaptureSink sink(vek::log::Level::Info);
        const auto result =
            normalize_provisional_memory_layout(g, Topology::k740_prefix(c.topology_tiles), 1);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message, invalid.error().to_string()) << c.name;
        // The overlap also comes back as data: the tile and the pair the message names.
        const auto& memory = result.error().memory;
        ASSERT_TRUE(memory.has_value()) << c.name;
        EXPECT_EQ(memory->kind, MemoryFailure::Kind::Overlap) << c.name;
        EXPECT_EQ(memory->tile, 0) << c.name;
        ASSERT_TRUE(memory->allocation.has_value()) << c.name;
        // With allocations 0 and 1, the blocker is whichever one is not named: 1 - 0 = 1, or 1 - 1
        // = 0.
        EXPECT_EQ(memory->blockers, std::vector<vek::word>{1 - *memory->allocation}) << c.name;
        EXPECT_EQ(allocations(g), allocations(before)) << c.name;
        // The error path returns before the first info log, so the sink stays empty.
        EXPECT_TRUE(sink.events().empty()) << c.name;
    }
}

}  // namespace
}  // namespace vek_runtime
