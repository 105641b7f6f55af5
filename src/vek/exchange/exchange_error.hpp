#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "vek/support/int.hpp"

namespace vek_exchange {

using namespace vek;

// Largest word count of one exchange transfer (16592 bytes).
inline constexpr u32 MAX_TRANSFER_WORDS = 4148;

// The error of every fallible exchange operation; the variant index is part of the type.
struct ExchangeError {
    struct Tile {
        u16 logical;
        friend bool operator==(const Tile&, const Tile&) = default;
    };
    struct DuplicateTile {
        friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
    };
    struct Count {
        u32 count;
        friend bool operator==(const Count&, const Count&) = default;
    };
    struct ReceiverSet {
        friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
    };
    // A fixed text naming the operand or step that failed.
    struct Schedule {
        std::string_view text;
        friend bool operator==(const Schedule&, const Schedule&) = default;
    };
    struct Address {
        u32 address;
        friend bool operator==(const Address&, const Address&) = default;
    };
    struct HostPacket {
        friend bool operator==(const HostPacket&, const HostPacket&) = default;
    };

    std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket> value;

    static ExchangeError tile(u16 logical) { return {Tile{logical}}; }
    static ExchangeError duplicate_tile() { return {DuplicateTile{}}; }
    static ExchangeError count(u32 count) { return {Count{count}}; }
    static ExchangeError receiver_set() { return {ReceiverSet{}}; }
    static ExchangeError schedule(std::string_view text) { return {Schedule{text}}; }
    static ExchangeError address(u32 address) { return {Address{address}}; }
    static ExchangeError host_packet() { return {HostPacket{}}; }

    // The display text.
    std::string to_string() const;
    // The variant name and payload, e.g. `Address(327681)`.
    std::string debug() const;

    friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

}  // namespace vek_exchange

template <>
struct fmt::formatter<vek_exchange::ExchangeError> : fmt::formatter<std::string_view> {
    auto format(const vek_exchange::ExchangeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
