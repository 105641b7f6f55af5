/*
 * Checks that copying an ExecutableGraph gives an independent value. Moving an allocation in the
 * copy leaves the original at 0x5000, the initial buffers still compare equal, and an unset memory
 * policy stays unset in the copy.
 */
#include <gtest/gtest.h>

#include "vek/runtime/executable_graph.hpp"

namespace vek_runtime {
namespace {

TEST(ExecutableGraph, CopiesAreIndependentValues) {
    ExecutableGraph graph;
    graph.schedule.tile_count = 2;
    graph.schedule.allocations.push(vek_compiler::Allocation{
        vek_compiler::TensorId{1}, 0, 0x5000, 16, 0, 1, vek_compiler::AllocationKind::home()});
    graph.initial_buffers.push_back(InitialBuffer{1, 0x5000, {1, 2}});
    ExecutableGraph copy = graph;
    copy.schedule.allocations.values_mut()[0].address = 0x6000;
    EXPECT_EQ(graph.schedule.allocations[0].address, 0x5000u);
    EXPECT_EQ(copy.initial_buffers, graph.initial_buffers);
    EXPECT_FALSE(copy.memory_policy.has_value());
}

}  // namespace
}  // namespace vek_runtime
