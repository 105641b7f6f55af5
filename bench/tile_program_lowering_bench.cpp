// Lowering on all 1472 tiles of the k740 card: L identical layers, each an exchange phase (every
// tile sends 4 KiB to its neighbour, one tensor is multicast to 8 tiles, the same receive
// addresses in every layer) followed by a compute phase with two commands per tile.
#include <benchmark/benchmark.h>

#include <chrono>

#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"

namespace {

using namespace vek_compiler;
using vek_exchange::Topology;

constexpr u16 TILES = 1472;

// Each call makes a fresh `SpecializationKey` with `worker_count` 6 and returns the command as a
// shared immutable object. Inputs are taken in the given order.
std::shared_ptr<const KernelCommand> command(u16 tile, std::string op, word output,
                                             std::vector<word> inputs) {
    auto key = std::make_shared<SpecializationKey>();
    key->operation = std::move(op);
    key->worker_count = 6;
    KernelCommand c;
    c.tile = tile;
    for (word i : inputs) {
        c.inputs.push_back(TensorId{i});
    }
    c.specialization = std::move(key);
    c.output = TensorId{output};
    return std::make_shared<const KernelCommand>(std::move(c));
}

// Layer l owns 4 * TILES tensor numbers starting at base = 1 + 4 * TILES * l: activations, then
// gemm outputs, then gelu outputs, with the weight at base + 3 * TILES. For l = 1: base = 5889 and
// weight = 10305. Layer l fills phases 2l (exchange) and 2l + 1 (compute).
Schedule layered_schedule(word layers) {
    Schedule s;
    s.tile_count = TILES;
    auto push = [&](word tensor, u16 tile, u32 address, u32 size, word from, word until,
                    AllocationKind kind) {
        s.allocations.push(Allocation{TensorId{tensor}, tile, address, size, from, until, kind});
    };
    for (word l = 0; l < layers; ++l) {
        // Every allocation of the layer lives over [x, x + 2), which covers exactly its exchange
        // phase x and its compute phase x + 1.
        const word x = 2 * l;  // exchange phase
        const word base = 1 + l * 4 * TILES;
        const word weight = base + 3 * TILES;
        ExchangePhase exchange;
        ComputePhase compute{OpId{l}, {}};
        push(weight, 0, 0x70000, 1024, x, x + 2, AllocationKind::home());
        for (u16 t = 0; t < TILES; ++t) {
            const u16 next = static_cast<u16>((t + 1) % TILES);
            const word act = base + t;
            const word out = base + TILES + t;
            const word out2 = base + 2 * TILES + t;
            push(act, t, 0x60000, 4096, x, x + 2, AllocationKind::home());
            // The activation's staged copy on the next tile uses the same address, 0x50000, in
            // every layer.
            push(act, next, 0x50000, 4096, x, x + 2, AllocationKind::exchange_staging(x));
            // The outputs become live only at x + 1, since they are written in the compute phase.
            push(out, t, 0x61000, 4096, x + 1, x + 2, AllocationKind::home());
            push(out2, t, 0x62000, 4096, x + 1, x + 2, AllocationKind::home());
            exchange.transfers.push_back(Transfer{t, next, TensorId{act}, 4096, std::nullopt});
            // Adding TILES before subtracting 1 keeps the unsigned arithmetic from wrapping. Tile
            // 0 receives from tile 1471.
            const word received = base + (t + TILES - 1) % TILES;
            // Tiles 1 to 8 also read the weight that tile 0 multicasts to them.
            const std::vector<word> inputs = t >= 1 && t <= 8 ? std::vector<word>{received, weight}
                                                              : std::vector<word>{received};
            compute.commands.push_back(command(t, "gemm_f16", out, inputs));
            compute.commands.push_back(command(t, "gelu_f16", out2, {out}));
        }
        for (u16 t = 1; t <= 8; ++t) {
            push(weight, t, 0x51000, 1024, x, x + 2, AllocationKind::exchange_staging(x));
            exchange.transfers.push_back(Transfer{0, t, TensorId{weight}, 1024, std::nullopt});
        }
        // Exchange is pushed before compute, so that phase indices line up with x and x + 1.
        s.phases.emplace_back(std::move(exchange));
        s.phases.emplace_back(std::move(compute));
    }
    return s;
}

void BM_LowerTilePrograms(benchmark::State& state) {
    // The schedule is built outside the timed loop; `state.range(0)` is the layer count.
    const Schedule schedule = layered_schedule(static_cast<word>(state.range(0)));
    const Topology topology = Topology::k740();
    word misses = 0;
    for (auto _ : state) {
        // A new sink each iteration, so the event read below comes from this iteration's lowering.
        vek::log::CaptureSink sink(vek::log::Level::Info);
        auto programs = lower_tile_programs_for_codegen(schedule, topology, 2);
        if (!programs) {
            state.SkipWithError(programs.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(programs->data());
        // Timing pauses while the log event is read. `at(0)` throws if no "lowered exchange
        // schedule" event was logged, and `stoul` parses its `phase_cache_misses` field.
        state.PauseTiming();
        misses = std::stoul(
            *sink.events_with("lowered exchange schedule").at(0).field("phase_cache_misses"));
        state.ResumeTiming();
    }
    state.counters["layers"] = static_cast<double>(state.range(0));
    // The miss count is from the last iteration.
    state.counters["phase_cache_misses"] = static_cast<double>(misses);
}

// The parallel per-tile stage alone, on 1 and on 2 threads.
void BM_LowerTilesStage(benchmark::State& state) {
    const Schedule schedule = layered_schedule(24);
    // Preparation is untimed. `value()` throws `std::bad_expected_access` if it fails.
    const auto prepared = prepare_tile_program_lowering(schedule, Topology::k740()).value();
    const auto threads = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto programs = vek::parallel_map(TILES, threads, [&](std::size_t tile) {
            return prepared.lower(static_cast<u16>(tile), false);
        });
        // `DoNotOptimize` keeps the compiler from discarding the lowered programs.
        benchmark::DoNotOptimize(programs->data());
    }
    state.counters["threads"] = static_cast<double>(threads);
}

BENCHMARK(BM_LowerTilePrograms)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
// Real time, because the per-tile work is split across threads.
BENCHMARK(BM_LowerTilesStage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
