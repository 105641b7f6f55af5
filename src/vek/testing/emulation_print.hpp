/*
 * Declares PrintTo overloads in the events' own namespace, where gtest finds them by
 * argument-dependent lookup. There is one overload per event type so that each type matches
 * exactly.
 */
#pragma once
// Readable gtest failure output for emulated events.
#include <iosfwd>

#include "vek/runtime/emulation/tile_emulator.hpp"

namespace vek_runtime::emulation {

void PrintTo(const EmulatedEvent& event, std::ostream* os);
void PrintTo(const EmulatedKernelCall& event, std::ostream* os);
void PrintTo(const EmulatedPlanCall& event, std::ostream* os);
void PrintTo(const EmulatedBarrier& event, std::ostream* os);
void PrintTo(const EmulatedSample& event, std::ostream* os);
void PrintTo(const EmulatedHostCall& event, std::ostream* os);

}  // namespace vek_runtime::emulation
