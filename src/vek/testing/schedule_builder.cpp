/*
 * Builds compiler schedules by hand for tests. The allocation methods append to the schedule's
 * allocation list and return the builder so calls can chain. exchange and compute append phases
 * and return the new phase's index. The free helpers send and kernel build the transfers and
 * kernel commands those phases hold.
 */
#include "vek/testing/schedule_builder.hpp"

namespace vek_testing {

using vek_compiler::Allocation;
using vek_compiler::AllocationKind;

ScheduleBuilder& ScheduleBuilder::home(word tensor, u16 tile, u32 address, u32 size, word from,
                                       word until) {
    schedule_.allocations.push(
        Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()});
    return *this;
}

ScheduleBuilder& ScheduleBuilder::alias(word tensor, word source, u16 tile, u32 address, u32 size,
                                        word from, word until) {
    schedule_.allocations.push(Allocation{TensorId{tensor}, tile, address, size, from, until,
                                          AllocationKind::home_alias(TensorId{source})});
    return *this;
}

ScheduleBuilder& ScheduleBuilder::staging(word tensor, u16 tile, u32 address, u32 size, word phase,
                                          word from, word until) {
    schedule_.allocations.push(Allocation{TensorId{tensor}, tile, address, size, from, until,
                                          AllocationKind::exchange_staging(phase)});
    return *this;
}

word ScheduleBuilder::exchange(std::vector<Transfer> transfers) {
    schedule_.phases.emplace_back(vek_compiler::ExchangePhase{std::move(transfers)});
    // This is the index of the phase just appended, so the first phase is 0; before this call,
    // next_phase returned the same value.
    return schedule_.phases.size() - 1;
}

word ScheduleBuilder::compute(std::vector<KernelCommand> commands, word op) {
    vek_compiler::ComputePhase phase{vek_compiler::OpId{op}, {}};
    for (KernelCommand& c : commands) {
        // Each command is moved into a shared const object, the form in which compute phases hold
        // their commands. The vector passed in is left holding moved-from commands.
        phase.commands.push_back(std::make_shared<const KernelCommand>(std::move(c)));
    }
    schedule_.phases.emplace_back(std::move(phase));
    return schedule_.phases.size() - 1;
}

Transfer send(u16 from, u16 to, word tensor, u32 bytes, std::optional<u32> staging_address) {
    return Transfer{from, to, TensorId{tensor}, bytes, staging_address};
}

KernelCommand kernel(u16 tile, std::string operation, word output,
                     std::initializer_list<word> inputs, KernelAbi abi, std::string role) {
    // Only tile, inputs, output and the specialization key are set here; every other field keeps
    // its default.
    KernelCommand c;
    c.tile = tile;
    for (word i : inputs) {
        c.inputs.push_back(TensorId{i});
    }
    auto key = std::make_shared<vek_compiler::SpecializationKey>();
    key->operation = std::move(operation);
    key->role = std::move(role);
    // Worker count and alignment are fixed at 6 and 8 for every hand-made command; only operation,
    // role and ABI come from the arguments.
    key->worker_count = 6;
    key->alignment = 8;
    key->abi = abi;
    c.specialization = std::move(key);
    c.output = TensorId{output};
    return c;
}

}  // namespace vek_testing
