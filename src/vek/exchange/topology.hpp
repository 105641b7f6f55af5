#pragma once

#include <expected>
#include <span>
#include <vector>

#include "vek/exchange/exchange_error.hpp"
#include "vek/exchange/row.hpp"
#include "vek/support/int.hpp"

namespace vek_exchange {

// Tile count of the k740 card.
inline constexpr u16 K740_TILE_COUNT = 1472;

u16 k740_logical_to_physical(u16 logical);

// Fabric model on physical tile numbers.
i32 route_displacement(u32 source, u32 destination);
// 1 when the route runs forward (displacement >= 1), else 2.
u32 direction(u32 source, u32 destination);
// Cycles from the sender's send until the receiver's multiplexer must select it; may be negative.
i32 time_to_mux(u32 source, u32 destination);
// Cycles a timed exchange instruction occupies; 0 for every untimed word.
u32 instruction_advance(u32 instruction);

std::expected<void, ExchangeError> validate_count(u32 count);

struct Topology {
    // Indexed by logical tile number.
    std::vector<u16> logical_to_physical;

    static Topology k740();
    // The first `tile_count` tiles of the k740 mapping, for small schedules.
    static Topology k740_prefix(u16 tile_count);

    word tile_count() const { return logical_to_physical.size(); }
    std::expected<u16, ExchangeError> physical(u16 logical) const;

    // Rows of one transfer of `count` words between logical tiles, without addresses.
    std::expected<Plan, ExchangeError> point_to_point(u16 sender, u16 receiver, u32 count) const;
    std::expected<MulticastPlan, ExchangeError> multicast(u16 sender,
                                                          std::span<const u16> receivers, u32 count,
                                                          u32 schedule_offset) const;

    friend bool operator==(const Topology&, const Topology&) = default;
};

}  // namespace vek_exchange
