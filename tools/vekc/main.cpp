// vekc: compiles the built-in vision-encoder model (or, later, a graph given as JSON) and prints a
// summary of the road it took.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "summary.hpp"
#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/support/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    vek_models::SiglipConfig model;
    std::size_t threads = 0;
    std::string log_level = "off";
};

struct Stage {
    std::string name;
    double seconds;
};

class StageTimer {
  public:
    template <class F>
    auto run(std::string name, F&& f) {
        const auto start = Clock::now();
        auto result = std::forward<F>(f)();
        stages_.push_back(
            {std::move(name), std::chrono::duration<double>(Clock::now() - start).count()});
        return result;
    }
    const std::vector<Stage>& stages() const { return stages_; }

  private:
    std::vector<Stage> stages_;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "vekc: error: %s\n", message.c_str());
    return 1;
}

int compile(const Options& options) {
    if (options.log_level != "off") {
        vek::log::set_sink(vek::log::stderr_sink(), options.log_level == "debug"
                                                        ? vek::log::Level::Debug
                                                        : vek::log::Level::Info);
    }
    // The exchange summary comes from lowering's own event.
    std::vector<vek::log::Event> exchange_events;
    if (options.log_level == "off") {
        vek::log::set_sink(
            [&](const vek::log::Event& e) {
                if (e.message == "lowered exchange schedule") {
                    exchange_events.push_back(e);
                }
            },
            vek::log::Level::Info);
    }

    StageTimer timer;
    auto model =
        timer.run("build model", [&] { return vek_models::build_siglip_model(options.model); });
    if (!model) {
        return fail(model.error());
    }
    const auto& schedule = model->graph.schedule;
    auto valid =
        timer.run("validate", [&] { return vek_compiler::validate_allocations(schedule); });
    if (!valid) {
        return fail(valid.error().to_string());
    }
    auto programs = timer.run("lower", [&] {
        return vek_compiler::lower_tile_programs_for_codegen(schedule, model->topology,
                                                             options.threads);
    });
    if (!programs) {
        return fail(programs.error().to_string());
    }
    auto constraints = timer.run("kernel constraints", [&] {
        return vek_compiler::resolve_memory_constraints(schedule, *programs);
    });
    if (!constraints) {
        return fail(constraints.error().to_string());
    }
    vek::log::set_sink(nullptr);

    std::vector<vek::u64> peaks;
    for (vek::u32 p : vek_models::peak_tile_memory(schedule)) {
        peaks.push_back(p);
    }
    fmt::print("vekc: compiled the built-in model\n");
    fmt::print("  {:<26}{}\n", "tiles", schedule.tile_count);
    fmt::print("  {:<26}{} ({} exchange)\n", "phases", schedule.phases.size(),
               model->exchange_phases);
    fmt::print("  {:<26}{}\n", "allocations", schedule.allocations.size());
    fmt::print("  {:<26}{}\n", "kernel commands", model->commands);
    fmt::print("  {:<26}{}\n", "transfers", model->transfers);
    if (!exchange_events.empty()) {
        const auto& e = exchange_events.back();
        fmt::print("  {:<26}{}\n", "exchange launches", *e.field("launches"));
        fmt::print("  {:<26}{} hits / {} misses\n", "phase cache", *e.field("phase_cache_hits"),
                   *e.field("phase_cache_misses"));
    }
    fmt::print("  {:<26}{} accesses, {} classes, {} separations\n", "kernel constraints",
               constraints->accesses.size(), constraints->classes.size(),
               constraints->separations.size());
    fmt::print("  {:<26}{}\n", "peak SRAM bytes per tile", vekc::min_median_max(peaks));
    fmt::print("  stages (seconds):\n");
    double total = 0;
    for (const Stage& s : timer.stages()) {
        fmt::print("    {:<24}{:.3f}\n", s.name, s.seconds);
        total += s.seconds;
    }
    fmt::print("    {:<24}{:.3f}\n", "total", total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vekc: the vek compiler driver"};
    app.require_subcommand(1);
    Options options;
    CLI::App* compile_command = app.add_subcommand("compile", "compile the built-in model");
    auto& m = options.model;
    compile_command->add_option("--layers", m.layers, "encoder layers")->capture_default_str();
    compile_command->add_option("--tokens", m.tokens, "tokens")->capture_default_str();
    compile_command->add_option("--hidden", m.hidden, "hidden size")->capture_default_str();
    compile_command->add_option("--mlp", m.mlp, "MLP size")->capture_default_str();
    compile_command->add_option("--heads", m.heads, "attention heads")->capture_default_str();
    compile_command->add_option("--weight-bytes", m.weight_bytes, "bytes per weight (1 or 2)")
        ->capture_default_str();
    bool tiles_given = false;
    compile_command
        ->add_option_function<vek::u16>(
            "--tiles",
            [&](vek::u16 tiles) {
                tiles_given = true;
                m.tiles = tiles;
            },
            "tiles of the card (1..1472); fewer tiles shrink the model's sizes to fit")
        ->check(CLI::Range(1, 1472));
    compile_command->add_option("--threads", options.threads, "worker threads (0: all cores)")
        ->capture_default_str();
    compile_command->add_option("--log-level", options.log_level, "structured events on stderr")
        ->check(CLI::IsMember({"off", "info", "debug"}))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2; --help exits 0.
        return app.exit(e) == 0 ? 0 : 2;
    }

    if (tiles_given && m.tiles < 1472) {
        // Small cards: sizes shrink with the tile count unless given explicitly.
        const vek_models::SiglipConfig defaults;
        vek_models::SiglipConfig small = vek_models::small_config(m.tiles, m.layers);
        if (m.tokens != defaults.tokens)
            small.tokens = m.tokens;
        if (m.hidden != defaults.hidden)
            small.hidden = m.hidden;
        if (m.mlp != defaults.mlp)
            small.mlp = m.mlp;
        if (m.heads != defaults.heads)
            small.heads = m.heads;
        small.weight_bytes = m.weight_bytes;
        m = small;
    }
    return compile(options);
}
