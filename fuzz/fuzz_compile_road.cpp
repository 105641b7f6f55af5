// The whole compile road on small graphs. Each input picks one of a few valid graphs (2 to 16
// tiles: the documented example repeated, and the built-in model at 4 and 16 tiles), the compile
// options, and a list of mutations of the graph's JSON tree (a number set to an edge value or to
// another number of the graph, an optional field cleared, a list entry removed or repeated). The
// result is read and compiled as `vekc compile` does, without writing files: it must compile or
// fail with a message; an assertion, a hang or a sanitizer report is a bug.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_bytes.hpp"
#include "graph_json.hpp"
#include "memory_html.hpp"
#include "profile_trace.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/memory_profile.hpp"
#include "vek/runtime/placement_road.hpp"
#include "vek/runtime/profile_buffers.hpp"
#include "vek/runtime/profile_steps.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The documented two-tile example repeated over `tiles` tiles: pair k is tiles 2k and 2k + 1 with
// tensors 4k to 4k + 3. Small graphs compile in milliseconds, which keeps the fuzzer fast.
Json repeated_example(const Json& example, vek::u16 tiles) {
    Json document = example;
    document["topology"]["tiles"] = tiles;
    Json& schedule = document["graph"]["schedule"];
    schedule["tile_count"] = tiles;
    const Json one = schedule;
    const Json& policy = example["graph"]["memory_policy"];
    Json& projected = document["graph"]["memory_policy"]["projected_resident_bytes"];
    for (vek::u16 k = 1; 2 * k < tiles; ++k) {
        const auto tile = [&](Json& value) { value = value.get<vek::u16>() + 2 * k; };
        const auto tensor = [&](Json& value) { value = value.get<vek::u32>() + 4 * k; };
        for (Json layout : one["layouts"]) {
            tensor(layout["tensor"]);
            for (Json& t : layout["tiles"]) {
                tile(t);
            }
            schedule["layouts"].push_back(layout);
        }
        for (Json transfer : one["phases"][0]["transfers"]) {
            tile(transfer["source"]);
            tile(transfer["destination"]);
            tensor(transfer["tensor"]);
            schedule["phases"][0]["transfers"].push_back(transfer);
        }
        for (Json command : one["phases"][1]["commands"]) {
            tile(command["tile"]);
            for (Json& input : command["inputs"]) {
                tensor(input);
            }
            tensor(command["output"]);
            schedule["phases"][1]["commands"].push_back(command);
        }
        for (Json allocation : one["allocations"]) {
            tensor(allocation[0]);
            tile(allocation[1]);
            if (allocation.size() > 7 && allocation[6] == "home_alias") {
                tensor(allocation[7]);
            }
            schedule["allocations"].push_back(allocation);
        }
        for (Json peak : one["peak_sram"]) {
            tile(peak[0]);
            schedule["peak_sram"].push_back(peak);
        }
        for (const Json& bytes : policy["projected_resident_bytes"]) {
            projected.push_back(bytes);
        }
        for (Json buffer : example["graph"]["initial_buffers"]) {
            tile(buffer["tile"]);
            document["graph"]["initial_buffers"].push_back(buffer);
        }
    }
    return document;
}

Json model_graph(vek::u16 tiles) {
    vek_models::SiglipConfig config;
    config.layers = 1;
    config.tokens = 18;
    config.hidden = 64;
    config.mlp = 128;
    config.heads = 2;
    config.tiles = tiles;
    config.invalid_placement = tiles == 16;
    auto model = vek_models::build_siglip_model(config);
    if (!model) {
        __builtin_trap();  // the seed graph must be valid
    }
    std::ostringstream text;
    vekc::write_graph_json(vekc::model_graph_document(std::move(*model)), text);
    return Json::parse(text.str());
}

struct Bases {
    std::vector<Json> small;
    std::vector<Json> models;
};

Bases base_graphs() {
    std::ifstream in(VEK_SOURCE_DIR "/docs/example-graph.json");
    const Json example = Json::parse(in);
    Bases bases;
    for (const vek::u16 tiles : {2, 4, 8, 16}) {
        bases.small.push_back(repeated_example(example, tiles));
        if (!vekc::read_graph_json(bases.small.back().dump())) {
            __builtin_trap();
        }
    }
    bases.models = {model_graph(4), model_graph(16)};
    return bases;
}

using Bytes = FuzzBytes;

struct Nodes {
    std::vector<Json*> numbers;
    std::vector<Json*> arrays;
    std::vector<Json*> objects;
};

void collect(Json& node, Nodes& nodes) {
    if (node.is_number()) {
        nodes.numbers.push_back(&node);
    } else if (node.is_array()) {
        if (!node.empty()) {
            nodes.arrays.push_back(&node);
        }
        for (Json& child : node) {
            collect(child, nodes);
        }
    } else if (node.is_object()) {
        nodes.objects.push_back(&node);
        for (auto& [key, child] : node.items()) {
            collect(child, nodes);
        }
    }
}

