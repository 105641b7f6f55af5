#pragma once
// Structured memory failures for errors whose message is made elsewhere.
#include <cstddef>
#include <span>

#include "vek/compiler/compile_error.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

// `error`, a failure of allocation validation on `graph`, with the overlap it names attached as
// an Overlap failure: the later allocation is the request, the earlier one its blocker, and the
// arena is the policy arena holding the request (else the tile's memory). Other validation
// errors pass through with their text only.
RuntimeError allocation_validation_error(const ExecutableGraph& graph,
                                         const vek_compiler::CompileError& error,
                                         std::size_t threads = 1);

// The allocations of `tile` (indices, sorted) that own bytes in `arenas` and that the road never
// moves: everything but aliases and movable transient storage. What stands in the way of code.
std::vector<word> fixed_allocations_in(const ExecutableGraph& graph, u16 tile,
                                       std::span<const AddressRange> arenas);

}  // namespace vek_runtime
