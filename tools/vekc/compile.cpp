/*
 * Runs one compile from start to finish. It loads a graph from JSON or builds the built-in model,
 * places and emits it, can verify it in the emulator, then computes the allocator memory profile
 * and per-tile peak memory. If an output folder is given it writes the artefacts, and it always
 * returns the summary text. A Summary collects stage timings and counts along the way, taken from
 * the schedule, the placement and a captured log event. EventCapture holds the process-wide log
 * sink for the whole call, and Progress rewrites a single stderr status line.
 */
#include "compile.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "artefacts.hpp"
#include "files.hpp"
#include "graph_json.hpp"
#include "memory_html.hpp"
#include "memory_report.hpp"
#include "profile_trace.hpp"
#include "summary.hpp"
#include "vek/runtime/emulation/placed_verification.hpp"
#include "vek/runtime/memory_profile.hpp"
#include "vek/runtime/placement_road.hpp"
#include "vek/runtime/profile_buffers.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vekc {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, as a fraction.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Structured events go to stderr when asked for; lowering's exchange summary is kept for the
// compile summary either way. The sink is process-wide, so it is restored on every exit.
class EventCapture {
  public:
    // With "off" nothing is forwarded, but the sink is still installed at Info so the exchange
    // event is captured; "debug" lowers the threshold, and any other level acts as info.
    explicit EventCapture(const std::string& level) {
        const bool shown = level != "off";
        vek::log::Sink forward = shown ? vek::log::stderr_sink() : vek::log::Sink{};
        const auto minimum = level == "debug" ? vek::log::Level::Debug : vek::log::Level::Info;
        vek::log::set_sink(
            [this, forward, minimum](const vek::log::Event& event) {
                if (forward && event.level >= minimum) {
                    forward(event);
                }
                // Each matching event replaces the one before, so the summary sees the last one
                // logged; it is stored under mutex_, the same lock exchange() takes.
                if (event.message == "lowered exchange schedule") {
                    const std::lock_guard lock(mutex_);
                    exchange_ = event;
                }
            },
            shown ? minimum : vek::log::Level::Info);
    }
    // Clears the sink on every exit path; copies are deleted because the installed lambda captures
    // `this`.
    ~EventCapture() { vek::log::set_sink(nullptr); }
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    std::optional<vek::log::Event> exchange() const {
        const std::lock_guard lock(mutex_);
        return exchange_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<vek::log::Event> exchange_;
};

class Progress {
  public:
    explicit Progress(bool shown) : shown_(shown) {}
    // "\r\033[K" returns to the start of the line and erases it, so each stage overwrites the last
    // without a newline; the flush makes the partial line appear.
    void stage(std::string_view name) const {
        if (shown_) {
            std::fprintf(stderr, "\r\033[Kvekc: %.*s...", static_cast<int>(name.size()),
                         name.data());
            std::fflush(stderr);
        }
    }
    // Erases the status line when compile returns, whether it succeeded or failed.
    ~Progress() {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
        }
    }

  private:
    bool shown_;
};

