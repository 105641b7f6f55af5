#pragma once

#include <compare>
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "vek/support/int.hpp"

namespace vek_compiler {

using namespace vek;

// A tensor number. Messages print the bare number; the debug form is "TensorId(n)".
struct TensorId {
    word value = 0;

    std::string debug() const;
    friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

// A graph operation number carried by compute phases.
struct OpId {
    word value = 0;
    friend auto operator<=>(const OpId&, const OpId&) = default;
};

enum class MemoryPlacement : u8 { Low = 0, High = 1 };

// An address range [base, limit) that allocations may be placed in.
struct MemoryArena {
    u32 base = 0;
    u32 limit = 0;
    MemoryPlacement placement = MemoryPlacement::Low;

    static MemoryArena low(u32 base, u32 limit) { return {base, limit, MemoryPlacement::Low}; }
    friend bool operator==(const MemoryArena&, const MemoryArena&) = default;
};

struct AllocationKind {
    // The tensor's own storage on the tile.
    struct Home {
        friend bool operator==(const Home&, const Home&) = default;
    };
    // A view into storage of `source` on the same tile; owns no bytes.
    struct HomeAlias {
        TensorId source;
        friend bool operator==(const HomeAlias&, const HomeAlias&) = default;
    };
    // A receive buffer written by exchange phase `phase`.
    struct ExchangeStaging {
        word phase = 0;
        friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
    };

    std::variant<Home, HomeAlias, ExchangeStaging> value;

    static AllocationKind home() { return {Home{}}; }
    static AllocationKind home_alias(TensorId source) { return {HomeAlias{source}}; }
    static AllocationKind exchange_staging(word phase) { return {ExchangeStaging{phase}}; }

    bool is_home() const { return std::holds_alternative<Home>(value); }
    const HomeAlias* alias() const { return std::get_if<HomeAlias>(&value); }
    const ExchangeStaging* staging() const { return std::get_if<ExchangeStaging>(&value); }
    bool has_home_address() const { return !std::holds_alternative<ExchangeStaging>(value); }

    // "Home", "HomeAlias { source: TensorId(7) }", "ExchangeStaging { phase: 3 }".
    std::string debug() const;
    friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

// One tensor's storage on one tile for the half-open phase span [live_from, live_until);
// live_until == ALL_ONES means live to the end of the program.
struct Allocation {
    TensorId tensor;
    u16 tile = 0;
    u32 address = 0;
    u32 size = 0;
    word live_from = 0;
    word live_until = 0;
    AllocationKind kind;

    bool live_forever() const { return live_until == ALL_ONES; }
    bool is_live_at(word phase) const { return live_from <= phase && phase < live_until; }
    // address + size, saturated at the u32 maximum. Inline: sweeps call it per allocation.
    u32 saturating_end() const {
        const u64 end = u64{address} + size;
        return end > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max()
                                                     : static_cast<u32>(end);
    }
    friend bool operator==(const Allocation&, const Allocation&) = default;
};

}  // namespace vek_compiler

template <>
struct std::hash<vek_compiler::TensorId> {
    std::size_t operator()(const vek_compiler::TensorId& t) const noexcept {
        return std::hash<std::size_t>{}(t.value);
    }
};

template <>
struct fmt::formatter<vek_compiler::TensorId> : fmt::formatter<std::size_t> {
    auto format(const vek_compiler::TensorId& t, fmt::format_context& ctx) const {
        return fmt::formatter<std::size_t>::format(t.value, ctx);
    }
};

template <>
struct fmt::formatter<vek_compiler::OpId> : fmt::formatter<std::size_t> {
    auto format(const vek_compiler::OpId& t, fmt::format_context& ctx) const {
        return fmt::formatter<std::size_t>::format(t.value, ctx);
    }
};
