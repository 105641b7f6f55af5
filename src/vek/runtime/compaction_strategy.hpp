#pragma once

#include <array>
#include <compare>
#include <expected>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vek/compiler/allocation.hpp"
#include "vek/runtime/runtime_error.hpp"

namespace vek_runtime {

using namespace vek;

// Orders in which compaction places one tile's allocations; tried in declaration order.
enum class OfflinePackingStrategy : u8 {
    ResidentLifetimeFirst,
    TransientSizeFirst,
    ResidentSizeFirst,
    GlobalSizeFirst,
    GlobalBestFit,
    TransientLifetimeFirst,
    TransientBestFit,
    ResidentBestFit,
};

inline constexpr std::array<OfflinePackingStrategy, 8> OFFLINE_PACKING_STRATEGIES = {
    OfflinePackingStrategy::ResidentLifetimeFirst, OfflinePackingStrategy::TransientSizeFirst,
    OfflinePackingStrategy::ResidentSizeFirst,     OfflinePackingStrategy::GlobalSizeFirst,
    OfflinePackingStrategy::GlobalBestFit,         OfflinePackingStrategy::TransientLifetimeFirst,
    OfflinePackingStrategy::TransientBestFit,      OfflinePackingStrategy::ResidentBestFit,
};

// The variant name.
std::string_view to_string(OfflinePackingStrategy strategy);

// A u32 that sorts larger first.
struct ReversedU32 {
    u32 value = 0;
    friend bool operator==(const ReversedU32&, const ReversedU32&) = default;
    friend std::strong_ordering operator<=>(const ReversedU32& l, const ReversedU32& r) {
        return r.value <=> l.value;
    }
};

// (class rank, not required interleaved, lifetime key, access extent larger first,
//  unconstrained, live_from, live_until, tensor); smaller places first.
using OfflinePackingSortKey = std::tuple<u8, bool, word, ReversedU32, bool, word, word, word>;

// "Resident" here means living forever.
OfflinePackingSortKey sort_key(OfflinePackingStrategy strategy,
                               const vek_compiler::Allocation& allocation, u32 access_extent,
                               bool required_interleaved, bool constrained);

bool use_best_fit(OfflinePackingStrategy strategy, bool resident);

// The arenas cut at the interleaved-memory boundaries, so that a relocated allocation lies in
// one kind of memory; only the interleaved pieces when `requires_interleaved`.
std::expected<std::vector<vek_compiler::MemoryArena>, RuntimeError>
relocation_arenas_for_allocation(const vek_compiler::Allocation& allocation,
                                 std::span<const vek_compiler::MemoryArena> arenas,
                                 bool requires_interleaved);

// A Home living forever that lies inside one of `arenas`.
bool is_movable_resident_home(const vek_compiler::Allocation& allocation,
                              std::span<const vek_compiler::MemoryArena> arenas);

// Storage (not an alias) with a finite lifetime that lies inside one of `arenas`.
bool is_movable_transient_storage(const vek_compiler::Allocation& allocation,
                                  std::span<const vek_compiler::MemoryArena> arenas);

// Transient arenas of a graph without a memory policy: ordinary memory above the runtime area,
// on both sides of interleaved memory.
std::vector<vek_compiler::MemoryArena> default_transient_arenas();

}  // namespace vek_runtime

template <>
struct fmt::formatter<vek_runtime::OfflinePackingStrategy> : fmt::formatter<std::string_view> {
    auto format(vek_runtime::OfflinePackingStrategy s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vek_runtime::to_string(s), ctx);
    }
};
