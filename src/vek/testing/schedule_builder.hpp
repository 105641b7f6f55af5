/*
 * Declares a chaining builder for test schedules, plus helpers for transfers and kernel commands.
 * Add allocations first, then phases in order. next_phase gives the index the coming phase will
 * take, so a staging allocation can name its exchange phase before that phase exists.
 */
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vek/compiler/schedule.hpp"

namespace vek_testing {

using namespace vek;
using vek_compiler::KernelAbi;
using vek_compiler::KernelCommand;
using vek_compiler::Schedule;
using vek_compiler::TensorId;
using vek_compiler::Transfer;

// A few lines per hand-made schedule: allocations, then phases in order.
//   ScheduleBuilder b(4);
//   b.home(1, 0, 0x60000, 64);
//   b.staging(1, 1, 0x50000, 64, b.next_phase(), b.next_phase(), b.next_phase() + 2);
//   b.exchange({send(0, 1, 1, 64)});
//   b.compute({kernel(1, "add_f16", 2, {1})});
class ScheduleBuilder {
  public:
    explicit ScheduleBuilder(u16 tile_count) { schedule_.tile_count = tile_count; }

    // Without from and until, the allocation spans phase 0 through ALL_ONES. That covers any phase
    // index the builder can hand out.
    ScheduleBuilder& home(word tensor, u16 tile, u32 address, u32 size, word from = 0,
                          word until = ALL_ONES);
    ScheduleBuilder& alias(word tensor, word source, u16 tile, u32 address, u32 size, word from = 0,
                           word until = ALL_ONES);
    // Staging has no defaults: the exchange phase and the live window must both be given. In the
    // class example the window runs from next_phase() to next_phase() + 2.
    ScheduleBuilder& staging(word tensor, u16 tile, u32 address, u32 size, word phase, word from,
                             word until);

    // Index the next phase will have.
    word next_phase() const { return schedule_.phases.size(); }
    word exchange(std::vector<Transfer> transfers);
    word compute(std::vector<KernelCommand> commands, word op = 0);

    const Schedule& schedule() const { return schedule_; }
    // Mutable access lets a test edit the schedule directly for cases the builder methods cannot
    // express.
    Schedule& schedule() { return schedule_; }

  private:
    Schedule schedule_;
};

Transfer send(u16 from, u16 to, word tensor, u32 bytes,
              std::optional<u32> staging_address = std::nullopt);

KernelCommand kernel(u16 tile, std::string operation, word output,
                     std::initializer_list<word> inputs, KernelAbi abi = KernelAbi::generic(),
                     std::string role = "main");

}  // namespace vek_testing
