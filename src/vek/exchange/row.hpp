#pragma once

#include <array>
#include <vector>

#include "vek/support/int.hpp"

namespace vek_exchange {

using namespace vek;

// A timed exchange sequence: entry word, timed instructions, return word, zero padding.
using Row = std::array<u32, 9>;

struct Plan {
    Row sender;
    // Starts with the patch index word that finalize_point_receiver consumes.
    Row receiver;
    friend bool operator==(const Plan&, const Plan&) = default;
};

struct MulticastPlan {
    Row sender;
    // One per receiver, in the order the receivers were given.
    std::vector<Row> receivers;
    friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

}  // namespace vek_exchange
