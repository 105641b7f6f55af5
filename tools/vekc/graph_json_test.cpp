/*
 * Tests the graph JSON reader and writer in four ways. A model built from a small config is
 * written, read back, compared field by field and written again to the same text. A checked-in
 * example document must read and then rewrite unchanged. Single edits to a small valid base
 * document must each fail with an exact message that starts with a path. Malformed or cut-off
 * inputs must return an error. The helpers turn a document into a string, collect the distinct
 * specialization objects, and compare commands and whole documents.
 */
#include "graph_json.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vekc {
namespace {

using vek_compiler::ComputePhase;
using vek_compiler::ExchangePhase;
using vek_compiler::KernelCommand;

// Writes into an in-memory stream so that the serialized forms of two documents can be compared as
// plain strings.
std::string write_text(const GraphDocument& document) {
    std::ostringstream out;
    write_graph_json(document, out);
    return out.str();
}

// Collects the address of the specialization object used by each command in every compute phase.
// Exchange phases add nothing. Because the keys are pointers, commands that share one object count
// once, so the size of the set measures sharing rather than equal contents.
std::set<const void*> distinct_specializations(const vek_compiler::Schedule& schedule) {
    std::set<const void*> keys;
    for (const auto& phase : schedule.phases) {
        if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
            for (const auto& command : compute->commands) {
                keys.insert(command->specialization.get());
            }
        }
    }
    return keys;
}

// Specializations are compared by dereferencing, not by pointer, because a document that was read
// back holds objects that differ from the original's.
void expect_same_commands(const KernelCommand& a, const KernelCommand& b) {
    EXPECT_EQ(a.tile, b.tile);
    EXPECT_EQ(a.inputs, b.inputs);
    EXPECT_EQ(a.arguments, b.arguments);
    EXPECT_EQ(a.output, b.output);
    EXPECT_EQ(*a.specialization, *b.specialization);
    EXPECT_EQ(a.metadata, b.metadata);
}

// Compares every part of two documents. ASSERT on the region, phase and command counts stops the
// test before the loops index past the end of the shorter vector.
void expect_same_graphs(const GraphDocument& a, const GraphDocument& b) {
    EXPECT_EQ(a.topology, b.topology);
    ASSERT_EQ(a.template_regions.size(), b.template_regions.size());
    for (std::size_t r = 0; r < a.template_regions.size(); ++r) {
        EXPECT_EQ(a.template_regions[r].name, b.template_regions[r].name);
        EXPECT_EQ(a.template_regions[r].phase_instances, b.template_regions[r].phase_instances);
    }
    const auto& sa = a.graph.schedule;
    const auto& sb = b.graph.schedule;
    EXPECT_EQ(sa.tile_count, sb.tile_count);
    EXPECT_EQ(sa.layouts, sb.layouts);
    // Allocations are compared as the sequences returned by values(), element by element and in
    // order.
    EXPECT_TRUE(std::ranges::equal(sa.allocations.values(), sb.allocations.values()));
    EXPECT_EQ(sa.peak_sram, sb.peak_sram);
    ASSERT_EQ(sa.phases.size(), sb.phases.size());
    for (std::size_t p = 0; p < sa.phases.size(); ++p) {
        // The variant alternatives must match before std::get below, which would throw on the
        // wrong alternative. The phase number is streamed so the message shows which phase
        // differs.
        ASSERT_EQ(sa.phases[p].index(), sb.phases[p].index()) << "phase " << p;
        // Exchange phases carry only transfers, so continue skips the compute checks that follow.
        if (const auto* ea = std::get_if<ExchangePhase>(&sa.phases[p])) {
            EXPECT_EQ(ea->transfers, std::get<ExchangePhase>(sb.phases[p]).transfers);
            continue;
        }
        const auto& ca = std::get<ComputePhase>(sa.phases[p]);
        const auto& cb = std::get<ComputePhase>(sb.phases[p]);
        EXPECT_EQ(ca.op, cb.op);
        ASSERT_EQ(ca.commands.size(), cb.commands.size());
        for (std::size_t c = 0; c < ca.commands.size(); ++c) {
            expect_same_commands(*ca.commands[c], *cb.commands[c]);
        }
    }
    // Presence must match before either policy is dereferenced. When both are absent, nothing more
    // is compared.
    ASSERT_EQ(a.graph.memory_policy.has_value(), b.graph.memory_policy.has_value());
    if (a.graph.memory_policy) {
        const auto& pa = *a.graph.memory_policy;
        const auto& pb = *b.graph.memory_policy;
        EXPECT_EQ(pa.resident, pb.resident);
        EXPECT_EQ(pa.transient, pb.transient);
        EXPECT_EQ(pa.resident_tile_assignment, pb.resident_tile_assignment);
        // projected_resident_bytes is dereferenced and compared by value on both sides.
        EXPECT_EQ(*pa.projected_resident_bytes, *pb.projected_resident_bytes);
        EXPECT_EQ(pa.resident_placement_session, pb.resident_placement_session);
    }
    EXPECT_EQ(a.graph.initial_buffers, b.graph.initial_buffers);
    EXPECT_EQ(a.graph.outputs, b.graph.outputs);
    EXPECT_EQ(a.graph.host_weights, b.graph.host_weights);
    EXPECT_EQ(a.graph.host_inputs, b.graph.host_inputs);
    EXPECT_EQ(a.graph.host_outputs, b.graph.host_outputs);
}

