/*
 * Emits tile instructions that hand a sequence of host phases to runtime routines, and
 * instructions that take cycle samples. Consecutive phases are grouped. Active phases that share
 * an address become one call of the host run routine with their run table. Any stretch of inactive
 * phases becomes one call of the repeat routine. Each call's inputs go into fixed registers
 * through setzi before the call.
 */
#include "vek/runtime/static_codegen/host_code.hpp"

#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

namespace {

// Group sizes are words; a size beyond u32 becomes an error carrying the conversion's message.
std::expected<u32, RuntimeError> group_size(word size) {
    const auto converted = vek::checked_cast<u32>(size);
    if (!converted) {
        return std::unexpected(RuntimeError(std::string(converted.error().message())));
    }
    return *converted;
}

}  // namespace

std::expected<void, RuntimeError> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                                   std::span<const HostPhaseCall> phases) {
    // The repeat routine's address is looked up once, before any phase, so a missing symbol fails
    // even with no phases.
    VEK_TRY_ASSIGN(const u32 repeat_call, symbol(symbols, REPEAT_CALL.symbol));
    word i = 0;
    while (i < phases.size()) {
        const HostPhaseCall& first = phases[i];
        word end = i + 1;
        // Active phases at A, A and B followed by two inactive ones give three calls: count 2 at
        // A, count 1 at B, and count 2 for the inactive pair.
        if (first.active) {
            while (end < phases.size() && phases[end].active &&
                   phases[end].address == first.address) {
                ++end;
            }
            VEK_TRY_ASSIGN(const u32 count, group_size(end - i));
            VEK_TRY(code.setzi(COUNT_REGISTER, count));
            if (!first.run_table) {
                return std::unexpected(RuntimeError("active host run has no descriptor table"));
            }
            VEK_TRY(code.setzi(TABLE_REGISTER, *first.run_table));
            VEK_TRY(code.setzi(HOST_RUN_ADDRESS_REGISTER, first.address));
            VEK_TRY(call_routine(code, symbols, HOST_RUN));
        } else {
            // Inactive phases group regardless of address, and only the first one's address goes
            // into TABLE_REGISTER.
            while (end < phases.size() && !phases[end].active) {
                ++end;
            }
            VEK_TRY_ASSIGN(const u32 count, group_size(end - i));
            VEK_TRY(code.setzi(COUNT_REGISTER, count));
            VEK_TRY(code.setzi(TABLE_REGISTER, first.address));
            VEK_TRY(code.call(repeat_call, REPEAT_CALL.link_register));
        }
        i = end;
    }
    return {};
}

std::expected<void, RuntimeError> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                                    u32 address) {
    VEK_TRY(code.setzi(SAMPLE_ADDRESS_REGISTER, address));
    return call_routine(code, symbols, SAMPLE_CYCLE);
}

std::expected<void, RuntimeError> emit_next_cycle_sample(TileCode& code,
                                                         const RuntimeSymbols& symbols,
                                                         std::optional<bool> enabled) {
    // An empty optional and false both emit nothing.
    if (!enabled.value_or(false)) {
        return {};
    }
    return call_routine(code, symbols, SAMPLE_CYCLE_NEXT);
}

}  // namespace vek_runtime::static_codegen
