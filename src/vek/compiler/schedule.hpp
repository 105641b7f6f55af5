#pragma once

#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/allocation_store.hpp"
#include "vek/compiler/kernel.hpp"

namespace vek_compiler {

// One tensor copy in an exchange phase. Without `staging_address` the bytes land in the
// destination's `ExchangeStaging` allocation of that tensor and phase.
struct Transfer {
    u16 source_tile = 0;
    u16 destination_tile = 0;
    TensorId tensor;
    u32 bytes = 0;
    std::optional<u32> staging_address;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct ExchangePhase {
    std::vector<Transfer> transfers;
};

struct ComputePhase {
    OpId op;
    std::vector<std::shared_ptr<const KernelCommand>> commands;
};

// One bulk-synchronous step.
using Phase = std::variant<ExchangePhase, ComputePhase>;

enum class Sharding : u8 { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// How one tensor is spread over tiles; kept as data after scheduling.
struct Layout {
    TensorId tensor;
    std::vector<u16> tiles;
    Sharding sharding = Sharding::Replicated;
    u32 alignment = 0;
    friend bool operator==(const Layout&, const Layout&) = default;
};

// The compiled program: phases, and every allocation of every tensor with its lifetime.
struct Schedule {
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
    AllocationStore allocations;
    u16 tile_count = 0;
    std::map<u16, u32> peak_sram;
};

}  // namespace vek_compiler
