#pragma once

#include <algorithm>
#include <expected>
#include <map>
#include <utility>
#include <vector>

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/compile_error.hpp"
#include "vek/compiler/lowered_program.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/row.hpp"
#include "vek/exchange/topology.hpp"

namespace vek_compiler {

// A transfer with both ends resolved to addresses: the key of the phase cache.
// The tensor is not part of it, so phases moving different tensors between the
// same addresses compare equal.
struct ResolvedTransfer {
    u16 source_tile = 0;
    u16 destination_tile = 0;
    u32 bytes = 0;
    u32 source_address = 0;
    u32 destination_address = 0;
    friend bool operator==(const ResolvedTransfer&, const ResolvedTransfer&) = default;
};

// One multicast group before code generation: a chunk of one source sent to
// several tiles.
struct PendingGroup {
    u16 source = 0;
    TensorId tensor;
    u32 bytes = 0;
    u32 source_address = 0;
    // (destination tile, destination address), sorted by tile once complete.
    std::vector<std::pair<u16, u32>> destinations;
};

enum class ExchangeAddressing : u8 { Relative = 0, Absolute = 1 };

struct ExchangeCost {
    u64 estimated_cycles = 0;
    u64 payload_words = 0;
    u32 launches = 0;
    friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

struct LoweredExchangeGroup {
    u16 source_tile = 0;
    std::vector<u16> destination_tiles;
    TensorId tensor;
    u32 bytes = 0;
    ExchangeAddressing addressing = ExchangeAddressing::Absolute;
    vek_exchange::Row sender{};
    std::vector<vek_exchange::Row> receivers;
};

// Each participating tile's row, in tile order. A sorted array rather than a tree: every tile
// looks itself up in every epoch, millions of lookups per lowering.
class TileRows {
  public:
    using value_type = std::pair<u16, ExchangeRow>;
    using const_iterator = std::vector<value_type>::const_iterator;

    const_iterator begin() const { return rows_.begin(); }
    const_iterator end() const { return rows_.end(); }
    word size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const_iterator find(u16 tile) const {
        const auto it = std::ranges::lower_bound(rows_, tile, {}, &value_type::first);
        return it != rows_.end() && it->first == tile ? it : rows_.end();
    }
    void reserve(word rows) { rows_.reserve(rows); }
    // Tiles come in increasing order.
    void append(u16 tile, ExchangeRow row);
    friend bool operator==(const TileRows&, const TileRows&) = default;

  private:
    std::vector<value_type> rows_;
};

struct LoweredExchangeEpoch {
    std::vector<LoweredExchangeGroup> groups;
    // Each participating tile's composed exchange program.
    TileRows tile_rows;
    ExchangeCost cost;
};

struct LoweredExchangePhase {
    word phase = 0;
    // One epoch when the phase has any group, none otherwise.
    std::vector<LoweredExchangeEpoch> epochs;
    ExchangeCost cost;
};

// Lowers every exchange phase, in phase order, into timed per-tile exchange
// programs, phases in parallel on at most `threads` threads (0: all cores); the result, the
// phase cache counts and the error reported are those of lowering the phases one by one.
std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(
    const Schedule& schedule, const vek_exchange::Topology& topology,
    const AllocationIndex& allocation_index, bool retain_groups, std::size_t threads = 1);
// The same, for a caller that has already run validate_phase_tiles on `schedule`.
std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_checked_tiles(
    const Schedule& schedule, const vek_exchange::Topology& topology,
    const AllocationIndex& allocation_index, bool retain_groups, std::size_t threads = 1);

// Splits resolved transfers into chunks of at most 16592 bytes and merges the chunks of one
// (source, tensor, address, size) into groups, numbered by first appearance, destinations sorted
// by tile.
std::expected<std::vector<PendingGroup>, CompileError> form_exchange_groups(
    std::span<const Transfer> transfers, std::span<const ResolvedTransfer> resolved);

// Rejects transfers and kernel commands naming a tile at or beyond the
// schedule's tile count.
std::expected<void, CompileError> validate_phase_tiles(const Schedule& schedule);

}  // namespace vek_compiler
