/*
 * Gives gtest readable output for emulated events. Every overload prints through to_string of an
 * EmulatedEvent, so a specific event type and the general event look the same in a failure
 * message.
 */
#include "vek/testing/emulation_print.hpp"

#include <ostream>

namespace vek_runtime::emulation {

void PrintTo(const EmulatedEvent& event, std::ostream* os) {
    *os << to_string(event);
}
// Wrapping builds the EmulatedEvent that to_string takes; the overloads for the other event types
// below do the same for their own type.
void PrintTo(const EmulatedKernelCall& event, std::ostream* os) {
    *os << to_string(EmulatedEvent(event));
}
void PrintTo(const EmulatedPlanCall& event, std::ostream* os) {
    *os << to_string(EmulatedEvent(event));
}
void PrintTo(const EmulatedBarrier& event, std::ostream* os) {
    *os << to_string(EmulatedEvent(event));
}
void PrintTo(const EmulatedSample& event, std::ostream* os) {
    *os << to_string(EmulatedEvent(event));
}
void PrintTo(const EmulatedHostCall& event, std::ostream* os) {
    *os << to_string(EmulatedEvent(event));
}

}  // namespace vek_runtime::emulation
