/*
 * Maps logical k740 tile numbers to physical ones and models the exchange fabric on physical
 * numbers. The helpers split a physical number into a 4-bit column and a 5-bit row, and fold
 * mirrors columns 8..15 onto 7..0. From these the file derives route displacement, direction and
 * multiplexer timing. Topology keeps a logical-to-physical table that k740_prefix builds and
 * physical reads, with an error past its end.
 */
#include "vek/exchange/topology.hpp"

#include <cstdlib>

#include "vek/support/assert.hpp"

namespace vek_exchange {

namespace {

constexpr i32 column(u32 physical) {
    return static_cast<i32>((physical >> 2) & 15);
}
constexpr i32 half(i32 column) {
    return column >> 3;
}
constexpr i32 fold(i32 column) {
    return column <= 7 ? column : 15 - column;
}
constexpr i32 tile_row(u32 physical) {
    return static_cast<i32>((physical >> 6) & 31);
}

}  // namespace

// Each run of 23 logical pairs fills rows 0..22 of slot q: bit 0 is q&1, the column is q>>1 and
// bit 1 separates the pair. For example, 46 gives pair 23, q 1, r reversed to 22, so 1 + 64*22 =
// 1409.
u16 k740_logical_to_physical(u16 logical) {
    const u32 pair = logical >> 1;
    const u32 q = pair / 23;
    u32 r = pair % 23;
    if (q & 1) {
        // Odd column pairs run the other way.
        r = 22 - r;
    }
    return static_cast<u16>(4 * (q >> 1) + (q & 1) + 64 * r + 2 * (logical & 1u));
}

i32 route_displacement(u32 source, u32 destination) {
    const i32 cs = column(source);
    const i32 cd = column(destination);
    // The source's folded column, plus one when its half differs from its bit 0.
    const i32 ps = fold(cs) + (half(cs) ^ static_cast<i32>(source & 1));
    const i32 base = 6 * (fold(cd) - ps);
    const bool same = half(cd) == static_cast<i32>(destination & 1);
    const bool lane1 = ((destination >> 1) & 1) != 0;
    // Example 0→2: base 0, same half, destination bit 1 set, so add 2.
    const i32 add = lane1 ? (same ? 2 : 4) : (same ? 1 : 5);
    return base + add;
}

u32 direction(u32 source, u32 destination) {
    return route_displacement(source, destination) >= 1 ? 1 : 2;
}

i32 time_to_mux(u32 source, u32 destination) {
    const i32 cs = column(source);
    const i32 cd = column(destination);
    const i32 ls = cs & 7;
    // Bit 5 is the column's half bit, so the wrap term is ls+1 within a half and 16-ls across
    // halves.
    const i32 wrap = ((source >> 5) & 1) == ((destination >> 5) & 1) ? ls + 1 : 16 - ls;
    // Example 833→0: row 13, wrap 1, displacement -5, so 3+1+26+5-34 = 1.
    return 3 + (cs & 8) - cd + 4 * fold(cs) + wrap - 4 * fold(cd) +
           2 * (tile_row(source) - tile_row(destination)) +
           std::abs(route_displacement(source, destination)) - 34;
}

// A matched pattern yields its count field plus one. In the fourth pattern, six bits from bit 14
// sit above six bits from bit 21.
u32 instruction_advance(u32 instruction) {
    if ((instruction & 0xfff80000) == 0x40a00000) {
        return (instruction & 0x7ffff) + 1;
    }
    if ((instruction & 0xfc000000) == 0x60000000) {
        return ((instruction >> 19) & 0x7f) + 1;
    }
    if ((instruction & 0xfc000000) == 0x64000000) {
        return ((instruction >> 14) & 0xfff) + 1;
    }
    if ((instruction & 0xf8000000) == 0x70000000) {
        return (((instruction >> 21) & 0x3f) | (((instruction >> 14) & 0x3f) << 6)) + 1;
    }
    if ((instruction & 0xf8000000) == 0x78000000) {
        return ((instruction >> 21) & 0x3f) + 1;
    }
    return 0;
}

std::expected<void, ExchangeError> validate_count(u32 count) {
    // Both bounds are inclusive, so zero words is rejected.
    if (count < 1 || count > MAX_TRANSFER_WORDS) {
        return std::unexpected(ExchangeError::count(count));
    }
    return {};
}

Topology Topology::k740() {
    return k740_prefix(K740_TILE_COUNT);
}

Topology Topology::k740_prefix(u16 tile_count) {
    VEK_INVARIANT(tile_count <= K740_TILE_COUNT, "k740 prefix longer than the card");
    Topology topology;
    topology.logical_to_physical.reserve(tile_count);
    for (u16 logical = 0; logical < tile_count; ++logical) {
        topology.logical_to_physical.push_back(k740_logical_to_physical(logical));
    }
    return topology;
}

std::expected<u16, ExchangeError> Topology::physical(u16 logical) const {
    // Past the table's end, including any index into an empty table, this gives an error instead
    // of a read.
    if (logical >= logical_to_physical.size()) {
        return std::unexpected(ExchangeError::tile(logical));
    }
    return logical_to_physical[logical];
}

}  // namespace vek_exchange
