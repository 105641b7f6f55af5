/*
 * Serialises a compiled graph document to JSON text. The writer streams straight into an output
 * stream and never builds a JSON tree. Writer gathers output in a memory buffer and hands it to
 * the stream about every mebibyte, so the caller must call flush() once at the end.
 * write_graph_json first checks that the topology is a prefix of the k740 tile mapping, so the
 * output only records a tile count. It then writes sections in a fixed order through small
 * helpers, and write_list sets the indentation. Each distinct specialisation key is written once,
 * and commands refer to it by position.
 */
#include "graph_json.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph_json_names.hpp"
#include "vek/support/assert.hpp"

namespace vekc {

using namespace graph_json;

static_assert(sizeof(word) == sizeof(u64), "phase and tensor numbers are written as u64");

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
  public:
    explicit Writer(std::ostream& out) : out_(out) {}

    template <class... Args>
    void put(fmt::format_string<Args...> format, Args&&... args) {
        // put() goes through fmt, so literal braces in its format strings are doubled; text()
        // copies its argument as is, which is why the writers below use "{{" with put and "{" with
        // text.
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        maybe_flush();
    }

    void text(std::string_view s) {
        buffer_.append(s);
        maybe_flush();
    }

    void string(std::string_view s) {
        buffer_.push_back('"');
        for (const char c : s) {
            switch (c) {
                case '"':
                    buffer_.append(std::string_view("\\\""));
                    break;
                case '\\':
                    buffer_.append(std::string_view("\\\\"));
                    break;
                case '\n':
                    buffer_.append(std::string_view("\\n"));
                    break;
                case '\r':
                    buffer_.append(std::string_view("\\r"));
                    break;
                case '\t':
                    buffer_.append(std::string_view("\\t"));
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        fmt::format_to(std::back_inserter(buffer_), "\\u{:04x}",
                                       static_cast<unsigned>(static_cast<unsigned char>(c)));
                    } else {
                        buffer_.push_back(c);
                    }
            }
        }
        buffer_.push_back('"');
        maybe_flush();
    }

    template <class Range>
    void numbers(const Range& values) {
        buffer_.push_back('[');
        bool first = true;
        for (const auto value : values) {
            if (!first) {
                buffer_.append(std::string_view(", "));
            }
            first = false;
            fmt::format_to(std::back_inserter(buffer_), "{}", value);
            maybe_flush();
        }
        buffer_.push_back(']');
    }

    // Must be called once after the last write; otherwise up to a mebibyte of output stays in the
    // buffer and never reaches the stream.
    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

  private:
    void maybe_flush() {
        // Threshold of 1 << 20 bytes: the buffer is handed to the stream once it reaches a
        // mebibyte, which bounds memory while writing large graphs.
        if (buffer_.size() >= (1u << 20)) {
            flush();
        }
    }

    std::ostream& out_;
    fmt::memory_buffer buffer_;
};

// Writes `items` one per line at `indent`, each by `item`, as the value of an open key.
template <class Items, class Item>
void write_list(Writer& w, std::string_view indent, const Items& items, Item&& item) {
    // An empty list stays on one line as "[]". Otherwise each item goes on its own line two spaces
    // deeper than `indent`, and the closing bracket lines up with `indent`. With indent "  " and
    // two items the output is "[\n    a,\n    b\n  ]". The callback writes only the item, without
    // the leading indentation.
    if (std::empty(items)) {
        w.text("[]");
        return;
    }
    w.text("[\n");
    bool first = true;
    for (const auto& element : items) {
        if (!first) {
            w.text(",\n");
        }
        first = false;
        w.text(indent);
        w.text("  ");
        item(element);
    }
    w.text("\n");
    w.text(indent);
    w.text("]");
}

