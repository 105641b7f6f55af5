// Emits every tile's program of the built-in default model: templates over the layers, compact
// runs outside them, plan addresses from the static-area layout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/runtime/static_codegen/program_emission.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/runtime/static_codegen/template_planning.hpp"

namespace {

namespace sc = vek_runtime::static_codegen;
using namespace vek;
using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock since start.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Symbols at made-up addresses inside a support interval; emission only needs them to exist.
sc::RuntimeSymbols runtime_symbols(const std::vector<vek_compiler::LoweredTileProgram>& programs) {
    // The symbols cover the kernels the lowered programs use, mapped from 0xE0000.
    return sc::runtime_symbol_map(0xE0000, 0x10, sc::kernel_symbols(programs));
}

// The model is built and lowered once outside the loop; each iteration lays out, plans and emits
// every tile's program in turn.
void BM_EmitDefaultModel(benchmark::State& state) {
    auto model = vek_models::build_siglip_model(vek_models::SiglipConfig{});
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    auto start = Clock::now();
    auto programs =
        vek_compiler::lower_tile_programs_for_codegen(model->graph.schedule, model->topology);
    const double lower = seconds_since(start);
    if (!programs) {
        state.SkipWithError(programs.error().to_string().c_str());
        return;
    }
    const auto symbols = runtime_symbols(*programs);
    const sc::StaticTemplateRegion region = vek_models::layer_template_region(*model);
    // The layers are the phase instances of the single template region, passed to run planning.
    const std::vector<sc::PhaseRange>& layers = region.phase_instances;
    const std::vector<sc::StaticTemplateRegion> regions{region};
    std::vector<u64> code_bytes;
    for (auto _ : state) {
        code_bytes.clear();
        for (const auto& program : *programs) {
            auto area = sc::layout_static_plan_programs(program, regions);
            // A layout failure is carried into planned, so one check covers both steps, and area
            // is read below only after that check passes; template planning starts at the layout's
            // data cursor.
            auto planned = area ? sc::plan_static_templates(
                                      program, area->plan_addresses, area->plan_rows,
                                      area->plan_patches, regions, nullptr, area->data_cursor, true)
                                : std::unexpected(area.error());
            if (!planned) {
                state.SkipWithError(planned.error().message.c_str());
                return;
            }
            // Runs start at the cursor left after the template plans.
            auto runs = sc::plan_exchange_compute_runs(program, area->plan_addresses,
                                                       planned->cursor, true, layers);
            if (!runs) {
                state.SkipWithError(runs.error().message.c_str());
                return;
            }
            // Generated code is mapped contiguously from 0x90000, with no host code.
            auto code =
                sc::emit(program, symbols, area->plan_addresses, runs->runs, planned->plans,
                         sc::HostCode{}, nullptr, sc::GeneratedAddressMap::contiguous(0x90000), 1);
            if (!code) {
                state.SkipWithError(code.error().message.c_str());
                return;
            }
            code_bytes.push_back(code->bytes.size());
        }
    }
    // code_bytes holds the last iteration's sizes, one per tile, sorted for minimum, median and
    // maximum.
    std::ranges::sort(code_bytes);
    state.counters["lower_s"] = lower;
    state.counters["tiles"] = static_cast<double>(code_bytes.size());
    state.counters["code_bytes_min"] = static_cast<double>(code_bytes.front());
    state.counters["code_bytes_median"] = static_cast<double>(code_bytes[code_bytes.size() / 2]);
    state.counters["code_bytes_max"] = static_cast<double>(code_bytes.back());
}
// A single iteration, so the code sizes come from one pass.
BENCHMARK(BM_EmitDefaultModel)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
