#pragma once

#include <cstddef>
#include <expected>

#include "vek/exchange/topology.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// Turns a graph whose provisional placement fails validation into a valid one by re-placing
// every allocation under the kernel rules of its lowered programs. Returns the number of moved
// allocations, 0 when the placement was already valid. Without a memory policy, or when the
// schedule's tile count differs from `topology`'s, the validation error is returned unchanged.
std::expected<word, RuntimeError> normalize_provisional_memory_layout(
    ExecutableGraph& graph, const vek_exchange::Topology& topology, std::size_t threads = 0);

}  // namespace vek_runtime
