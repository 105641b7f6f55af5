#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "vek/exchange/exchange_error.hpp"
#include "vek/support/checked_cast.hpp"

namespace vek_compiler {

// The error of schedule model and lowering operations.
struct CompileError {
    // The schedule or graph is malformed or inconsistent.
    struct Graph {
        std::string message;
        friend bool operator==(const Graph&, const Graph&) = default;
    };
    // An allocation or address problem.
    struct Memory {
        std::string message;
        friend bool operator==(const Memory&, const Memory&) = default;
    };
    // Exchange code generation failed.
    struct Exchange {
        vek_exchange::ExchangeError error;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };

    std::variant<Graph, Memory, Exchange> value;

    CompileError(Graph g) : value(std::move(g)) {}
    CompileError(Memory m) : value(std::move(m)) {}
    // Implicit: wherever an exchange call fails, its error becomes an `Exchange` error unchanged.
    CompileError(vek_exchange::ExchangeError e) : value(Exchange{std::move(e)}) {}

    static CompileError graph(std::string message) { return Graph{std::move(message)}; }
    static CompileError memory(std::string message) { return Memory{std::move(message)}; }

    bool is_graph() const { return std::holds_alternative<Graph>(value); }
    bool is_memory() const { return std::holds_alternative<Memory>(value); }
    bool is_exchange() const { return std::holds_alternative<Exchange>(value); }

    // "invalid graph: …", "SRAM allocation failed: …", "exchange lowering failed: …".
    std::string to_string() const;
    // The underlying exchange error of an `Exchange` error; the other variants have none.
    const vek_exchange::ExchangeError* cause() const;

    friend bool operator==(const CompileError&, const CompileError&) = default;
};

}  // namespace vek_compiler

template <>
struct fmt::formatter<vek_compiler::CompileError> : fmt::formatter<std::string_view> {
    auto format(const vek_compiler::CompileError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
