// vekc: compiles the built-in vision-encoder model, or a graph given as JSON, through the whole
// road to placed tile code, and turns profiled runs into traces.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "compile.hpp"
#include "disasm.hpp"
#include "files.hpp"
#include "graph_json.hpp"
#include "profile_trace.hpp"
#include "vek/models/siglip_model.hpp"

namespace {

// Prints the message on stderr with the tool's prefix and returns 1, so each failing step can
// `return fail(...)` as the process exit status; usage errors exit 2 instead, through the parse
// handler in main.
int fail(const std::string& message) {
    std::fprintf(stderr, "vekc: error: %s\n", message.c_str());
    return 1;
}

// Model options are added to both compile and dump-model, and each subcommand owns a separate
// instance, so each fills its own config.
struct ModelOptions {
    vek_models::SiglipConfig config;
    // Any option given: they apply to the built-in model only.
    std::vector<CLI::Option*> options;
    // The four size options are kept by name because resolved() must tell sizes given on the
    // command line from sizes that still hold defaults and are to be derived.
    CLI::Option* tokens = nullptr;
    CLI::Option* hidden = nullptr;
    CLI::Option* mlp = nullptr;
    CLI::Option* heads = nullptr;

    // Each option is bound directly to a field of `config`, so parsing fills the config in place.
    // capture_default_str lets --help show the defaults. --tiles is range-checked during parsing,
    // from MIN_SIGLIP_TILES up to 1472.
    void add_to(CLI::App& command) {
        auto& m = config;
        tokens = command.add_option("--tokens", m.tokens, "tokens")->capture_default_str();
        hidden = command.add_option("--hidden", m.hidden, "hidden size")->capture_default_str();
        mlp = command.add_option("--mlp", m.mlp, "MLP size")->capture_default_str();
        heads = command.add_option("--heads", m.heads, "attention heads")->capture_default_str();
        options = {
            command.add_option("--layers", m.layers, "encoder layers")->capture_default_str(),
            tokens,
            hidden,
            mlp,
            heads,
            command.add_option("--weight-bytes", m.weight_bytes, "bytes per weight (1 or 2)")
                ->capture_default_str(),
            command
                .add_option("--tiles", m.tiles,
                            "tiles of the card; sizes not given shrink to fit the tiles and "
                            "layers")
                ->capture_default_str()
                ->check(CLI::Range(unsigned{vek_models::MIN_SIGLIP_TILES}, 1472u)),
            command.add_flag("--fuse-residual", m.fuse_residual_adds,
                             "defer each layer's last residual add into the next LayerNorm"),
        };
    }
    // Checks occurrence counts, not values, so an option given with exactly its default still
    // counts as given; main relies on this to reject model options next to a JSON graph.
    bool any_given() const {
        for (const CLI::Option* option : options) {
            if (option->count() > 0) {
                return true;
            }
        }
        return false;
    }
    // Sizes not given are derived to fit the card and the layer count.
    std::expected<vek_models::SiglipConfig, std::string> resolved() const {
        // Each flag tells the fitting code whether that size was given explicitly. A configuration
        // that cannot fit comes back as an error string for fail().
        return vek_models::fit_siglip_config(config, {.tokens = tokens->count() > 0,
                                                      .hidden = hidden->count() > 0,
                                                      .mlp = mlp->count() > 0,
                                                      .heads = heads->count() > 0});
    }
};

// Resolves the configuration, builds the model and renders the whole JSON into memory before it
// writes anything. A failure at any stage therefore leaves no partial output file, and the write
// itself goes through write_file_atomically.
int dump_model(const ModelOptions& model, const std::filesystem::path& output) {
    auto config = model.resolved();
    if (!config) {
        return fail(config.error());
    }
    auto built = vek_models::build_siglip_model(*config);
    if (!built) {
        return fail(built.error());
    }
    // model_graph_document takes the built model by value, so moving it avoids copying the graph.
    const vekc::GraphDocument document = vekc::model_graph_document(std::move(*built));
    std::ostringstream text;
    vekc::write_graph_json(document, text);
    auto written = vekc::write_file_atomically(output, text.view());
    if (!written) {
        return fail(written.error());
    }
    return 0;
}

// clock_hz starts at zero, but the subcommand marks --clock-hz required and positive, so zero
// never reaches profile_trace from the command line.
struct TraceOptions {
    std::filesystem::path layout;
    std::filesystem::path samples;
    vek::u64 clock_hz = 0;
    std::filesystem::path output;
};

// Reads the layout and parses it, then reads the sample file, converts it to trace JSON and writes
// that file atomically. Only layout parse errors get the layout path as a prefix here; each step
// stops at its first error and exits 1.
int profile_trace(const TraceOptions& options) {
    auto layout_text = vekc::read_file(options.layout);
    if (!layout_text) {
        return fail(layout_text.error());
    }
    auto layout = vekc::read_profile_layout_json(*layout_text);
    if (!layout) {
        return fail(fmt::format("{}: {}", options.layout.string(), layout.error()));
    }
    auto samples = vekc::read_file(options.samples);
    if (!samples) {
        return fail(samples.error());
    }
    // Reinterprets the sample file's characters as bytes without copying; the span borrows
    // `samples`, which outlives the conversion call.
    const auto bytes =
        std::span(reinterpret_cast<const vek::u8*>(samples->data()), samples->size());
    auto trace = vekc::profile_trace_json(*layout, bytes, options.clock_hz);
    if (!trace) {
        return fail(trace.error());
    }
    auto written = vekc::write_file_atomically(options.output, *trace);
    if (!written) {
        return fail(written.error());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vekc: the vek compiler driver"};
    // Exactly one subcommand must be given, so after a successful parse exactly one subcommand
    // object tests true; the dispatch below relies on this.
    app.require_subcommand(1);
    app.set_version_flag("--version", "vekc " VEKC_VERSION);

    vekc::CompileOptions compile_options;
    ModelOptions compile_model;
    // The log level and profile are parsed as strings, checked against fixed sets, and mapped to
    // the compile options only after parsing.
    std::string log_level = "off";
    std::string profile = "graph";
    // Left empty when no positional graph is given, which selects the built-in model.
    std::optional<std::filesystem::path> graph_path;
    CLI::App* compile_command =
        app.add_subcommand("compile", "compile the built-in model or GRAPH.json to placed code");
    // The positional graph and the model options are declared as independent options, so their
    // conflict is checked by hand after parsing.
    compile_command->add_option("graph", graph_path, "a graph as JSON (docs/graph-json.md)");
    compile_model.add_to(*compile_command);
    compile_command
        ->add_option("--profile", profile,
                     "cycle samples per graph (none), phase or step; sampled builds write "
                     "profile-layout.json")
        ->check(CLI::IsMember({"graph", "phase", "step"}))
        ->capture_default_str();
    compile_command
        ->add_option("--invocations", compile_options.invocations,
                     "times the program runs per load")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    compile_command->add_flag("--cyclic", compile_options.cyclic,
                              "templates patch their records from the last instance back to the "
                              "first (always so with --invocations above 1)");
    compile_command
        ->add_option("--threads", compile_options.threads, "worker threads (0: all cores)")
        ->capture_default_str();
    compile_command->add_option("-o,--output", compile_options.output,
                                "write the artefacts into this folder (docs/artefacts.md)");
    compile_command->add_flag("--verify", compile_options.verify,
                              "run every tile's placed code in the emulator and check its kernel "
                              "calls and exchanges against the final lowering");
    compile_command->add_option("--log-level", log_level, "structured events on stderr")
        ->check(CLI::IsMember({"off", "info", "debug"}))
        ->capture_default_str();

    ModelOptions dump_options;
    std::filesystem::path dump_output;
    CLI::App* dump_command =
        app.add_subcommand("dump-model", "write the built-in model as a JSON graph");
    dump_options.add_to(*dump_command);
    dump_command->add_option("-o,--output", dump_output, "the JSON file to write")->required();

    TraceOptions trace_options;
    CLI::App* trace_command = app.add_subcommand(
        "profile-trace", "turn a profiled run's sample buffer into trace-event JSON");
    trace_command
        ->add_option("--layout", trace_options.layout, "profile-layout.json of the compile")
        ->required();
    trace_command->add_option("--samples", trace_options.samples, "the run's host result buffer")
        ->required();
    trace_command->add_option("--clock-hz", trace_options.clock_hz, "device clock frequency")
        ->required()
        ->check(CLI::PositiveNumber);
    trace_command->add_option("-o,--output", trace_options.output, "the trace JSON to write")
        ->required();

    vekc::DisasmOptions disasm_options;
    CLI::App* disasm_command =
        app.add_subcommand("disasm", "list a code or static area image, one line per word");
    disasm_command->add_option("file", disasm_options.file, "code/tile-NNNN.bin or an image")
        ->required();
    CLI::Option* base_option = disasm_command->add_option(
        "--base", disasm_options.base, "address of the file's first byte (default 0)");
    CLI::Option* placements_option = disasm_command->add_option(
        "--placements", disasm_options.placements,
        "code/placements.json: place the tile's objects and name addresses");
    CLI::Option* tile_option =
        disasm_command->add_option("--tile", disasm_options.tile, "the file's tile");
    // --placements and --tile need each other, and --base cannot be combined with --placements.
    placements_option->needs(tile_option);
    tile_option->needs(placements_option);
    base_option->excludes(placements_option);

    try {
        app.parse(argc, argv);
        // Thrown as a CLI ValidationError so that it goes through the same handler as other usage
        // errors, with usage output and exit status 2.
        if (graph_path && compile_model.any_given()) {
            throw CLI::ValidationError("model options",
                                       "apply to the built-in model only, not "
                                       "to a graph given as JSON");
        }
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2; --help and --version exit 0.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Compile is handled last, by falling through once the other three subcommands have been ruled
    // out.
    if (*dump_command) {
        return dump_model(dump_options, dump_output);
    }
    if (*trace_command) {
        return profile_trace(trace_options);
    }
    if (*disasm_command) {
        auto listing = vekc::disassemble_file(disasm_options);
        if (!listing) {
            return fail(listing.error());
        }
        // The disassembly goes to stdout as a single block; failures go through fail() to stderr.
        std::fputs(listing->c_str(), stdout);
        return 0;
    }
    // Any profile value other than "step" or "phase" maps to Graph; IsMember already limited it to
    // the three names.
    compile_options.log_level = log_level;
    compile_options.profile = profile == "step"    ? vek_package::ProfileGranularity::Step
                              : profile == "phase" ? vek_package::ProfileGranularity::Phase
                                                   : vek_package::ProfileGranularity::Graph;
    // Progress output is enabled only when stderr is a terminal, so redirected logs stay free of
    // it.
    compile_options.progress = isatty(STDERR_FILENO) == 1;
    // Exactly one input is set: the JSON graph when its path was given, otherwise the resolved
    // built-in model.
    if (graph_path) {
        compile_options.input = *graph_path;
    } else {
        auto config = compile_model.resolved();
        if (!config) {
            return fail(config.error());
        }
        compile_options.model = *config;
    }
    auto summary = vekc::compile(compile_options);
    if (!summary) {
        // The message goes out with the tool's prefix, then the notes are printed raw after it;
        // the status from fail() is kept so the exit is still 1.
        const int status = fail(summary.error().message);
        std::fputs(summary.error().notes.c_str(), stderr);
        return status;
    }
    // On success the compile summary is printed to stdout and the exit status is 0.
    std::fputs(summary->c_str(), stdout);
    return 0;
}