// Gives nullopt when there is no event or no such field; otherwise parses the field's text as a
// decimal number with stoull, which throws on text that is not a number.
std::optional<vek::u64> event_number(const std::optional<vek::log::Event>& event,
                                     std::string_view key) {
    if (!event) {
        return std::nullopt;
    }
    const std::string* value = event->field(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::stoull(*value);
}

std::string granularity_name(vek_package::ProfileGranularity granularity) {
    switch (granularity) {
        case vek_package::ProfileGranularity::Graph:
            return "graph";
        case vek_package::ProfileGranularity::Region:
            return "region";
        case vek_package::ProfileGranularity::Phase:
            return "phase";
        case vek_package::ProfileGranularity::Step:
            return "step";
    }
    // Reached only for a value outside the four listed.
    return "?";
}

// Also fills `input` with what was compiled, for the summary: the file path, or a description of
// the built-in model's size.
std::expected<GraphDocument, std::string> load(const CompileOptions& options, std::string& input) {
    if (options.input) {
        input = options.input->string();
        VEK_TRY_ASSIGN(const std::string text, read_file(*options.input));
        auto document = read_graph_json(text);
        if (!document) {
            return std::unexpected(fmt::format("{}: {}", input, document.error()));
        }
        return document;
    }
    const auto& m = options.model;
    input = fmt::format("the built-in model ({} layers, {} tokens, hidden {}, {} tiles)", m.layers,
                        m.tokens, m.hidden, m.tiles);
    auto built = vek_models::build_siglip_model(options.model, options.threads);
    if (!built) {
        return std::unexpected(built.error());
    }
    return model_graph_document(std::move(*built));
}

void count_schedule(const vek_compiler::Schedule& schedule, Summary& s) {
    s.tiles = schedule.tile_count;
    s.phases = schedule.phases.size();
    // Every phase is either an exchange phase, which adds its transfers, or a compute phase, which
    // adds its kernel commands.
    for (const auto& phase : schedule.phases) {
        if (const auto* exchange = std::get_if<vek_compiler::ExchangePhase>(&phase)) {
            ++s.exchange_phases;
            s.transfers += exchange->transfers.size();
        } else {
            s.kernel_commands += std::get<vek_compiler::ComputePhase>(phase).commands.size();
        }
    }
    s.allocations = schedule.allocations.size();
}

void count_placement(const vek_runtime::PlacedProgram& placed, Summary& s) {
    std::vector<vek::u64> code, statics;
    for (const auto& tile : placed.tiles) {
        code.push_back(tile.code.bytes.size());
        // The static area size is measured from STATIC_AREA_BASE to the area's end; a tile counts
        // as templated when it has at least one template.
        statics.push_back(tile.static_area.end - vek_runtime::static_codegen::STATIC_AREA_BASE);
        s.templates += tile.static_area.templates.size();
        s.templated_tiles += tile.static_area.templates.empty() ? 0 : 1;
        s.compact_runs += tile.static_area.runs.size();
    }
    s.code_bytes = spread(std::move(code));
    s.static_area_bytes = spread(std::move(statics));
    s.runtime_end = placed.runtime_end;
    s.rounds = placed.rounds;
    s.normalized_allocations = placed.normalized_allocations;
    s.moved_allocations = placed.moved_allocations;
    if (placed.host_phases) {
        // Slots 0, 1 and 2 hold the weight, input and output host phase counts.
        s.host_phases[0] = placed.host_phases->weights.phases.size();
        s.host_phases[1] = placed.host_phases->inputs.phases.size();
        s.host_phases[2] = placed.host_phases->outputs.phases.size();
    }
    if (placed.samples) {
        s.profiled_tiles = vek_runtime::sampled_programs(*placed.samples, placed.programs).size();
    }
}

// getrusage reports ru_maxrss in kilobytes on Linux, hence the factor of 1024.
vek::u64 peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<vek::u64>(usage.ru_maxrss) * 1024;
}

}  // namespace

