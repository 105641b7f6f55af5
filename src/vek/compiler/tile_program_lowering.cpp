/*
 * Turns a schedule into per-tile step lists in two stages. prepare_tile_program_lowering does the
 * shared work once: it validates tiles, builds or refreshes the allocation index, lowers every
 * exchange phase, and buckets compute commands and direct staging addresses by tile in phase
 * order. TileProgramLowering::lower then walks every phase for one tile, emitting one exchange
 * step per epoch and one compute command per kernel with resolved addresses, reading the bucketed
 * lists through cursors that depend on that phase order. lower_tile_programs_impl runs lower for
 * each tile in parallel over the one read-only preparation.
 */
#include "vek/compiler/tile_program_lowering.hpp"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "vek/exchange/instruction.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_compiler {

namespace {

using Clock = std::chrono::steady_clock;

// One cap serves both the phase count and the command count of each compute phase, since both are
// narrowed to u32 below.
constexpr word MAX_LOWERED_PHASES = ~u32{0};

// Truncates to whole milliseconds, so a stage shorter than one millisecond logs 0.
u64 whole_ms(Clock::duration d) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// A nine-word row for a tile with no part in an epoch; preparation builds it once and every such
// step shares the pointer.
ExchangeRow make_inactive_row() {
    return std::make_shared<const std::vector<u32>>(std::vector<u32>{
        vek_exchange::sans(0), 0x41800001u, vek_exchange::RETURN_WORD, 0, 0, 0, 0, 0, 0});
}

std::expected<TileProgramLowering, CompileError> prepare_tile_program_lowering(
    const Schedule& schedule, const vek_exchange::Topology& topology, std::size_t threads,
    std::optional<AllocationIndex> allocation_index) {
    // Three timestamps split the total into index, exchange and tile-bucketing stages for the log
    // event.
    const auto start = Clock::now();
    // Out-of-range tiles are rejected before anything is lowered.
    VEK_TRY(validate_phase_tiles(schedule));
    // Lowered steps keep phases and per-phase positions in 32 bits.
    if (schedule.phases.size() > MAX_LOWERED_PHASES) {
        return std::unexpected(
            CompileError::graph(fmt::format("schedule has {} phases; at most {} can be lowered",
                                            schedule.phases.size(), MAX_LOWERED_PHASES)));
    }
    // values() is the list the index points into; the invariant compares data pointer and size, so
    // a kept index must have been built over this very list.
    const auto allocations = schedule.allocations.values();
    VEK_INVARIANT(
        !allocation_index || (allocation_index->allocations().data() == allocations.data() &&
                              allocation_index->allocations().size() == allocations.size()),
        "allocation index built for another allocation list");
    // A kept index rereads addresses, so storage moved since it was built resolves to its new
    // place.
    if (allocation_index) {
        allocation_index->refresh_addresses(threads);
    }
    // The schedule is borrowed by pointer and must outlive the result; without a kept index a
    // fresh one is built over the allocations.
    TileProgramLowering out{.schedule = &schedule,
                            .allocation_index = allocation_index ? std::move(*allocation_index)
                                                                 : AllocationIndex(allocations),
                            .exchanges = {},
                            .exchange_by_phase = {},
                            .commands_by_tile = {},
                            .direct_staging_by_tile = {},
                            .inactive_row = nullptr};
    const auto index_done = Clock::now();

    // Exchange phases are lowered against the same index that compute addresses use, on up to
    // `threads` threads.
    VEK_TRY_ASSIGN(out.exchanges, lower_exchanges_with_checked_tiles(
                                      schedule, topology, out.allocation_index, false, threads));
    const auto exchange_done = Clock::now();

    const word phase_count = schedule.phases.size();
    // Maps each phase number to its position in exchanges; compute phases stay nullopt. Each
    // lowered epoch counts toward exchange_steps, which every tile program contains.
    out.exchange_by_phase.assign(phase_count, std::nullopt);
    for (word i = 0; i < out.exchanges.size(); ++i) {
        out.exchange_by_phase[out.exchanges[i].phase] = i;
        out.exchange_steps += out.exchanges[i].epochs.size();
    }
    out.commands_by_tile.resize(schedule.tile_count);
    // Millions of entries for the whole lowering: each tile's list is sized before it is filled.
    {
        // Counting pass: commands on tiles 1, 1 and 3 of a 4-tile schedule give per_tile {0, 2, 0,
        // 1}, so each list reserves its exact final size.
        std::vector<word> per_tile(schedule.tile_count, 0);
        for (const Phase& phase : schedule.phases) {
            if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
                for (const auto& command : compute->commands) {
                    ++per_tile[command->tile];
                }
            }
        }
        for (u16 t = 0; t < schedule.tile_count; ++t) {
            out.commands_by_tile[t].reserve(per_tile[t]);
        }
    }
    out.direct_staging_by_tile.resize(schedule.tile_count);
    word commands = 0;
    word direct_staging = 0;
    // counters[t] numbers tile t's commands within the current compute phase and is reset at each
    // one.
    std::vector<word> counters(schedule.tile_count, 0);
    for (word p = 0; p < phase_count; ++p) {
        if (const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p])) {
            for (const Transfer& t : exchange->transfers) {
                // Only transfers with a staging address are recorded, under the destination tile,
                // in increasing phase order, which lower's cursor depends on.
                if (t.staging_address) {
                    out.direct_staging_by_tile[t.destination_tile].push_back(
                        {p, t.tensor, *t.staging_address});
                    ++direct_staging;
                }
            }
            // Exchange phases add no commands.
            continue;
        }
        ++out.compute_phases;
        std::ranges::fill(counters, 0);
        const auto& phase_commands = std::get<ComputePhase>(schedule.phases[p]).commands;
        if (phase_commands.size() > MAX_LOWERED_PHASES) {
            return std::unexpected(CompileError::graph(
                fmt::format("compute phase {} has {} commands; at most {} can be lowered", p,
                            phase_commands.size(), MAX_LOWERED_PHASES)));
        }
        for (const auto& command : phase_commands) {
            // Pushed in phase order, so each tile's list stays sorted by phase; two commands for
            // tile 1 in phase 1 become (1, 0) and (1, 1).
            out.commands_by_tile[command->tile].push_back(
                {static_cast<u32>(p), static_cast<u32>(counters[command->tile]++), command.get()});
            ++commands;
        }
    }
    out.inactive_row = make_inactive_row();

    const auto end = Clock::now();
    // One info event per preparation, with counts first and stage durations after, in this fixed
    // order.
    VEK_INFO("vek_compiler", "prepared tile program lowering",
             vek::log::field("allocations", schedule.allocations.size()),
             vek::log::field("phases", phase_count), vek::log::field("commands", commands),
             vek::log::field("direct_staging", direct_staging),
             vek::log::field("allocation_index_ms", whole_ms(index_done - start)),
             vek::log::field("exchange_ms", whole_ms(exchange_done - index_done)),
             vek::log::field("tile_index_ms", whole_ms(end - exchange_done)),
             vek::log::field("total_ms", whole_ms(end - start)));
    return out;
}

