/*
 * Renders each compile error as its kind's prefix followed by its message, the Exchange kind
 * deferring to its exchange error's text, and hands out that exchange error when present.
 */
#include "vek/compiler/compile_error.hpp"

namespace vek_compiler {

std::string CompileError::to_string() const {
    if (const auto* g = std::get_if<Graph>(&value)) {
        return "invalid graph: " + g->message;
    }
    if (const auto* m = std::get_if<Memory>(&value)) {
        return "SRAM allocation failed: " + m->message;
    }
    return "exchange lowering failed: " + std::get<Exchange>(value).error.to_string();
}

const vek_exchange::ExchangeError* CompileError::cause() const {
    const auto* e = std::get_if<Exchange>(&value);
    return e ? &e->error : nullptr;
}

}  // namespace vek_compiler
