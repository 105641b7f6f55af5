/*
 * Loads a placed tile's plans, template data, run tables and generated code into a TileEmulator,
 * runs it, and compares the recorded events with the trace the tile's lowering predicts. The
 * lowering's trace is repeated once per invocation. Every mismatch, missing event, extra event or
 * run failure is reported against the lowered step it falls on. verify_placed_program checks each
 * tile this way in parallel.
 */
#include "vek/runtime/emulation/placed_verification.hpp"

#include <fmt/format.h>

#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::emulation {

namespace sc = static_codegen;

// Plans, template data and run tables are written before the code, because load_program refuses
// any code word that lands on an already written word.
std::expected<u32, RuntimeError> load_placed_tile(TileEmulator& emulator, const PlacedTile& tile) {
    for (const auto& program : tile.static_area.plan_programs) {
        emulator.add_plan(program.address, program.words);
    }
    for (const auto& plan : tile.static_area.templates) {
        VEK_TRY(emulator.add_template_data(plan));
    }
    for (const auto& run : tile.static_area.runs) {
        emulator.add_run_table(run);
    }
    VEK_TRY_ASSIGN(const auto layout,
                   sc::GeneratedCodeLayout::create(tile.code, tile.placement.generated));
    // Each code object is placed through the segmented map built from the placement, and the
    // returned entry is the generated address of word 0.
    return emulator.load_program(tile.code, sc::GeneratedAddressMap::segmented(layout));
}

std::expected<EmulatedRun, RuntimeError> run_placed_tile(const PlacedTile& tile) {
    TileEmulator emulator(tile.symbols);
    VEK_TRY_ASSIGN(const u32 entry, load_placed_tile(emulator, tile));
    return emulator.run(entry);
}

std::expected<void, RuntimeError> verify_placed_tile(
    const PlacedTile& tile, const vek_compiler::LoweredTileProgram& program, u32 invocations) {
    std::vector<word> steps_once;
    // steps_once receives, for every event of one invocation, the index of the lowered step that
    // produced it.
    const auto once = lowered_trace(program, tile.static_area.plan_addresses, &steps_once);
    std::vector<EmulatedEvent> expected;
    expected.reserve(once.size() * invocations);
    for (u32 i = 0; i < invocations; ++i) {
        expected.insert(expected.end(), once.begin(), once.end());
    }
    // Where the event at `position` of the expected trace comes from.
    const auto where = [&](word position) {
        if (position >= expected.size()) {
            return fmt::format("tile {}, after the last step", tile.tile);
        }
        // With 5 events per invocation, position 12 reads as invocation 2 and names steps_once[2].
        return fmt::format("tile {}, invocation {}, step {}", tile.tile, position / once.size(),
                           steps_once[position % once.size()]);
    };

    TileEmulator emulator(tile.symbols);
    // A load failure comes before any event, so it is reported with only the tile, not with
    // `where`.
    auto entry = load_placed_tile(emulator, tile);
    if (!entry) {
        return std::unexpected(
            RuntimeError(fmt::format("tile {}: {}", tile.tile, entry.error().message)));
    }
    EmulatedRun run;
    // run_into keeps the events made before a failure, so a trace mismatch earlier than the
    // failure is reported in place of the run error.
    const auto ran = emulator.run_into(*entry, run);
    const auto actual = step_events(run, expected);
    for (word i = 0; i < actual.size(); ++i) {
        if (i >= expected.size() || !(actual[i] == expected[i])) {
            return std::unexpected(RuntimeError(
                fmt::format("{}: {} but expected {}", where(i), to_string(actual[i]),
                            i < expected.size() ? to_string(expected[i]) : "the end")));
        }
    }
    // The run error is reported only when every recorded event matched, at the position just past
    // them.
    if (!ran) {
        return std::unexpected(
            RuntimeError(fmt::format("{}: {}", where(actual.size()), ran.error().message)));
    }
    if (actual.size() < expected.size()) {
        return std::unexpected(
            RuntimeError(fmt::format("{}: the end but expected {}", where(actual.size()),
                                     to_string(expected[actual.size()]))));
    }
    return {};
}

std::expected<word, RuntimeError> verify_placed_program(const PlacedProgram& placed,
                                                        u32 invocations, std::size_t threads) {
    VEK_TRY(vek::parallel_map(
        placed.tiles.size(), threads, [&](word i) -> std::expected<bool, RuntimeError> {
            const PlacedTile& tile = placed.tiles[i];
            VEK_TRY(verify_placed_tile(tile, placed.programs.at(tile.tile), invocations));
            return true;
        }));
    // Reached only when every tile verified.
    return placed.tiles.size();
}

}  // namespace vek_runtime::emulation
