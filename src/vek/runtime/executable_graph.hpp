#pragma once

#include <optional>
#include <vector>

#include "vek/compiler/memory_policy.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/package/binding.hpp"

namespace vek_runtime {

using namespace vek;

// Data written into tile memory before the program starts.
struct InitialBuffer {
    u16 tile = 0;
    u32 address = 0;
    std::vector<u32> words;
    friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

// A schedule ready for placement and code generation, with its policy and host bindings.
struct ExecutableGraph {
    vek_compiler::Schedule schedule;
    std::optional<vek_compiler::MemoryPolicy> memory_policy;
    std::vector<InitialBuffer> initial_buffers;
    std::vector<vek_package::Binding> outputs;
    std::vector<vek_package::Binding> host_weights;
    std::vector<vek_package::Binding> host_inputs;
    std::vector<vek_package::Binding> host_outputs;
};

}  // namespace vek_runtime