void write_abi(Writer& w, const KernelAbi& abi) {
    // Only the pace ABI carries fields; any other ABI is written as the bare kind "generic".
    if (const KernelAbi::Pace* pace = abi.pace_abi()) {
        w.put(R"({{"kind": "pace", "interleaved_right": {}, "operand_bytes": )",
              pace->interleaved_right);
        w.numbers(pace->operand_bytes);
        w.text(R"(, "access_tail_bytes": )");
        w.numbers(pace->access_tail_bytes);
        w.text("}");
    } else {
        w.text(R"({"kind": "generic"})");
    }
}

// Keys in order of first use; a command names its key by position. Sharing is by identity, so a
// graph that holds two equal keys apart reads back the same way.
struct SpecializationTable {
    std::vector<const SpecializationKey*> keys;
    std::unordered_map<const SpecializationKey*, word> index;

    // Walks the phases in schedule order and records each compute command's key the first time its
    // pointer is seen. Example: commands whose keys are P, Q, P give keys [P, Q] and indices 0, 1,
    // 0. Exchange phases carry no keys and are skipped.
    explicit SpecializationTable(const Schedule& schedule) {
        for (const Phase& phase : schedule.phases) {
            if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
                for (const auto& command : compute->commands) {
                    VEK_INVARIANT(command != nullptr, "null kernel command in a compute phase");
                    const SpecializationKey* key = command->specialization.get();
                    VEK_INVARIANT(key != nullptr, "kernel command without a specialisation");
                    // emplace assigns the next position only for a pointer not seen before; a
                    // repeated pointer keeps its first index and is not appended again.
                    if (index.emplace(key, keys.size()).second) {
                        keys.push_back(key);
                    }
                }
            }
        }
    }
};

void write_specialization(Writer& w, const SpecializationKey& key) {
    w.text(R"({"operation": )");
    w.string(key.operation);
    w.text(R"(, "shape": )");
    w.numbers(key.shape);
    w.put(R"(, "worker_count": {}, "role": )", key.worker_count);
    w.string(key.role);
    w.put(R"(, "alignment": {}, "abi": )", key.alignment);
    write_abi(w, key.abi);
    w.text("}");
}

// The command's key is looked up with at(). That always succeeds here, because the table was built
// from every command of the same schedule. The trailing "}}" goes through text(), so both braces
// are literal: one closes the metadata object and one closes the command.
void write_command(Writer& w, const KernelCommand& command, const SpecializationTable& table) {
    w.put(R"({{"tile": {}, "inputs": )", command.tile);
    w.numbers(command.inputs);
    w.text(R"(, "arguments": )");
    w.numbers(command.arguments);
    w.put(R"(, "output": {}, "specialization": {}, "metadata": {{)", command.output,
          table.index.at(command.specialization.get()));
    bool first = true;
    for (const auto& [name, value] : command.metadata) {
        // Metadata entries are comma-separated on one line. The first entry gets an empty
        // separator, so an empty metadata map writes "{}".
        w.text(first ? "" : ", ");
        first = false;
        w.string(name);
        w.text(": ");
        w.string(value);
    }
    w.text("}}");
}

void write_phase(Writer& w, const Phase& phase, const SpecializationTable& table) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
        w.text(R"({"kind": "exchange", "transfers": )");
        write_list(w, "        ", exchange->transfers, [&](const Transfer& t) {
            w.put(R"({{"source": {}, "destination": {}, "tensor": {}, "bytes": {})", t.source_tile,
                  t.destination_tile, t.tensor, t.bytes);
            // staging_address is optional, and when absent the key is left out entirely rather
            // than written as null.
            if (t.staging_address) {
                w.put(R"(, "staging_address": {})", *t.staging_address);
            }
            w.text("}");
        });
    } else {
        // A phase that is not an exchange must be a compute phase; std::get would throw if the
        // variant held anything else.
        const auto& compute = std::get<ComputePhase>(phase);
        w.put(R"({{"kind": "compute", "op": {}, "commands": )", compute.op);
        write_list(w, "        ", compute.commands,
                   [&](const std::shared_ptr<const KernelCommand>& command) {
                       write_command(w, *command, table);
                   });
    }
    w.text("}");
}