// Values near the edges of the integer types, of tile memory and of the graph's own numbers.
Json edge_value(const Json& old, const Nodes& nodes, Bytes& in) {
    const std::uint64_t current = old.is_number_unsigned() ? old.get<std::uint64_t>() : 0;
    switch (in.take(1) % 20) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return current + 1;
        case 3:
            return current - 1;  // 0 - 1 wraps to a large u64 on purpose
        case 4:
            return current + 16 * (in.take(1) % 8 + 1);
        case 5:
            return current * 2;
        case 6:
            return current / 2;
        case 7:
            return 0x4C000;  // where tile memory starts
        case 8:
            return 0xE8000;  // where it ends
        case 9:
            return 0xE8000 - 16 * (in.take(1) % 16);
        case 10:
            return std::numeric_limits<std::uint16_t>::max();
        case 11:
            return std::numeric_limits<std::uint32_t>::max();
        case 12:
            return std::uint64_t{1} << 31;
        case 13:
            return std::uint64_t{1} << 32;
        case 14:
            return std::numeric_limits<std::uint64_t>::max();
        case 15:
            return in.take(1) % 20;
        case 16:
            return in.take(2);
        case 17:
            return in.take(4);
        default:
            return *nodes.numbers[in.take(2) % nodes.numbers.size()];
    }
}

// Applies one mutation; false when the input has run out.
bool mutate(Json& document, Bytes& in) {
    if (in.empty()) {
        return false;
    }
    Nodes nodes;
    collect(document, nodes);
    const auto op = in.take(1) % 16;
    if (op < 11 && !nodes.numbers.empty()) {
        Json& target = *nodes.numbers[in.take(2) % nodes.numbers.size()];
        target = edge_value(target, nodes, in);
    } else if (op < 12 && !nodes.numbers.empty()) {
        *nodes.numbers[in.take(2) % nodes.numbers.size()] = nullptr;
    } else if (op < 14 && !nodes.arrays.empty()) {
        Json& list = *nodes.arrays[in.take(2) % nodes.arrays.size()];
        list.erase(in.take(2) % list.size());
    } else if (!nodes.arrays.empty()) {
        Json& list = *nodes.arrays[in.take(2) % nodes.arrays.size()];
        const Json copy = list[in.take(2) % list.size()];
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(in.take(2) % (list.size() + 1)),
                    copy);
    }
    return true;
}

void compile(vekc::GraphDocument& document, Bytes& options) {
    const auto flags = options.take(1);
    vek_runtime::PlacementRoadOptions road;
    road.template_regions = document.template_regions;
    road.cyclic_templates = (flags & 1) != 0;
    road.invocations = static_cast<vek::u32>((flags >> 1) % 3 + 1);
    road.threads = 1;
    road.host_phases = true;
    // The profiles vekc offers; region profiles need regions that no graph document carries.
    constexpr std::array profiles{vek_package::ProfileGranularity::Graph,
                                  vek_package::ProfileGranularity::Phase,
                                  vek_package::ProfileGranularity::Step};
    road.profile = profiles[(flags >> 3) % profiles.size()];
    auto& graph = document.graph;
    auto placed = vek_runtime::place_and_emit(graph, document.topology, road);
    if (!placed) {
        return;
    }
    auto profile = vek_runtime::allocator_memory_profile(graph);
    if (!profile) {
        return;
    }
    (void)vek_models::peak_tile_memory(graph.schedule);
    (void)vekc::memory_html(*profile, vekc::memory_map_bands(*placed), "fuzz");
    if (placed->samples) {
        const vek_runtime::ProfileScheduleIndex index(graph.schedule);
        const auto sampled = vek_runtime::sampled_programs(*placed->samples, placed->programs);
        for (vek::word i = 0; i < sampled.size(); ++i) {
            (void)vekc::profile_tile_layout_json(
                vek_runtime::profile_tile_layout(*placed->samples, graph, document.topology,
                                                 placed->programs[sampled[i]], i, &index));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bases bases = base_graphs();
    Bytes in({data, size});
    // Mostly the small graphs; the model's graphs (tens of milliseconds each) now and then.
    const auto base = in.take(1) % 16;
    Json document = base < 13 ? bases.small[base % 4] : bases.models[base % 2];
    const auto options = in.take(1);
    // A handful of mutations keeps most inputs close to a valid graph.
    for (int i = 0; i < 8 && mutate(document, in); ++i) {
    }
    const std::string text = document.dump();
    // VEK_FUZZ_DUMP=file writes the mutated graph, so that a finding reproduces with vekc.
    if (const char* dump = std::getenv("VEK_FUZZ_DUMP")) {
        std::ofstream(dump) << text;
    }
    auto read = vekc::read_graph_json(text);
    if (!read) {
        if (read.error().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    Bytes option_bytes({reinterpret_cast<const std::uint8_t*>(&options), 1});
    compile(*read, option_bytes);
    return 0;
}
