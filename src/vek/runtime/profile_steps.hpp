#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vek/compiler/lowered_program.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/instruction.hpp"
#include "vek/package/profile_step.hpp"

namespace vek_runtime {

using namespace vek;

// The first word (`sans` with selector 0) of the row of a tile without work in an exchange.
inline constexpr u32 INACTIVE_EXCHANGE_ROW_WORD = vek_exchange::sans(0);

// Each phase's transfers and commands by tile, so that building the steps of every tile costs a
// lookup per step instead of a walk over the phase. Borrows the schedule.
class ProfileScheduleIndex {
  public:
    explicit ProfileScheduleIndex(const vek_compiler::Schedule& schedule);

    // Transfers of exchange phase `phase` from / to `tile`, in schedule order.
    std::vector<const vek_compiler::Transfer*> sends(word phase, u16 tile) const;
    std::vector<const vek_compiler::Transfer*> receives(word phase, u16 tile) const;
    // Commands of compute phase `phase` on `tile`, in schedule order.
    std::vector<const vek_compiler::KernelCommand*> commands(word phase, u16 tile) const;
    // The entries of the first command's metadata (except "label") that every command of compute
    // phase `phase` has with the same value, in key order.
    const std::vector<std::pair<std::string, std::string>>& shared_metadata(word phase) const;

  private:
    template <class T>
    using ByTile = std::vector<std::pair<u16, const T*>>;
    // Per phase, sorted by tile and then schedule order.
    std::vector<ByTile<vek_compiler::Transfer>> sends_;
    std::vector<ByTile<vek_compiler::Transfer>> receives_;
    std::vector<ByTile<vek_compiler::KernelCommand>> commands_;
    std::vector<std::vector<std::pair<std::string, std::string>>> shared_metadata_;
};

// With an index (built over the same schedule) the steps are the same, found faster; so for
// every step builder below.
// The profiled steps of one tile's program in execution order, and one sampling boundary per
// lowered step. `Region` profiles are built by the caller from explicit regions and are not
// accepted here.
std::pair<std::vector<vek_package::ProfileStep>, std::vector<vek_package::ProfileBoundary>>
profile_steps(const vek_compiler::Schedule& schedule,
              const vek_compiler::LoweredTileProgram& program,
              vek_package::ProfileGranularity granularity,
              const ProfileScheduleIndex* index = nullptr);

// The sampling boundaries `profile_steps` gives, without building the steps (whose metadata
// costs a walk over the phase's transfers and commands for every step).
std::vector<vek_package::ProfileBoundary> profile_boundaries(
    const vek_compiler::LoweredTileProgram& program, vek_package::ProfileGranularity granularity);

// The number of steps `profile_steps` gives: every profiled step ends at one set flag.
word profile_step_count(std::span<const vek_package::ProfileBoundary> boundaries);

vek_package::ProfileStep compute_profile_step(word local_index,
                                              const vek_compiler::LoweredComputeCommand& command);

// One step for all of `tile`'s commands of a compute phase; idle when it has none.
vek_package::ProfileStep phase_compute_profile_step(const vek_compiler::Schedule& schedule,
                                                    u16 tile, word local_index, word phase,
                                                    const ProfileScheduleIndex* index = nullptr);

vek_package::ProfileStep idle_compute_profile_step(const vek_compiler::Schedule& schedule,
                                                   word local_index, vek_compiler::OpId op,
                                                   word phase,
                                                   const ProfileScheduleIndex* index = nullptr);

vek_package::ProfileStep exchange_profile_step(const vek_compiler::Schedule& schedule, u16 tile,
                                               word local_index, word phase, word epoch,
                                               bool active,
                                               const ProfileScheduleIndex* index = nullptr);

vek_package::ProfileStep synchronization_profile_step(const vek_compiler::Schedule& schedule,
                                                      u16 tile, word local_index, word phase,
                                                      word epoch, bool active,
                                                      const ProfileScheduleIndex* index = nullptr);

// Pushes the synchronisation and exchange steps of the lowered exchange step `step_index`
// and marks both of its samples.
void append_exchange_profile(const vek_compiler::Schedule& schedule,
                             const vek_compiler::LoweredTileProgram& program,
                             std::vector<vek_package::ProfileStep>& steps,
                             std::vector<vek_package::ProfileBoundary>& boundaries, word step_index,
                             bool compact, const ProfileScheduleIndex* index = nullptr);

// Drops the per-transfer entries.
void compact_exchange_profile(vek_package::ProfileStep& step);

// Appends "semantic_region" to every step; `regions` are ordered by phase and disjoint. On
// failure the steps before the failing one keep their new entry.
std::expected<void, std::string> annotate_semantic_regions(
    std::vector<vek_package::ProfileStep>& steps,
    std::span<const vek_package::StaticProfileRegion> regions);

word lowered_step_phase(const vek_compiler::LoweredTileStep& step);

// False only for the inactive row; a row without words counts as active.
bool lowered_exchange_active(const vek_compiler::LoweredExchangeStep& step);

}  // namespace vek_runtime