// Builds a model from small_config(16, 2) and converts it to a document. It then checks both the
// reader (by comparing fields) and the writer (by comparing text).
TEST(GraphJson, SmallModelRoundTripsFieldByFieldAndTextByText) {
    auto model = vek_models::build_siglip_model(vek_models::small_config(16, 2));
    ASSERT_TRUE(model.has_value()) << model.error();
    const GraphDocument original = model_graph_document(std::move(*model));
    // The policy must be present so that the memory-policy branch of expect_same_graphs actually
    // runs.
    ASSERT_TRUE(original.graph.memory_policy.has_value());

    const std::string text = write_text(original);
    const auto read = read_graph_json(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    expect_same_graphs(original, *read);
    // Writing the document that was read must reproduce the text byte for byte. This shows that
    // the writer is deterministic and the reader keeps everything the writer emits.
    EXPECT_EQ(write_text(*read), text);
    // Equal specialisation keys come back shared, not one copy per command.
    EXPECT_EQ(distinct_specializations(read->graph.schedule).size(),
              distinct_specializations(original.graph.schedule).size());
}

// The example file under VEK_SOURCE_DIR must already be exactly what the writer produces,
// whitespace included. A hand edit that the writer would format differently makes this test fail.
TEST(GraphJson, DocumentedExampleReadsAndIsInWrittenForm) {
    const auto path = std::filesystem::path(VEK_SOURCE_DIR) / "docs/example-graph.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    // Reads the whole file through istreambuf_iterator, which keeps every whitespace and newline
    // character for the exact comparison.
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto read = read_graph_json(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(write_text(*read), text);
}

// A small valid document; each broken case edits one piece of it.
constexpr std::string_view BASE = R"({
  "format": "vek-graph",
  "version": 1,
  "topology": {"mapping": "k740", "tiles": 2},
  "template_regions": [{"name": "layer", "phase_instances": [[0, 2]]}],
  "graph": {
    "schedule": {
      "tile_count": 2,
      "layouts": [
        {"tensor": 0, "tiles": [0], "sharding": "replicated", "alignment": 4},
        {"tensor": 1, "tiles": [1], "sharding": "rows", "alignment": 4}
      ],
      "specializations": [{"operation": "copy", "shape": [16], "worker_count": 1, "role": "main", "alignment": 4, "abi": {"kind": "generic"}}],
      "phases": [
        {"kind": "exchange", "transfers": [{"source": 0, "destination": 1, "tensor": 0, "bytes": 64}]},
        {"kind": "compute", "op": 0, "commands": [{"tile": 1, "inputs": [0], "arguments": [7], "output": 1, "specialization": 0, "metadata": {"label": "copy"}}]}
      ],
      "allocations": [
        [0, 0, 311296, 64, 0, null, "home"],
        [0, 1, 327680, 64, 0, 2, "exchange_staging", 0],
        [1, 1, 311296, 64, 1, null, "home"]
      ],
      "peak_sram": [[0, 64], [1, 128]]
    },
    "memory_policy": {"resident": [{"base": 311296, "limit": 524288, "placement": "high"}], "transient": [{"base": 311296, "limit": 524288, "placement": "low"}], "resident_tile_assignment": "balanced", "projected_resident_bytes": []},
    "initial_buffers": [{"tile": 0, "address": 311296, "words": [1, 2]}],
    "host_inputs": [{"name": "x", "dtype": "f16", "shape": [32], "slices": [{"tile": 2, "tile_address": 311296, "file_offset": 0, "size": 64}]}]
  }
})";