std::expected<LoweredTileProgram, CompileError> TileProgramLowering::lower(
    u16 tile, bool include_idle_compute) const {
    // Checked here because lower is public and tile indexes every per-tile vector.
    if (tile >= schedule->tile_count) {
        return std::unexpected(CompileError::graph(
            fmt::format("tile {} exceeds tile count {}", tile, schedule->tile_count)));
    }
    LoweredTileProgram program{tile, {}};
    const auto& commands = commands_by_tile[tile];
    // Exact without idle steps: millions of steps, and growth would leave up to half unused.
    program.steps.reserve(exchange_steps + commands.size() +
                          (include_idle_compute ? compute_phases : 0));
    const auto& staging = direct_staging_by_tile[tile];
    // Cursors into the phase-sorted per-tile lists; each phase consumes only entries with its own
    // number, so over the loop each entry is visited once.
    word next_command = 0;
    word next_staging = 0;
    // Direct staging addresses of the most recent exchange phase, keyed by tensor; a later entry
    // for the same tensor overwrites an earlier one.
    std::unordered_map<TensorId, u32> direct_staging;

    for (word p = 0; p < schedule->phases.size(); ++p) {
        if (std::holds_alternative<ExchangePhase>(schedule->phases[p])) {
            direct_staging.clear();
            for (; next_staging < staging.size() && staging[next_staging].phase == p;
                 ++next_staging) {
                direct_staging.insert_or_assign(staging[next_staging].tensor,
                                                staging[next_staging].address);
            }
            // A phase without a lowered exchange is reported as a graph error instead of
            // dereferencing nullopt.
            if (!exchange_by_phase[p]) {
                return std::unexpected(
                    CompileError::graph(fmt::format("missing lowered exchange phase {}", p)));
            }
            const LoweredExchangePhase& lowered = exchanges[*exchange_by_phase[p]];
            for (word e = 0; e < lowered.epochs.size(); ++e) {
                const auto& rows = lowered.epochs[e].tile_rows;
                // A tile absent from the epoch's rows gets the shared inactive row, so every
                // program holds one step per epoch and all programs line up epoch by epoch.
                auto it = rows.find(tile);
                program.steps.push_back(
                    LoweredExchangeStep{p, e, it == rows.end() ? inactive_row : it->second});
            }
            continue;
        }
        // The phase's op goes on both its commands and its idle step.
        const OpId op = std::get<ComputePhase>(schedule->phases[p]).op;
        bool any = false;
        for (; next_command < commands.size() && commands[next_command].phase == p;
             ++next_command) {
            const TileCommandEntry& entry = commands[next_command];
            const KernelCommand& c = *entry.command;
            const std::string& operation = c.specialization->operation;
            // An output always goes to the tensor's home allocation live on this tile at phase p;
            // a failure is wrapped with kernel, tensor, tile and phase, keeping the inner message.
            auto output = allocation_index.home_address_at(c.output, tile, p);
            if (!output) {
                return std::unexpected(CompileError::memory(
                    fmt::format("kernel {} output tensor {} on tile {} at phase {} "
                                "cannot be resolved: {}",
                                operation, c.output, tile, p, output.error())));
            }
            LoweredComputeCommand lowered{op,      entry.phase,   entry.phase_tile_command_index,
                                          *output, entry.command, {}};
            lowered.input_addresses.reserve(c.inputs.size());
            for (word i = 0; i < c.inputs.size(); ++i) {
                const TensorId x = c.inputs[i];
                // A direct staging address from the exchange just before wins over the index: in
                // the small test schedule tile 1 reads tensor 1 at 0x50000 in phase 1 but at its
                // home 0x61000 in phase 2.
                if (auto it = direct_staging.find(x); it != direct_staging.end()) {
                    lowered.input_addresses.push_back(it->second);
                    continue;
                }
                // Otherwise the index picks the allocation a compute input reads at phase p, such
                // as a staging buffer within its read window or a home.
                auto input = allocation_index.compute_input_address(x, tile, p);
                if (!input) {
                    return std::unexpected(CompileError::memory(
                        fmt::format("kernel {} input {} tensor {} on tile {} at phase {} cannot be "
                                    "resolved: {}",
                                    operation, i, x, tile, p, input.error())));
                }
                lowered.input_addresses.push_back(*input);
            }
            program.steps.push_back(std::move(lowered));
            any = true;
        }
        // A phase with no command for this tile yields an idle step only on request; code
        // generation leaves it out.
        if (!any && include_idle_compute) {
            program.steps.push_back(LoweredIdleComputeStep{op, p});
        }
        // Direct staging is read only by the compute phase right after its
        // exchange.
        direct_staging.clear();
    }
    return program;
}

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs_impl(
    const Schedule& schedule, const vek_exchange::Topology& topology, bool include_idle_compute,
    std::size_t threads) {
    // One preparation, then each tile lowered independently over the read-only result.
    VEK_TRY_ASSIGN(const TileProgramLowering prepared,
                   prepare_tile_program_lowering(schedule, topology, threads));
    // parallel_map returns the programs in tile order, whatever order the threads finish in.
    return vek::parallel_map(schedule.tile_count, threads, [&](std::size_t tile) {
        return prepared.lower(static_cast<u16>(tile), include_idle_compute);
    });
}

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs_for_codegen(
    const Schedule& schedule, const vek_exchange::Topology& topology, std::size_t threads) {
    // With include_idle_compute false, a tile with no work in a compute phase gets no step for it.
    return lower_tile_programs_impl(schedule, topology, false, threads);
}

}  // namespace vek_compiler
