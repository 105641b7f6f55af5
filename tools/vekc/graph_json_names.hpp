/*
 * Shared by the graph JSON reader and writer, so that both use the same spellings. Each name table
 * is indexed by enumerator value. The reader turns a name's position back into the enum with a
 * cast, and the writer indexes the table by the value. BINDING_GROUPS and BINDING_MEMBERS are
 * parallel arrays: entry g of each refers to the same ExecutableGraph binding list, so code can
 * loop over the four groups instead of naming each member.
 */
#pragma once
// What the reader and the writer of graph JSON share: the record types they name and the names
// of enumerators and of the binding groups.
#include <array>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vekc::graph_json {

using namespace vek;
using json = nlohmann::json;
using vek_compiler::Allocation;
using vek_compiler::AllocationKind;
using vek_compiler::ComputePhase;
using vek_compiler::ExchangePhase;
using vek_compiler::KernelAbi;
using vek_compiler::KernelCommand;
using vek_compiler::Layout;
using vek_compiler::MemoryArena;
using vek_compiler::MemoryPlacement;
using vek_compiler::MemoryPolicy;
using vek_compiler::Phase;
using vek_compiler::ResidentTileAssignment;
using vek_compiler::Schedule;
using vek_compiler::Sharding;
using vek_compiler::SpecializationKey;
using vek_compiler::TensorId;
using vek_compiler::Transfer;
using vek_package::Binding;
using vek_package::RegionSlice;
using vek_runtime::InitialBuffer;
using vek_runtime::static_codegen::StaticTemplateRegion;

// Names of enumerators, indexed by their values.
inline constexpr std::array<std::string_view, 4> SHARDING_NAMES{"replicated", "rows", "columns",
                                                                "heads"};
inline constexpr std::array<std::string_view, 2> PLACEMENT_NAMES{"low", "high"};
inline constexpr std::array<std::string_view, 2> ASSIGNMENT_NAMES{"balanced", "fixed"};
inline constexpr std::array<std::string_view, 4> BINDING_GROUPS{"outputs", "host_weights",
                                                                "host_inputs", "host_outputs"};

// Member pointers in the same order as BINDING_GROUPS. A group must sit at the same index in both
// arrays, or bindings are read into and checked against the wrong list.
inline std::vector<vek_package::Binding> vek_runtime::ExecutableGraph::*const BINDING_MEMBERS[] = {
    &vek_runtime::ExecutableGraph::outputs, &vek_runtime::ExecutableGraph::host_weights,
    &vek_runtime::ExecutableGraph::host_inputs, &vek_runtime::ExecutableGraph::host_outputs};

}  // namespace vekc::graph_json
