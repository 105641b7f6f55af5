#pragma once
// What the reader and the writer of graph JSON share: the names of enumerators and of the
// binding groups.
#include <array>
#include <string_view>
#include <vector>

#include "vek/runtime/executable_graph.hpp"

namespace vekc::graph_json {

// Names of enumerators, indexed by their values.
inline constexpr std::array<std::string_view, 4> SHARDING_NAMES{"replicated", "rows", "columns",
                                                                "heads"};
inline constexpr std::array<std::string_view, 2> PLACEMENT_NAMES{"low", "high"};
inline constexpr std::array<std::string_view, 2> ASSIGNMENT_NAMES{"balanced", "fixed"};
inline constexpr std::array<std::string_view, 4> BINDING_GROUPS{"outputs", "host_weights",
                                                                "host_inputs", "host_outputs"};

inline std::vector<vek_package::Binding> vek_runtime::ExecutableGraph::*const BINDING_MEMBERS[] = {
    &vek_runtime::ExecutableGraph::outputs, &vek_runtime::ExecutableGraph::host_weights,
    &vek_runtime::ExecutableGraph::host_inputs, &vek_runtime::ExecutableGraph::host_outputs};

}  // namespace vekc::graph_json
