#pragma once
// The JSON form of a graph: an ExecutableGraph with the topology it runs on and its template
// regions. docs/graph-json.md describes the format.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vek/exchange/topology.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/executable_graph.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace vekc {

inline constexpr std::string_view GRAPH_JSON_FORMAT = "vek-graph";
inline constexpr int GRAPH_JSON_VERSION = 1;

struct GraphDocument {
    vek_runtime::ExecutableGraph graph;
    // Topology::k740() or Topology::k740_prefix(n): the only topologies the format can name.
    vek_exchange::Topology topology;
    std::vector<vek_runtime::static_codegen::StaticTemplateRegion> template_regions;
};

// Streams the document without building it in memory first; the same document always gives the
// same text. The topology must be a k740 prefix and every command must have a specialisation.
void write_graph_json(const GraphDocument& document, std::ostream& out);

// Parses and checks a document. An error names the JSON path of the offending value
// ("/graph/schedule/phases/3/transfers/0/source") and what is wrong with it.
std::expected<GraphDocument, std::string> read_graph_json(std::string_view text);

// The document of the built-in model: its graph, topology and layer template region.
GraphDocument model_graph_document(vek_models::SiglipModel model);

}  // namespace vekc
