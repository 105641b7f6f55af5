#pragma once

#include <string>

#include <fmt/format.h>

#include "vek/compiler/compile_error.hpp"

namespace vek_runtime {

// The error of the runtime passes: an English message. Compiler errors passing through keep
// their display text.
struct RuntimeError {
    std::string message;

    RuntimeError(std::string text) : message(std::move(text)) {}
    RuntimeError(const char* text) : message(text) {}
    RuntimeError(const vek_compiler::CompileError& e) : message(e.to_string()) {}

    const std::string& to_string() const { return message; }
    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

}  // namespace vek_runtime

template <>
struct fmt::formatter<vek_runtime::RuntimeError> : fmt::formatter<std::string_view> {
    auto format(const vek_runtime::RuntimeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
