#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/kernel.hpp"
#include "vek/package/memory_profile.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

using namespace vek;

struct TileTensorHash {
    std::size_t operator()(const std::pair<u16, vek_compiler::TensorId>& key) const noexcept {
        return std::hash<word>{}(key.second.value << 16 ^ key.first);
    }
};

// The name of the tensor each (logical tile, tensor) pair gets from the command producing it.
using OutputNames =
    std::unordered_map<std::pair<u16, vek_compiler::TensorId>, std::string, TileTensorHash>;

// What occupies every logical tile's memory and when: every allocation and every staging buffer
// that no staging allocation covers, named after the host bindings over it, else its producer,
// else its consumer, else its kind. Fails only for a tile the k740 card does not have. Tiles are
// profiled in parallel on at most `threads` threads (0: all cores).
std::expected<vek_package::memory_profile::MemoryProfile, RuntimeError> allocator_memory_profile(
    const ExecutableGraph& graph, std::size_t threads = 1);

// `binding_names`: the distinct, sorted names of the bindings over the allocation's bytes.
std::string allocation_profile_name(const ExecutableGraph& graph,
                                    const vek_compiler::Allocation& allocation,
                                    std::span<const std::string> binding_names,
                                    const OutputNames& output_names);

// The name of the tensor `command` produces.
std::string allocation_command_name(const vek_compiler::KernelCommand& command);

}  // namespace vek_runtime