void write_allocation(Writer& w, const Allocation& a) {
    // Allocations are written as compact positional arrays to keep large schedules small. The
    // order is tensor, tile, address, size, live_from, live_until or null, then the kind name, and
    // for alias and staging one more number (the alias source or the staging phase). A plain home
    // allocation ends at its kind name.
    w.put("[{}, {}, {}, {}, {}, ", a.tensor, a.tile, a.address, a.size, a.live_from);
    if (a.live_forever()) {
        w.text("null, ");
    } else {
        w.put("{}, ", a.live_until);
    }
    if (const auto* alias = a.kind.alias()) {
        w.put(R"("home_alias", {}])", alias->source);
    } else if (const auto* staging = a.kind.staging()) {
        w.put(R"("exchange_staging", {}])", staging->phase);
    } else {
        w.text(R"("home"])");
    }
}

void write_arena(Writer& w, const MemoryArena& arena) {
    // The enum's numeric value indexes PLACEMENT_NAMES, so the enum and the name table must stay
    // in the same order.
    w.put(R"({{"base": {}, "limit": {}, "placement": "{}"}})", arena.base, arena.limit,
          PLACEMENT_NAMES[static_cast<word>(arena.placement)]);
}

void write_memory_policy(Writer& w, const MemoryPolicy& policy) {
    w.text("{\n      \"resident\": ");
    write_list(w, "      ", policy.resident, [&](const MemoryArena& a) { write_arena(w, a); });
    w.text(",\n      \"transient\": ");
    write_list(w, "      ", policy.transient, [&](const MemoryArena& a) { write_arena(w, a); });
    w.put(",\n      \"resident_tile_assignment\": \"{}\",\n      \"projected_resident_bytes\": ",
          ASSIGNMENT_NAMES[static_cast<word>(policy.resident_tile_assignment)]);
    // A null pointer holds the same nothing as an empty list.
    w.numbers(policy.projected_resident_bytes ? *policy.projected_resident_bytes
                                              : std::vector<u64>{});
    // The placement session is optional, and when absent its key is omitted instead of written as
    // null.
    if (policy.resident_placement_session) {
        w.text(",\n      \"resident_placement_session\": {\"decisions\": ");
        w.numbers(policy.resident_placement_session->decisions);
        w.text("}");
    }
    w.text("\n    }");
}

void write_binding(Writer& w, const Binding& binding) {
    w.text(R"({"name": )");
    w.string(binding.name);
    w.text(R"(, "dtype": )");
    w.string(binding.dtype);
    w.text(R"(, "shape": )");
    w.numbers(binding.shape);
    w.text(R"(, "slices": )");
    write_list(w, "      ", binding.slices, [&](const RegionSlice& s) {
        w.put(R"({{"tile": {}, "tile_address": {}, "file_offset": {}, "size": {}}})", s.tile,
              s.tile_address, s.file_offset, s.size);
    });
    w.text("}");
}

}  // namespace

