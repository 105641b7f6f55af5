#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vek/runtime/runtime_error.hpp"
#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/runtime/static_codegen/tile_code.hpp"
#include "vek/support/int.hpp"

namespace vek_runtime::static_codegen {

using namespace vek;

// One host phase of a tile.
struct HostPhaseCall {
    // Handed to the runtime routine.
    u32 address = 0;
    // The tile takes part in a host transfer in this phase.
    bool active = false;
    // Descriptor table of an active run.
    std::optional<u32> run_table;

    friend bool operator==(const HostPhaseCall&, const HostPhaseCall&) = default;
};

// A tile's host phases, each in phase order.
struct HostCode {
    // Once, before the invocation loop.
    std::vector<HostPhaseCall> weights;
    // At the start of every invocation.
    std::vector<HostPhaseCall> inputs;
    // At the end of every invocation.
    std::vector<HostPhaseCall> outputs;

    friend bool operator==(const HostCode&, const HostCode&) = default;
};

// Consecutive inactive phases become one repeat call; consecutive active phases with the same
// address one host run (with the first phase's descriptor table). The repeat-call symbol must
// exist even when no inactive phase needs it.
std::expected<void, RuntimeError> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                                   std::span<const HostPhaseCall> phases);

// The first sample of a sequence, at `address`.
std::expected<void, RuntimeError> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                                    u32 address);

// The next sample, only when `enabled` holds true; otherwise nothing is looked up or emitted.
std::expected<void, RuntimeError> emit_next_cycle_sample(TileCode& code,
                                                         const RuntimeSymbols& symbols,
                                                         std::optional<bool> enabled);

}  // namespace vek_runtime::static_codegen