// Replaces the first occurrence of from in BASE with to, so each from must be unique enough to hit
// the intended field. If from is missing, a failure is recorded and BASE comes back unchanged.
// BASE then reads successfully, and the case also fails on its ASSERT_FALSE.
std::string edited(std::string_view from, std::string_view to) {
    std::string text(BASE);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Describes one rejected edit. what labels the case in failure output, from and to give the
// replacement, and message is the full error text expected.
struct BrokenCase {
    std::string_view what;
    std::string_view from;
    std::string_view to;
    std::string_view message;
};

constexpr std::string_view U16_RANGE = "expected a u16 (an integer from 0 to 65535)";

// Each message starts with the JSON pointer of the value at fault. Array items appear as indices,
// such as allocations/1/7 for the eighth element of the second record. Examples: destination 2
// fails because tile_count 2 allows only tiles 0 and 1. bytes 638977 is one more than the
// 638976-byte limit shown. The range [1, 1) is empty, so it is rejected even though both ends lie
// within the 2 phases.
const BrokenCase BROKEN[] = {
    // Malformed JSON: the position and the path of the value being parsed.
    {"double comma", R"("tile_count": 2,)", R"("tile_count": 2,,)",
     "/graph/schedule: malformed JSON at line 8, column 23: syntax error while parsing object key "
     "- unexpected ','; expected string literal"},
    {"unclosed string", R"("copy"})", R"("copy})",
     "/graph/schedule/phases/1/commands/0/metadata/label: malformed JSON at line 16, column 161: "
     "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
     "escaped to \\u000A or \\n; last read: '\"copy}}]}<U+000A>'"},
    {"number overflow", R"("bytes": 64)", R"("bytes": 1e999)",
     "/graph/schedule/phases/0/transfers/0/bytes: malformed JSON: number overflow parsing "
     "'1e999'"},
    {"duplicate key", R"("tile_count": 2,)", R"("tile_count": 2, "tile_count": 3,)",
     "/graph/schedule/tile_count: duplicate key"},
    // Types, keys and versions.
    {"string for a number", R"("tile_count": 2)", R"("tile_count": "2")",
     "/graph/schedule/tile_count: expected a u16 (an integer from 0 to 65535), found \"2\""},
    {"missing field", R"(, "bytes": 64)", "",
     "/graph/schedule/phases/0/transfers/0: missing key \"bytes\""},
    {"unknown key", R"("tiles": [1])", R"("tiels": [1])",
     "/graph/schedule/layouts/1/tiels: unknown key (expected one of: tensor, tiles, sharding, "
     "alignment)"},
    {"unknown enumerator", R"("rows")", R"("row")",
     "/graph/schedule/layouts/1/sharding: expected one of \"replicated\", \"rows\", \"columns\", "
     "\"heads\", found \"row\""},
    {"unknown phase kind", R"("kind": "compute")", R"("kind": "host")",
     "/graph/schedule/phases/1/kind: expected one of \"exchange\", \"compute\", found \"host\""},
    {"key of another phase kind", R"("kind": "compute")", R"("kind": "exchange")",
     "/graph/schedule/phases/1/commands: unknown key (expected one of: kind, transfers)"},
    {"other format", R"("vek-graph")", R"("graph")",
     "/format: expected \"vek-graph\", found \"graph\""},
    {"other version", R"("version": 1)", R"("version": 2)",
     "/version: unsupported version 2 (this reader knows version 1)"},
    {"record of the wrong shape", R"([1, 1, 311296, 64, 1, null, "home"])", R"({"tensor": 1})",
     "/graph/schedule/allocations/2: expected an array [tensor, tile, address, size, live_from, "
     "live_until, kind, kind parameter], found an object"},
    {"kind without its parameter", R"("exchange_staging", 0])", R"("exchange_staging"])",
     "/graph/schedule/allocations/1: kind \"exchange_staging\" needs its phase after it"},
    // Numbers outside their field's type.
    {"u16 tile 70000", R"("source": 0)", R"("source": 70000)",
     "/graph/schedule/phases/0/transfers/0/source: expected a u16 (an integer from 0 to 65535), "
     "found 70000"},
    {"address 2^32", "[0, 0, 311296,", "[0, 0, 4294967296,",
     "/graph/schedule/allocations/0/2: expected a u32 (an integer from 0 to 4294967295), found "
     "4294967296"},
    {"negative", R"("alignment": 4, "abi")", R"("alignment": -4, "abi")",
     "/graph/schedule/specializations/0/alignment: expected a u32 (an integer from 0 to "
     "4294967295), found -4"},
    {"transfer larger than a tile", R"("bytes": 64)", R"("bytes": 638977)",
     "/graph/schedule/phases/0/transfers/0/bytes: 638977 bytes exceed a tile's memory (638976 "
     "bytes)"},
    {"binding slice larger than a tile", R"("file_offset": 0, "size": 64)",
     R"("file_offset": 0, "size": 638977)",
     "/graph/host_inputs/0/slices/0/size: 638977 bytes exceed a tile's memory (638976 bytes)"},
    {"fractional", R"("bytes": 64)", R"("bytes": 64.5)",
     "/graph/schedule/phases/0/transfers/0/bytes: expected a u32 (an integer from 0 to "
     "4294967295), found 64.5"},
    {"u8 worker count", R"("worker_count": 1)", R"("worker_count": 256)",
     "/graph/schedule/specializations/0/worker_count: expected a u8 (an integer from 0 to 255), "
     "found 256"},
    {"more tiles than the card", R"("tiles": 2})", R"("tiles": 1473})",
     "/topology/tiles: expected a tile count of the k740 card (an integer from 1 to 1472), found "
     "1473"},
    // References between records.
    {"undefined tensor", R"("inputs": [0])", R"("inputs": [0, 5])",
     "/graph/schedule/phases/1/commands/0/inputs/1: undefined tensor 5 (no layout or allocation "
     "names it)"},
    {"alias of an undefined tensor", R"(1, null, "home"])", R"(1, null, "home_alias", 9])",
     "/graph/schedule/allocations/2/7: undefined tensor 9 (no layout or allocation names it)"},
    {"command with a key not in the list", R"("specialization": 0)", R"("specialization": 1)",
     "/graph/schedule/phases/1/commands/0/specialization: specialization 1 is not in the 1-entry "
     "list"},
    {"tile outside the schedule", R"("destination": 1)", R"("destination": 2)",
     "/graph/schedule/phases/0/transfers/0/destination: tile 2 is outside the 2-tile schedule"},
    {"schedule larger than its topology", R"("tile_count": 2)", R"("tile_count": 3)",
     "/graph/schedule/tile_count: 3 tiles do not fit the topology's 2 tiles"},
    {"staging for a phase that does not exist", R"("exchange_staging", 0])",
     R"("exchange_staging", 2])",
     "/graph/schedule/allocations/1/7: phase 2 is outside the 2-phase schedule"},
    {"peak of a tile outside the schedule", "[1, 128]", "[2, 128]",
     "/graph/schedule/peak_sram/1/0: tile 2 is outside the 2-tile schedule"},
    {"binding on a physical tile outside the topology", R"({"tile": 2, "tile_address")",
     R"({"tile": 1, "tile_address")",
     "/graph/host_inputs/0/slices/0/tile: physical tile 1 is not in the topology"},
    {"template region beyond the phases", "[[0, 2]]", "[[0, 3]]",
     "/template_regions/0/phase_instances/0: phase range [0, 3) is not a non-empty range of the "
     "2 phases"},
    {"empty template instance", "[[0, 2]]", "[[1, 1]]",
     "/template_regions/0/phase_instances/0: phase range [1, 1) is not a non-empty range of the "
     "2 phases"},
};