void write_graph_json(const GraphDocument& document, std::ostream& out) {
    // Only logical-to-physical mappings that match the k740 mapping tile for tile can be written,
    // because the output records just "k740" and the tile count. An empty mapping, one longer than
    // the card, or any tile that differs stops here.
    const auto& mapping = document.topology.logical_to_physical;
    VEK_INVARIANT(!mapping.empty() && mapping.size() <= vek_exchange::K740_TILE_COUNT,
                  "graph JSON topology is not a k740 prefix");
    for (word t = 0; t < mapping.size(); ++t) {
        VEK_INVARIANT(mapping[t] == vek_exchange::k740_logical_to_physical(static_cast<u16>(t)),
                      "graph JSON topology is not a k740 prefix");
    }

    Writer w(out);
    // The format name and version come first so that a reader can reject an unknown document
    // before it parses the rest.
    w.put("{{\n  \"format\": \"{}\",\n  \"version\": {},\n", GRAPH_JSON_FORMAT, GRAPH_JSON_VERSION);
    w.put("  \"topology\": {{\"mapping\": \"k740\", \"tiles\": {}}},\n", mapping.size());
    w.text("  \"template_regions\": ");
    write_list(w, "  ", document.template_regions, [&](const StaticTemplateRegion& region) {
        w.text(R"({"name": )");
        w.string(region.name);
        w.text(R"(, "phase_instances": [)");
        bool first = true;
        for (const auto& range : region.phase_instances) {
            // Each phase-instance range is written as a two-element array [start, end], with
            // commas only between ranges.
            w.put("{}[{}, {}]", first ? "" : ", ", range.start, range.end);
            first = false;
        }
        w.text("]}");
    });

    const vek_runtime::ExecutableGraph& graph = document.graph;
    const Schedule& schedule = graph.schedule;
    w.put(",\n  \"graph\": {{\n    \"schedule\": {{\n      \"tile_count\": {},\n",
          schedule.tile_count);
    w.text("      \"layouts\": ");
    write_list(w, "      ", schedule.layouts, [&](const Layout& layout) {
        w.put(R"({{"tensor": {}, "tiles": )", layout.tensor);
        w.numbers(layout.tiles);
        w.put(R"(, "sharding": "{}", "alignment": {}}})",
              SHARDING_NAMES[static_cast<word>(layout.sharding)], layout.alignment);
    });
    // The table is built before any specialisation or phase is written, because the command
    // entries need the indices it assigns.
    const SpecializationTable table(schedule);
    w.text(",\n      \"specializations\": ");
    write_list(w, "      ", table.keys,
               [&](const SpecializationKey* key) { write_specialization(w, *key); });
    w.text(",\n      \"phases\": ");
    write_list(w, "      ", schedule.phases,
               [&](const Phase& phase) { write_phase(w, phase, table); });
    w.text(",\n      \"allocations\": ");
    write_list(w, "      ", schedule.allocations,
               [&](const Allocation& a) { write_allocation(w, a); });
    w.text(",\n      \"peak_sram\": ");
    write_list(w, "      ", schedule.peak_sram,
               [&](const auto& entry) { w.put("[{}, {}]", entry.first, entry.second); });
    w.text("\n    }");
    // The memory policy is optional, and when absent its key is left out.
    if (graph.memory_policy) {
        w.text(",\n    \"memory_policy\": ");
        write_memory_policy(w, *graph.memory_policy);
    }
    w.text(",\n    \"initial_buffers\": ");
    write_list(w, "    ", graph.initial_buffers, [&](const InitialBuffer& buffer) {
        w.put(R"({{"tile": {}, "address": {}, "words": )", buffer.tile, buffer.address);
        w.numbers(buffer.words);
        w.text("}");
    });
    // BINDING_GROUPS and BINDING_MEMBERS are parallel tables: entry g names the JSON key and gives
    // the pointer-to-member of the graph's binding list written under it, so the two tables must
    // list groups in the same order.
    for (word g = 0; g < BINDING_GROUPS.size(); ++g) {
        w.put(",\n    \"{}\": ", BINDING_GROUPS[g]);
        write_list(w, "    ", graph.*BINDING_MEMBERS[g],
                   [&](const Binding& binding) { write_binding(w, binding); });
    }
    w.text("\n  }\n}\n");
    // Hands the last partial buffer to the stream; without this the tail of the document would be
    // lost.
    w.flush();
}

// Takes the model by value so its graph and topology can be moved into the document. The template
// region is computed first, while `model` is still whole.
GraphDocument model_graph_document(vek_models::SiglipModel model) {
    GraphDocument document;
    document.template_regions = {vek_models::layer_template_region(model)};
    document.graph = std::move(model.graph);
    document.topology = std::move(model.topology);
    return document;
}

}  // namespace vekc
