// The whole compile of vekc (model, placement road, memory profile; no artefacts written) next to
// a yardstick measured in the same run: std::sort of one 16-byte key (tile, address, allocation
// index) per allocation of the model. The ratio compile / yardstick says how far the compile is
// from the cost of merely ordering its data, whatever the machine.
//
// Every measurement runs in a child process of its own, so that each reports its own peak
// resident memory and none inherits another's heap or thread pool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "compile.hpp"
#include "vek/models/siglip_model.hpp"

namespace {

using namespace vek;

struct Measurement {
    double seconds = 0;
    double peak_gib = 0;
    double allocations = 0;
    bool ok = false;
};

double peak_gib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);
}

template <typename Work>
Measurement in_child(Work work) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Measurement m = work();
        m.peak_gib = peak_gib();
        [[maybe_unused]] auto written = write(fds[1], &m, sizeof m);
        _exit(m.ok ? 0 : 1);
    }
    close(fds[1]);
    Measurement m;
    if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
        m.ok = false;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

// Sizes derived for the card and layer count, as vekc derives them without size options.
vek_models::SiglipConfig config_for(u16 tiles, u32 layers) {
    vek_models::SiglipConfig requested;
    requested.tiles = tiles;
    requested.layers = layers;
    auto fitted = vek_models::fit_siglip_config(requested);
    if (!fitted) {
        std::fprintf(stderr, "%s\n", fitted.error().c_str());
        return requested;
    }
    return *fitted;
}

Measurement yardstick(const vek_models::SiglipConfig& config) {
    return in_child([&] {
        Measurement m;
        auto model = vek_models::build_siglip_model(config);
        if (!model) {
            std::fprintf(stderr, "%s\n", model.error().c_str());
            return m;
        }
        struct Key {
            u32 tile;
            u32 address;
            u64 index;
            bool operator<(const Key& o) const {
                return std::tie(tile, address, index) < std::tie(o.tile, o.address, o.index);
            }
        };
        static_assert(sizeof(Key) == 16);
        const auto allocations = model->graph.schedule.allocations.values();
        std::vector<Key> keys;
        keys.reserve(allocations.size());
        // Reversed, so that the sort has work to do whatever order the model builds in.
        for (u64 i = allocations.size(); i-- > 0;) {
            keys.push_back({allocations[i].tile, allocations[i].address, i});
        }
        const auto start = std::chrono::steady_clock::now();
        std::sort(keys.begin(), keys.end());
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(keys.data());
        m.allocations = static_cast<double>(keys.size());
        m.ok = true;
        return m;
    });
}

Measurement compile(const vek_models::SiglipConfig& config, std::size_t threads) {
    return in_child([&] {
        Measurement m;
        vekc::CompileOptions options;
        options.model = config;
        options.threads = threads;
        const auto start = std::chrono::steady_clock::now();
        auto summary = vekc::compile(options);
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!summary) {
            std::fprintf(stderr, "%s\n", summary.error().message.c_str());
            return m;
        }
        m.ok = true;
        return m;
    });
}

// Arguments: threads, layers, tiles.
void BM_EndToEnd(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto config =
        config_for(static_cast<u16>(state.range(2)), static_cast<u32>(state.range(1)));
    for (auto _ : state) {
        const Measurement stick = yardstick(config);
        const Measurement run = compile(config, threads);
        if (!stick.ok || !run.ok) {
            state.SkipWithError("the model or its compile failed (see stderr)");
            return;
        }
        state.SetIterationTime(run.seconds);
        state.counters["compile_s"] = run.seconds;
        state.counters["yardstick_s"] = stick.seconds;
        state.counters["ratio"] = run.seconds / stick.seconds;
        state.counters["peak_GiB"] = run.peak_gib;
        state.counters["allocations"] = stick.allocations;
    }
}
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"threads", "layers", "tiles"})
    ->Args({2, 27, 1472})
    ->Args({1, 27, 1472})
    ->Args({2, 9, 1472})
    ->Args({2, 27, 368})
    ->Args({2, 1, 16})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