std::expected<std::string, CompileFailure> compile(const CompileOptions& options) {
    const auto start = Clock::now();
    // Created first so the sink is in place before loading and placement log anything.
    EventCapture events(options.log_level);
    const Progress progress(options.progress);
    Summary summary;
    summary.profile = granularity_name(options.profile);

    progress.stage(options.input ? "reading the graph" : "building the model");
    auto stage_start = Clock::now();
    // A load error returns at once, and its string becomes a CompileFailure through the
    // constructor that takes a string.
    VEK_TRY_ASSIGN(GraphDocument document, load(options, summary.input));
    summary.stages.emplace_back(options.input ? "read graph" : "build model",
                                seconds_since(stage_start));
    auto& graph = document.graph;

    progress.stage("placing and emitting");
    vek_runtime::PlacementRoadOptions road;
    road.template_regions = document.template_regions;
    road.cyclic_templates = options.cyclic;
    road.invocations = options.invocations;
    road.threads = options.threads;
    road.host_phases = true;
    road.profile = options.profile;
    stage_start = Clock::now();
    auto placed = vek_runtime::place_and_emit(graph, document.topology, road);
    if (!placed) {
        CompileFailure failure(placed.error().message);
        if (placed.error().memory) {
            // Only a failure that carries memory details gets the extra notes, built with the
            // output path.
            failure.notes = report_memory_failure(graph, *placed.error().memory, options.output);
        }
        return std::unexpected(std::move(failure));
    }
    summary.stages.emplace_back("placement road", seconds_since(stage_start));
    const auto& t = placed->timings;
    // The placement's sub-timings arrive in milliseconds and are turned into seconds; the indented
    // names list them under "placement road".
    for (const auto& [name, ms] : {std::pair{"  normalisation", t.normalization_ms},
                                   {"  lowering", t.lowering_ms},
                                   {"  static layout", t.static_layout_ms},
                                   {"  emission", t.emission_ms},
                                   {"  compaction", t.compaction_ms},
                                   {"  code packing", t.packing_ms},
                                   {"  relocation", t.relocation_ms},
                                   {"  checks", t.checks_ms}}) {
        summary.stages.emplace_back(name, ms / 1000);
    }
    count_schedule(graph.schedule, summary);
    count_placement(*placed, summary);
    const auto exchange = events.exchange();
    // Stays nullopt when lowering logged no exchange event or the field is missing.
    summary.exchange_launches = event_number(exchange, "launches");
    summary.phase_cache_hits = event_number(exchange, "phase_cache_hits");
    summary.phase_cache_misses = event_number(exchange, "phase_cache_misses");

    std::optional<vek::word> verified;
    if (options.verify) {
        progress.stage("verifying");
        stage_start = Clock::now();
        auto checked = vek_runtime::emulation::verify_placed_program(*placed, options.invocations,
                                                                     options.threads);
        if (!checked) {
            return std::unexpected(fmt::format("verification failed: {}", checked.error().message));
        }
        // Holds the count that verification returns, printed as "verified N tiles" at the end.
        verified = *checked;
        summary.stages.emplace_back("verification", seconds_since(stage_start));
    }

    // From here on only the placed code, the static areas and (for a sampled build's profile
    // layout) the lowering are read: the kernel constraints go before the memory profile comes.
    placed->constraints = {};
    // A sampled build keeps its programs, because the profile layout below reads placed->programs.
    if (!placed->samples) {
        vek::parallel_release(placed->programs, options.threads);
    }

    progress.stage("memory profile");
    stage_start = Clock::now();
    auto profile = vek_runtime::allocator_memory_profile(graph, options.threads);
    if (!profile) {
        return std::unexpected(profile.error().message);
    }
    std::vector<vek::u64> peaks;
    // Widens each tile's u32 peak to u64 for the summary.
    for (vek::u32 peak : vek_models::peak_tile_memory(graph.schedule, options.threads)) {
        peaks.push_back(peak);
    }
    summary.peak_sram_bytes = spread(std::move(peaks));
    summary.stages.emplace_back("memory profile", seconds_since(stage_start));

    // Set before the artefacts are written, so summary.json and timings.json carry these values;
    // both are set again afterwards for the text summary.
    summary.total_seconds = seconds_since(start);
    summary.peak_rss_bytes = peak_rss_bytes();
    if (options.output) {
        progress.stage("writing artefacts");
        stage_start = Clock::now();
        std::vector<ArtefactFile> extra{
            {"summary.json", summary_json(summary)},
            {"timings.json", timings_json(summary)},
            {"memory.html", memory_html(*profile, memory_map_bands(*placed), "vekc memory map")}};
        // profile-layout.json gets empty text and a writer callback, so its content is produced
        // only while the artefacts are being written.
        if (placed->samples) {
            // A step profile of the full card has millions of steps: they are built a batch of
            // tiles at a time, in parallel, and written as they come.
            auto sampled = vek_runtime::sampled_programs(*placed->samples, placed->programs);
            extra.push_back(
                {"profile-layout.json", "",
                 [&,
                  sampled = std::move(sampled)](const std::function<void(std::string_view)>& sink) {
                     constexpr vek::word BATCH = 64;
                     const vek_runtime::ProfileScheduleIndex steps_index(graph.schedule);
                     std::vector<std::string> batch;
                     vek::word batch_start = 0;
                     write_profile_layout_json(
                         0, sampled.size(),
                         [&](vek::word i) {
                             // The writer asks for tiles in increasing order; when i passes the
                             // current batch a new one is built. For example, with 100 sampled
                             // tiles, i = 64 starts a batch at 64 of min(64, 36) = 36 tiles.
                             if (i == 0 || i >= batch_start + batch.size()) {
                                 batch_start = i;
                                 const vek::word count = std::min(BATCH, sampled.size() - i);
                                 batch = std::move(*vek::parallel_map(
                                     count, options.threads,
                                     [&](vek::word k) -> std::expected<std::string, std::string> {
                                         return profile_tile_layout_json(
                                             vek_runtime::profile_tile_layout(
                                                 *placed->samples, graph, document.topology,
                                                 placed->programs[sampled[i + k]], i + k,
                                                 &steps_index));
                                     }));
                             }
                             // Moves the entry out, so each index can be fetched only once.
                             return std::move(batch[i - batch_start]);
                         },
                         sink);
                 }});
        }
        VEK_TRY(write_artefacts(*options.output, *placed, graph, *profile, extra));
        summary.stages.emplace_back("artefacts", seconds_since(stage_start));
    }
    // Measured again so the text summary includes the time spent writing artefacts.
    summary.total_seconds = seconds_since(start);
    summary.peak_rss_bytes = peak_rss_bytes();
    std::string text = summary_text(summary);
    if (verified) {
        text += fmt::format("verified {} tiles\n", *verified);
    }
    return text;
}

}  // namespace vekc
