#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "vek/compiler/compile_error.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek_compiler {

// Every allocation lies on a schedule tile and within the u32 address space, every alias is
// backed by a home of its source on the same tile, and no two live allocations of a tile share
// bytes. Reports the first violation as a Memory error. Tiles are checked in parallel on at most
// `threads` threads (0: all cores); the error reported does not depend on the thread count.
std::expected<void, CompileError> validate_allocations(const Schedule& schedule,
                                                       std::size_t threads = 1);

// The (later, earlier) allocation indices of the overlap `validate_allocations` reports, if any;
// allocations on tiles outside the schedule are not considered.
std::optional<std::pair<word, word>> first_allocation_overlap(const Schedule& schedule,
                                                              std::size_t threads = 1);

// The transfers of one exchange phase: well-formed, one send per (destination tile, tensor), and
// direct staging ranges disjoint per destination tile.
std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers);

}  // namespace vek_compiler
