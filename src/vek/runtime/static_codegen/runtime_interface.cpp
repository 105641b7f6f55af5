/*
 * Names the static runtime and kernel symbols that generated tile code calls, gives them fixed
 * addresses and emits calls to them. kernel_symbols gathers every kernel that a set of lowered
 * tile programs calls. runtime_symbol_map places the static routines first and those kernels after
 * them. symbol and call_routine look names up in that map, so the map must be built before any
 * call is emitted.
 */
#include "vek/runtime/static_codegen/runtime_interface.hpp"

#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

std::string kernel_symbol(std::string_view operation) {
    // This is plain concatenation: "gemm_f16" becomes "vek_stack_gemm_f16".
    return fmt::format("{}{}", KERNEL_SYMBOL_PREFIX, operation);
}

std::vector<std::string> kernel_symbols(std::span<const vek_compiler::LoweredTileProgram> programs,
                                        std::size_t threads) {
    // Millions of steps share a few specialisations: each tile gathers its distinct ones (runs of
    // steps share one, so only a change is looked up), and each is named once.
    using Specializations = absl::flat_hash_set<const vek_compiler::SpecializationKey*>;
    // Each tile gets its own set, so each parallel worker writes only its own slot and needs no
    // lock.
    std::vector<Specializations> per_tile(programs.size());
    vek::parallel_for(programs.size(), threads, [&](std::size_t t) {
        const vek_compiler::SpecializationKey* last = nullptr;
        for (const auto& step : programs[t].steps) {
            if (const auto* command = std::get_if<vek_compiler::LoweredComputeCommand>(&step)) {
                const auto* specialization = &command->specialization();
                // Keys are compared by pointer, not by content, so equal keys stored at different
                // addresses stay distinct here and merge only by name in `names`.
                if (specialization != last) {
                    per_tile[t].insert(specialization);
                    last = specialization;
                }
            }
        }
    });
    // `seen` spans all tiles, so a specialization shared by several tiles is formatted into a name
    // only once.
    Specializations seen;
    std::set<std::string> names;
    for (const auto& tile : per_tile) {
        for (const auto* specialization : tile) {
            if (seen.insert(specialization).second) {
                names.insert(kernel_symbol(specialization->operation));
            }
        }
    }
    // std::set iterates in lexicographic order, which gives the name-ordered result.
    return {names.begin(), names.end()};
}

RuntimeSymbols runtime_symbol_map(u32 base, u32 stride, std::span<const std::string> kernels) {
    RuntimeSymbols symbols;
    // Addresses follow position: with base 0x70000 and stride 0x100, the first static symbol gets
    // 0x70000, the eighth gets 0x70700 and the first kernel gets 0x70800.
    u32 address = base;
    for (const std::string_view name : STATIC_RUNTIME_SYMBOLS) {
        symbols.emplace(std::string(name), address);
        address += stride;
    }
    for (const std::string& name : kernels) {
        // emplace keeps an existing entry, so a repeated name keeps its first address while its
        // slot is still used up.
        symbols.emplace(name, address);
        address += stride;
    }
    return symbols;
}

std::expected<u32, RuntimeError> symbol(const RuntimeSymbols& symbols, std::string_view name) {
    // The std::less<> comparator lets find take the string_view without building a std::string.
    if (auto found = symbols.find(name); found != symbols.end()) {
        return found->second;
    }
    return std::unexpected(RuntimeError(fmt::format("static runtime has no {} symbol", name)));
}

std::expected<void, RuntimeError> call_routine(TileCode& code, const RuntimeSymbols& symbols,
                                               const RuntimeRoutine& routine) {
    VEK_TRY_ASSIGN(const u32 address, symbol(symbols, routine.symbol));
    // A missing symbol returns before code.call, so nothing is appended to the code.
    return code.call(address, routine.link_register);
}

}  // namespace vek_runtime::static_codegen
