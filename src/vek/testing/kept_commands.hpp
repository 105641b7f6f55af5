#pragma once

#include "vek/compiler/kernel.hpp"

namespace vek_testing {

// Lowered steps point to commands their schedule owns; a hand-made step has no schedule, so its
// command is kept here for the rest of the test run.
const vek_compiler::KernelCommand* keep(vek_compiler::KernelCommand command);

}  // namespace vek_testing