// First checks that BASE itself reads, so each failure can only come from its one edit.
// ASSERT_FALSE stops at the first edit that is wrongly accepted and names it with what, so
// read.error() is never called on a success.
TEST(GraphJson, BrokenDocumentsAreRejectedWithTheirPath) {
    ASSERT_TRUE(read_graph_json(BASE).has_value()) << read_graph_json(BASE).error();
    for (const BrokenCase& c : BROKEN) {
        const auto read = read_graph_json(edited(c.from, c.to));
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_EQ(read.error(), c.message) << c.what;
    }
}

// The inputs are empty text, null, an empty array and an empty object, then 100000 nested brackets
// that test nesting depth, a string with an invalid UTF-8 byte, and an object holding a NUL
// character. The length-3 constructor keeps that NUL, which a C-string constructor would drop.
// Every one must come back as an error value.
TEST(GraphJson, NoInputCrashesTheReader) {
    std::vector<std::string> inputs = {"",
                                       "null",
                                       "[]",
                                       "{}",
                                       std::string(100000, '['),
                                       std::string("{\"format\": \"\xff\"}"),
                                       std::string("{\0}", 3)};
    // Every cut of a valid document.
    for (std::size_t n = 0; n < BASE.size(); ++n) {
        // Adds every proper prefix of BASE, from empty up to all but its final brace, so each one
        // is unbalanced JSON. n = 0 repeats the empty input.
        inputs.emplace_back(BASE.substr(0, n));
    }
    for (const std::string& input : inputs) {
        // The input is streamed on failure so the log shows which text was wrongly accepted.
        EXPECT_FALSE(read_graph_json(input).has_value()) << input;
    }
}

}  // namespace
}  // namespace vekc
