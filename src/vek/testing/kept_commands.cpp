#include "vek/testing/kept_commands.hpp"

#include <deque>
#include <mutex>

namespace vek_testing {

const vek_compiler::KernelCommand* keep(vek_compiler::KernelCommand command) {
    static std::mutex mutex;
    // A deque never moves what it holds.
    static std::deque<vek_compiler::KernelCommand> kept;
    const std::lock_guard lock(mutex);
    return &kept.emplace_back(std::move(command));
}

}  // namespace vek_testing
