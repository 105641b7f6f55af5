/*
 * Finds stretches of a lowered tile program where an exchange step and a kernel call alternate,
 * with the same call each time, and gives each stretch a table of its exchanges' plan addresses at
 * ascending word-aligned addresses from a cursor. Planning first pairs every exchange step with
 * its plan address in step order. It then scans the steps left to right, takes the longest run at
 * each position and resumes right after it. Each table entry packs the plan address with the
 * active flag in bit 0, which is why plan addresses must be word aligned, and run_table_bytes
 * serialises one run's entries for memory.
 */
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "vek/runtime/profile_steps.hpp"
#include "vek/support/checked_cast.hpp"

namespace vek_runtime::static_codegen {

namespace {

using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredTileStep;

constexpr u32 U32_MAX = std::numeric_limits<u32>::max();

RuntimeError address_overflow() {
    return RuntimeError("compact exchange/compute run table address overflow");
}

// Ranges are half-open: a range {4, 5} excludes only phase 4.
bool excluded(word phase, std::span<const PhaseRange> ranges) {
    return std::ranges::any_of(
        ranges, [&](const PhaseRange& range) { return range.start <= phase && phase < range.end; });
}

// The exchange step at `index` when it is one that a run may include.
const LoweredExchangeStep* run_exchange(std::span<const LoweredTileStep> steps, word index,
                                        std::span<const PhaseRange> excluded_phases) {
    const auto* exchange = std::get_if<LoweredExchangeStep>(&steps[index]);
    return exchange != nullptr && !excluded(exchange->phase, excluded_phases) ? exchange : nullptr;
}

}  // namespace

std::expected<ExchangeComputeRuns, RuntimeError> plan_exchange_compute_runs(
    const vek_compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses,
    u32 cursor, bool enabled, std::span<const PhaseRange> excluded_phases) {
    ExchangeComputeRuns result{{}, cursor};
    if (!enabled) {
        return result;
    }
    const std::span<const LoweredTileStep> steps = program.steps;
    const word count = steps.size();

    // Missing addresses only matter when a run needs them; surplus ones always do.
    std::vector<std::optional<u32>> plan_of_step(count);
    word next_plan = 0;
    // Counting continues past the last address, so next_plan ends as the number of exchange steps
    // and any address beyond that count is surplus.
    for (word i = 0; i < count; ++i) {
        if (std::holds_alternative<LoweredExchangeStep>(steps[i])) {
            if (next_plan < plan_addresses.size()) {
                plan_of_step[i] = plan_addresses[next_plan];
            }
            ++next_plan;
        }
    }
    if (next_plan < plan_addresses.size()) {
        return std::unexpected(
            RuntimeError("unused exchange plan while finding compact compute runs"));
    }

    word i = 0;
    // A run needs at least two exchange/compute pairs, so fewer than four steps left from i cannot
    // start one.
    while (i + 3 < count) {
        const auto* first = std::get_if<LoweredComputeCommand>(&steps[i + 1]);
        // Only the first call is checked for having no arguments and two input addresses; later
        // calls qualify through same_compute_abi against it. Only the exchange's phase is tested
        // against the exclusions, never the call's.
        if (run_exchange(steps, i, excluded_phases) == nullptr || first == nullptr ||
            !first->arguments().empty() || first->input_addresses.size() != 2) {
            ++i;
            continue;
        }
        word j = i + 2;
        // j advances one pair at a time and stops at an excluded or non-exchange step, a missing
        // or differing call, or the program's end, so j - i stays even.
        while (j + 1 < count && run_exchange(steps, j, excluded_phases) != nullptr) {
            const auto* next = std::get_if<LoweredComputeCommand>(&steps[j + 1]);
            if (next == nullptr || !same_compute_abi(*first, *next)) {
                break;
            }
            j += 2;
        }
        const word iterations = (j - i) / 2;
        // A single pair stays unrolled, and scanning resumes one step later.
        if (iterations < 2) {
            ++i;
            continue;
        }

        // Rounds the cursor up to a multiple of 4, e.g. 0x53002 becomes 0x53004; a cursor above
        // U32_MAX - 3 would wrap in the addition.
        if (result.cursor > U32_MAX - 3) {
            return std::unexpected(address_overflow());
        }
        ExchangeComputeRun run{i, iterations, (result.cursor + 3) & ~u32{3}, {}};
        run.table_entries.reserve(iterations);
        for (word k = i; k < j; k += 2) {
            // Addresses are checked only for exchanges inside a run, so a short address list fails
            // only when a run reaches an exchange without one.
            if (!plan_of_step[k]) {
                return std::unexpected(
                    RuntimeError("compact compute run exchange has no plan address"));
            }
            const u32 plan = *plan_of_step[k];
            if (plan % 4 != 0) {
                return std::unexpected(RuntimeError("exchange plan address is not word aligned"));
            }
            // Alignment leaves bit 0 free, so plan 0x52040 of an active exchange becomes entry
            // 0x52041.
            const bool active = lowered_exchange_active(std::get<LoweredExchangeStep>(steps[k]));
            run.table_entries.push_back(active ? plan | RUN_ENTRY_ACTIVE_BIT : plan);
        }
        const auto entries = vek::checked_cast<u32>(iterations);
        if (!entries) {
            return std::unexpected(RuntimeError(std::string(entries.error().message())));
        }
        if (*entries > U32_MAX / 4) {
            return std::unexpected(
                RuntimeError("compact exchange/compute run table size overflow"));
        }
        // Each entry takes 4 bytes: a 3-iteration run at 0x53004 ends at 0x53010, the next cursor.
        const u32 size = 4 * *entries;
        if (run.table_address > U32_MAX - size) {
            return std::unexpected(address_overflow());
        }
        result.cursor = run.table_address + size;
        result.runs.push_back(std::move(run));
        // Skipping to j means steps used by one run never start another.
        i = j;
    }
    return result;
}

std::vector<u8> run_table_bytes(const ExchangeComputeRun& run) {
    // Each entry becomes four bytes, lowest first: 0x52001 gives 01 20 05 00.
    std::vector<u8> bytes;
    bytes.reserve(4 * run.table_entries.size());
    for (const u32 entry : run.table_entries) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<u8>(entry >> shift));
        }
    }
    return bytes;
}

}  // namespace vek_runtime::static_codegen
