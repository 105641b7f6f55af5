#include "vek/runtime/static_codegen/runtime_interface.hpp"

#include <fmt/format.h>

#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

std::string kernel_symbol(std::string_view operation) {
    return fmt::format("{}{}", KERNEL_SYMBOL_PREFIX, operation);
}

std::expected<u32, RuntimeError> symbol(const RuntimeSymbols& symbols, std::string_view name) {
    if (auto found = symbols.find(name); found != symbols.end()) {
        return found->second;
    }
    return std::unexpected(RuntimeError(fmt::format("static runtime has no {} symbol", name)));
}

std::expected<void, RuntimeError> call_routine(TileCode& code, const RuntimeSymbols& symbols,
                                               const RuntimeRoutine& routine) {
    VEK_TRY_ASSIGN(const u32 address, symbol(symbols, routine.symbol));
    return code.call(address, routine.link_register);
}

}  // namespace vek_runtime::static_codegen
